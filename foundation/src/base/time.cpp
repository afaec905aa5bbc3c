/*
 * Reads the system clock as whole milliseconds since 1970, giving 0 for a clock set earlier.
 */
#include "quorvel/base/time.hpp"

#include <chrono>

namespace quorvel {

std::int64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace quorvel
