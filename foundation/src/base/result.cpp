/*
 * Keeps an error as a chain of messages, outermost first. Adding context inserts at the front, so
 * message() returns the newest context while full() joins the chain as "outer: inner".
 */
#include "quorvel/base/result.hpp"

namespace quorvel {

const std::string& Error::message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (const auto& part : chain_) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

Error&& Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error& Error::context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
}

}  // namespace quorvel
