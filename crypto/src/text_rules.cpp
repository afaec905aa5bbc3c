/*
 * Scans UTF-8 text one code point at a time for forbidden characters, stopping at the first hit;
 * empty text has none.
 */
#include "text_rules.hpp"

#include "quorvel/base/utf8.hpp"

namespace quorvel::crypto::detail {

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
        // The 0x20 bound also catches control characters that are not White_Space, such as U+0000.
        if (*cp <= 0x20 || is_white_space(*cp)) return true;
    }
    return false;
}

}  // namespace quorvel::crypto::detail
