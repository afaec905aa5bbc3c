#pragma once
// The manual link code: the one line a user copies from a trusted device to a new one.
// It carries the server origin, the account and link ids and the link's 32-byte
// capability, as "ZE1-" followed by Crockford Base32 in groups of four.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

namespace quorvel::trust {

inline constexpr std::string_view kManualLinkCodePrefix = "ZE1-";
// Version, origin length, two ids and the capability: the code's bytes without the origin.
inline constexpr std::size_t kManualLinkCodeFixedSize = 68;

struct ManualLinkCode {
    std::string origin;  // canonical HTTPS origin
    Uuid account_id;
    Uuid link_id;
    std::array<std::uint8_t, 32> capability{};

    friend bool operator==(const ManualLinkCode&, const ManualLinkCode&) = default;
};

// The code text of the four values. Errors: the origin check's error unchanged, and
// "manual link origin is too long".
Result<std::string> build_manual_link_code(std::string_view origin, const Uuid& account_id,
                                           const Uuid& link_id,
                                           const std::array<std::uint8_t, 32>& capability);

// Reads a code text (the caller trims surrounding white space). Letter case after the
// prefix and the placement of '-' are free; everything else must be the one canonical
// text of the decoded values. Errors: "unsupported manual link code version",
// "invalid Crockford Base32 character", "manual link code has invalid length or padding",
// "unsupported manual link protocol version", "manual link code has invalid length",
// "manual link origin is not UTF-8", "manual link code is not canonical", or the origin
// check's error unchanged.
Result<ManualLinkCode> parse_manual_link_code(std::string_view text);

// Consecutive chunks of `size` characters; the last one is shorter when the length is
// not a multiple. A size of 0 gives the whole text as one chunk.
std::vector<std::string> group_code_chunks(std::string_view text, std::size_t size);

}  // namespace quorvel::trust
