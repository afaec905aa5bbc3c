/*
 * Checks, decodes, encodes and trims UTF-8 text. One function judges the sequence at a given
 * position, and the strict and lossy readers both build on it, so they agree on what is well
 * formed. Strict readers stop at the first bad sequence; lossy ones put U+FFFD in place of each
 * bad part and go on. Positions and lengths are in bytes, while first_scalars takes its count in
 * scalar values.
 */
#include "quorvel/base/utf8.hpp"

#include <cstdint>

namespace quorvel {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `invalid_length` set to
// the length of the maximal subpart of an ill-formed sequence (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& invalid_length) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    invalid_length = 1;
    if (b < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could begin only overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // The narrower range for the second byte shuts out overlong forms after 0xE0 and 0xF0,
        // surrogates after 0xED, and values above U+10FFFF after 0xF4.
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
            // The k bytes before the break were acceptable so far and count as one bad part. In E2
            // 82 41 the break comes at k = 2, so a lossy reader writes one U+FFFD and then still
            // reads the "A".
            invalid_length = k;
            return 0;
        }
        const auto c = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t low = k == 1 ? lo : 0x80;
        const std::uint8_t high = k == 1 ? hi : 0xBF;
        if (c < low || c > high) {
            invalid_length = k;
            return 0;
        }
    }
    return need + 1;
}

// The sequence must already have passed sequence_at with this length; nothing is checked again
// here.
char32_t scalar_of(std::string_view s, std::size_t i, std::size_t length) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (length == 1) return b;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    }
    return c;
}

}  // namespace

// Returns nothing both at the end and at an ill-formed sequence, and leaves pos unmoved in both
// cases. A caller that must tell them apart compares pos with the size first, as trim_white_space
// does.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    std::size_t bad = 0;
    const std::size_t n = sequence_at(text, pos, bad);
    if (n == 0) return std::nullopt;
    const char32_t c = scalar_of(text, pos, n);
    pos += n;
    return c;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Shortcut for ASCII bytes, which spares them the call.
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_at(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Calls `scalar` for each scalar value, and `replacement` for each maximal ill-formed
// subpart, with the bytes it stands for.
template <class OnScalar, class OnReplacement>
void decode_lossy(std::string_view text, OnScalar scalar, OnReplacement replacement) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(text, i, bad);
        if (n == 0) {
            replacement();
            // bad is at least 1, so the loop moves forward on any input.
            i += bad;
        } else {
            scalar(text.substr(i, n), n);
            i += n;
        }
    }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    decode_lossy(
        text, [&](std::string_view bytes, std::size_t) { out.append(bytes); },
        [&] { out += "\xEF\xBF\xBD"; });
    return out;
}

std::u32string code_points_lossy(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    decode_lossy(
        text, [&](std::string_view bytes, std::size_t n) { out.push_back(scalar_of(bytes, 0, n)); },
        [&] { out.push_back(U'\uFFFD'); });
    return out;
}

// Expects a scalar value: surrogates and numbers above 0x10FFFF are not refused here. 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string first_scalars(std::string_view valid_utf8, std::size_t count) {
    std::size_t i = 0;
    std::size_t taken = 0;
    while (i < valid_utf8.size() && taken < count) {
        ++i;
        // Bytes of the form 10xxxxxx continue a character, so they are taken along with their lead
        // byte and the cut falls between characters. If count exceeds the text, all of it is
        // returned.
        while (i < valid_utf8.size() && (static_cast<std::uint8_t>(valid_utf8[i]) & 0xC0) == 0x80) {
            ++i;
        }
        ++taken;
    }
    return std::string(valid_utf8.substr(0, i));
}

// The characters with the Unicode White_Space property; the zero width space U+200B is not one of
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result is a view into text, so text must outlive it. An ill-formed sequence anywhere, even
// between words, gives nullopt, while text of white space alone gives an empty view.
std::optional<std::string_view> trim_white_space(std::string_view text) {
    std::size_t pos = 0;
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = next_code_point(text, pos);
        if (!c) return std::nullopt;
        if (!is_white_space(*c)) {
            if (first == std::string_view::npos) first = start;
            // end follows the last character that is not white space, so inner spaces stay: " a b
            // " has first 1 and end 4, giving "a b".
            end = pos;
        }
    }
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, end - first);
}

}  // namespace quorvel
