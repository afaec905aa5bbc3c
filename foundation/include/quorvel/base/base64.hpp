#pragma once
// Base64 in the three wire forms plus the lenient standard form, with strict
// decoding: every symbol is checked, the unused bits of the last symbol must be
// zero and padding is required or refused as the form says.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel {

enum class Base64Alphabet : std::uint8_t {
    standard,  // A-Z a-z 0-9 + /
    url_safe,  // A-Z a-z 0-9 - _
};

// What the decoder does with "=" at the end of the text.
enum class Base64Padding : std::uint8_t {
    required,  // the text must be padded to a multiple of four characters
    refused,   // any "=" is an error
    optional,  // canonical padding or none at all
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad);

// Failure texts name the offending symbol and its offset ("Invalid symbol 61,
// offset 3."), the bad length ("Invalid input length: 5") or the bad padding
// ("Invalid padding"), or a last symbol with non-zero unused bits ("Invalid last
// symbol 66, offset 2.").
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding);

// Standard alphabet with padding (blob upload, signaling payload).
inline std::string encode_base64_padded(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes, Base64Alphabet::standard, true);
}
inline Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
    return base64_decode(text, Base64Alphabet::standard, Base64Padding::required);
}

// Standard alphabet without padding; the strict reader refuses "=" (content keys
// and nonces).
inline std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes, Base64Alphabet::standard, false);
}
inline Result<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text) {
    return base64_decode(text, Base64Alphabet::standard, Base64Padding::refused);
}

// Standard alphabet, read with or without padding (libolm's keys and message bodies, and
// key bundles, which peers write either way); written without.
inline Result<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
    return base64_decode(text, Base64Alphabet::standard, Base64Padding::optional);
}

// URL-safe alphabet without padding; "=" is refused.
inline std::string encode_base64url(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, false);
}
inline Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
    return base64_decode(text, Base64Alphabet::url_safe, Base64Padding::refused);
}

}  // namespace quorvel
