#pragma once
// Lower-case hexadecimal text of bytes (digests, safety codes).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel {

// Two lower-case digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Digits of either case; an odd length or a non-hex character is an error.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace quorvel
