/*
 * Creates, parses, prints and hashes 16-byte UUIDs. Parsing chooses the accepted form by text
 * length, strips braces or the URN prefix, and passes the remaining 32 or 36 characters to one
 * digit reader. Printing gives the lower-case hyphenated form, which parsing accepts again.
 */
#include "quorvel/base/uuid.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace quorvel {
namespace {

// Hex digit values, -1 for anything else; a table keeps the loop free of
// data-dependent branches.
constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}
constexpr std::array<std::int8_t, 256> kHex = make_hex_table();

// Offsets of the 32 digits in the hyphenated layout.
constexpr std::array<std::uint8_t, 32> kHyphenatedDigits = {
    0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
    19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

// Indexes text without bounds checks, so it must be 36 characters when hyphenated and 32
// otherwise; Uuid::parse ensures this.
Result<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    if (hyphenated) {
        for (std::size_t i : {8u, 13u, 18u, 23u}) {
            if (text[i] != '-') {
                return Error("UUID parsing failed: invalid group separator at position " +
                             std::to_string(i));
            }
        }
    }
    Uuid id;
    int bad = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        const std::size_t hi_at = hyphenated ? kHyphenatedDigits[2 * k] : 2 * k;
        const std::size_t lo_at = hyphenated ? kHyphenatedDigits[2 * k + 1] : 2 * k + 1;
        const int hi = kHex[static_cast<unsigned char>(text[hi_at])];
        const int lo = kHex[static_cast<unsigned char>(text[lo_at])];
        // A bad digit is -1, whose sign bit survives the OR, so bad ends up negative if one of the
        // 32 digits was wrong. The bytes stored meanwhile are then discarded.
        bad |= hi | lo;
        id.bytes[k] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
    }
    if (bad < 0) {
        // Second pass, run after a failure to find the first bad position. It counts from the
        // start of the text passed in, so a brace or "urn:uuid:" prefix is not included.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool separator = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
            if (!separator && kHex[static_cast<unsigned char>(text[i])] < 0) {
                return Error("UUID parsing failed: invalid character at position " +
                             std::to_string(i));
            }
        }
    }
    return id;
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    // The high half of byte 6 holds version 4, and the top two bits of byte 8 hold the variant,
    // binary 10. The other 122 bits stay random.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

Result<Uuid> Uuid::parse(std::string_view text) {
    // The four lengths differ, so the size alone settles the form: 32 bare digits, 36 with
    // hyphens, 38 in braces, 45 with the URN prefix.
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
        // Hyphens before these bytes give digit groups of 8-4-4-4-12.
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
    // Copying with memcpy avoids alignment trouble. The result depends on the byte order and the
    // size of size_t, so it does not suit storage or exchange between machines.
    std::memcpy(&h, id.bytes.data(), sizeof h);
    std::size_t g;
    std::memcpy(&g, id.bytes.data() + 8, sizeof g);
    // The multiplication treats the two halves differently; with a plain XOR, ids whose halves are
    // equal would all hash to 0.
    return h ^ (g * 0x9e3779b97f4a7c15ull);
}

}  // namespace quorvel
