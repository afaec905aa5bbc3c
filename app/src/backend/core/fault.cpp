/*
 * Turns a fault or another exception into text and brings that text to the start-up log.
 * Descriptions are built from a source location or from the exception being handled, and the hook
 * writes them; the terminate handler joins the two and then aborts. Failures while reporting are
 * swallowed, so they cannot replace the fault being reported.
 */
#include "backend/core/fault.hpp"

#include <new>
#include <typeinfo>

#include "backend/core/startup_log.hpp"

namespace quorvel::app {

namespace {

std::string location_text(const std::source_location& where) {
    std::string text = "panicked at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    return text;
}

void terminate_handler() noexcept {
    try {
        // terminate can also be called with no exception in flight, and a bare throw would then
        // call terminate again.
        if (std::current_exception()) {
            try {
                // Rethrowing makes this the handled exception, which describe_current_exception
                // needs for its own bare throw.
                throw;
            } catch (...) {
                startup_panic_hook(describe_current_exception());
            }
        } else {
            startup_panic_hook(
                "panicked at an unknown location:\nterminate called without an active exception");
        }
    } catch (...) {
    }
    std::abort();
}

}  // namespace

std::string describe_fault(const std::source_location& where) { return location_text(where); }

std::string describe_fault(std::string_view message, const std::source_location& where) {
    std::string text = location_text(where);
    text += ":\n";
    text += message;
    return text;
}

void raise_fault(std::string_view message, const std::source_location& where) {
    throw Fault(describe_fault(message, where));
}

void startup_panic_hook(std::string_view description) {
    try {
        std::string line = "panic: ";
        line += description;
        write_startup_log(line);
    } catch (...) {
        // Out of memory while reporting a fault: there is nothing left to report with.
    }
}

void install_startup_panic_hook() { std::set_terminate(terminate_handler); }

std::string describe_current_exception() {
    try {
        throw;
    } catch (const Fault& fault) {
        // Fault and bad_alloc both derive from std::exception, so they must be caught before it.
        // Only a Fault knows where it was raised; the others get the unknown location.
        return fault.description;
    } catch (const std::bad_alloc&) {
        return "panicked at an unknown location:\nout of memory";
    } catch (const std::exception& e) {
        return std::string("panicked at an unknown location:\n") + e.what();
    } catch (...) {
        return "panicked at an unknown location";
    }
}

}  // namespace quorvel::app
