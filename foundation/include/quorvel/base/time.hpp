#pragma once

#include <cstdint>

namespace quorvel {

// The current system time as milliseconds since the Unix epoch, sub-millisecond
// parts cut off; 0 when the clock lies before the epoch.
std::int64_t now_unix_ms();

}  // namespace quorvel
