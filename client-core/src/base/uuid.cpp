/*
 * Makes random version 4 UUIDs, reads four text forms and prints the lowercase hyphenated one.
 * Bytes are kept in text order, so the first two digits are bytes[0]. parse picks the form by
 * length alone and strips any wrapping, and parse_digits then reads the digits.
 */
#include "quorvel/base/uuid.hpp"

#include <sodium.h>

#include <cstring>

namespace quorvel {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The caller must pass exactly 32 characters, or 36 when hyphenated: no length is checked here,
// and more digits would run past the 16 bytes.
Result<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid id;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') {
                return Error("UUID parsing failed: invalid group separator at position " +
                             std::to_string(i));
            }
            continue;
        }
        int v = hex_value(c);
        if (v < 0) {
            return Error("UUID parsing failed: invalid character at position " +
                         std::to_string(i));
        }
        // The first digit of a pair is the high half: "a7" stores 0xa0, then adds 7.
        if (digit % 2 == 0) {
            id.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
        } else {
            id.bytes[digit / 2] |= static_cast<std::uint8_t>(v);
        }
        ++digit;
    }
    return id;
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    // Puts the version, 4, in the high half of byte 6: 0xc3 becomes 0x43.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    // Sets the top two bits to 10, the standard variant: 0xff becomes 0xbf.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

Result<Uuid> Uuid::parse(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                return Error("UUID parsing failed: expected braces around the hyphenated form");
            }
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (text.substr(0, 9) != "urn:uuid:") {
                return Error("UUID parsing failed: expected the urn:uuid: prefix");
            }
            return parse_digits(text.substr(9), true);
        default:
            return Error("UUID parsing failed: invalid length " + std::to_string(text.size()));
    }
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before these bytes lands at text positions 8, 13, 18 and 23, where parse_digits
        // expects it.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    std::size_t g;
    std::memcpy(&g, id.bytes.data() + 8, sizeof g);
    // Multiplying one half keeps two equal halves from cancelling to zero. The halves are read in
    // the host's byte order, so hashes should not be stored or sent elsewhere.
    return h ^ (g * 0x9e3779b97f4a7c15ull);
}

}  // namespace quorvel
