#include "text_rules.hpp"

namespace quorvel::crypto::detail {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + len > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
        return std::nullopt;
    }
    pos += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::optional<std::string_view> trim_unicode_white_space(std::string_view text) {
    std::size_t pos = 0;
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) return std::nullopt;
        if (!is_white_space(*cp)) {
            if (first == std::string_view::npos) first = start;
            end = pos;
        }
    }
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, end - first);
}

bool has_control_character(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp) return true;
        if (*cp <= 0x1f || (*cp >= 0x7f && *cp <= 0x9f)) return true;
    }
    return false;
}

bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp) return true;
        if (*cp <= 0x20 || is_white_space(*cp)) return true;
    }
    return false;
}

}  // namespace quorvel::crypto::detail
