/*
 * Turns hex and plain text into byte vectors, bytes back into lowercase hex, and UUID literals
 * into Uuid values. The helpers keep no state and are inline, so several test sources can include
 * them without clashing definitions.
 */
#pragma once
// Small helpers shared by the encryption tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/uuid.hpp"

namespace quorvel::crypto::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    // Steps over whole pairs, so an odd last digit is dropped: "0af" gives the single byte 0x0a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Dereferences the parse result directly, so the text must be a valid UUID.
inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

}  // namespace quorvel::crypto::testing
