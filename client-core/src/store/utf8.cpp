/*
 * Checks, decodes and cuts UTF-8 text. Validation and lossy decoding advance by the same sequence
 * step, so they agree on what is well formed; the cutting function relies on its input being valid
 * already.
 */
#include "utf8.hpp"

namespace quorvel::store {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `invalid_length` set to the
// length of the maximal subpart of an ill-formed sequence (at least 1).
std::size_t sequence_at(ByteView s, std::size_t i, std::size_t& invalid_length) {
    const std::uint8_t b = s[i];
    invalid_length = 1;
    if (b < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // Only the first continuation byte has a narrower range: E0 and F0 exclude overlong forms,
        // ED excludes the surrogates, and F4 excludes values above U+10FFFF.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            invalid_length = k;
            return 0;
        }
        const std::uint8_t c = s[i + k];
        const std::uint8_t low = k == 1 ? lo : 0x80;
        const std::uint8_t high = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, as it may start a sequence of its own. E2 82 41 fails
        // at k = 2, so decoding gives one U+FFFD for two bytes and then "A".
        if (c < low || c > high) {
            invalid_length = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_utf8_lossy(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

// Takes a lead byte and its continuation bytes as one value: C3 A9 21 with count 1 gives C3 A9. A
// count beyond the end returns the whole text.
std::string first_scalars(ByteView valid_utf8, std::size_t count) {
    std::size_t i = 0;
    std::size_t taken = 0;
    while (i < valid_utf8.size() && taken < count) {
        ++i;
        while (i < valid_utf8.size() && (valid_utf8[i] & 0xC0) == 0x80) ++i;
        ++taken;
    }
    return std::string(reinterpret_cast<const char*>(valid_utf8.data()), i);
}

}  // namespace quorvel::store
