#pragma once
// Faults: broken invariants, out-of-memory and other conditions the program does
// not recover from. A fault is raised as a C++ exception of type Fault; the guard
// at the edge of each thread decides what it ends:
//  - on a worker thread the fault ends that worker only, after the hook has
//    logged it, and no result is posted;
//  - inside a call from Qt into the backend it is logged and the process aborts.
// The hook writes "panic: " + the description to the start-up log and nothing to
// standard error.

#include <cstdlib>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvel::app {

struct Fault : std::exception {
    // "panicked at FILE:LINE:COLUMN" followed by ":\n" + message when there is one.
    std::string description;
    explicit Fault(std::string d) : description(std::move(d)) {}
    const char* what() const noexcept override { return description.c_str(); }
};

// The description of a fault raised at `where`: "panicked at FILE:LINE:COLUMN", and with a
// message ":\n" + the message, unchanged (it may span several lines).
std::string describe_fault(std::string_view message, const std::source_location& where);
// The description of a fault that carries no message.
std::string describe_fault(const std::source_location& where);

// Raises a fault (throws Fault).
[[noreturn]] void raise_fault(std::string_view message,
                              const std::source_location& where = std::source_location::current());

// The process-wide hook: writes "panic: " + description through write_startup_log.
void startup_panic_hook(std::string_view description);

// Installs the hook for exceptions that escape everything (std::terminate), so a
// fault anywhere still reaches the log before the process ends.
void install_startup_panic_hook();

// Describes the exception being handled (Fault, std::exception or unknown) as a fault
// description; call only inside a catch block.
std::string describe_current_exception();

// Runs `body` for a call from Qt into the backend. A fault is logged, then a second
// line "panic: fault in <operation>" when `operation` is not empty, and the process aborts.
template <class F>
void guard_qt_call(std::string_view operation, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        startup_panic_hook(describe_current_exception());
        if (!operation.empty()) startup_panic_hook("fault in " + std::string(operation));
        std::abort();
    }
}

// Runs the body of a worker thread. A fault is logged and ends the worker quietly.
template <class F>
void guard_worker(F&& body) noexcept {
    try {
        body();
    } catch (...) {
        startup_panic_hook(describe_current_exception());
    }
}

}  // namespace quorvel::app
