#pragma once
// RFC 3339 date-times as the server writes them, held as an instant in UTC.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel {

struct DateTime {
    // Whole seconds since 1970-01-01T00:00:00Z (negative before) and the
    // fraction of the second in nanoseconds (0..999999999).
    std::int64_t unix_seconds = 0;
    std::uint32_t nanoseconds = 0;

    // Milliseconds since the epoch, the fraction rounded down.
    std::int64_t unix_ms() const;
    static DateTime from_unix_ms(std::int64_t ms);

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads "YYYY-MM-DD", then "T", "t" or a blank, then "hh:mm:ss" with an optional
// fraction of any number of digits (nanoseconds kept, further digits ignored),
// then "Z", "z" or a signed offset "+hh:mm" / "+hhmm". A second of 60 is accepted
// (leap second). Failure texts: "premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input".
Result<DateTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDThh:mm:ss" with the fraction in 3, 6 or 9 digits when non-zero and
// "Z". Years outside 0..9999 are written with their sign and digits as needed.
std::string format_rfc3339(const DateTime& instant);

}  // namespace quorvel
