/*
 * Cleans text for display by decoding it to code points, dropping control, zero-width, direction
 * and byte order mark characters, and writing UTF-8 again.
 */
#include "quorvel/trust/display_name.hpp"

#include <cstdint>
#include <vector>

#include "quorvel/base/utf8.hpp"

namespace quorvel::trust {
namespace {

bool is_invisible(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200D) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string strip_invisible_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : code_points_lossy(text)) {
        if (!is_invisible(c)) append_utf8(out, c);
    }
    return out;
}

std::string sanitize_display_name(std::string_view text, std::size_t max_chars) {
    std::vector<char32_t> joined;
    bool pending_space = false;
    for (char32_t c : code_points_lossy(text)) {
        if (is_invisible(c)) continue;
        if (is_white_space(c)) {
            // Spaces are held back until a visible character follows, so "  a   b " becomes "a b".
            // Tabs and line breaks count as invisible and are dropped earlier, so they join words
            // instead of separating them.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined.push_back(U' ');
        pending_space = false;
        joined.push_back(c);
    }
    // The limit counts code points, not bytes, so a multi-byte character is never split.
    if (joined.size() > max_chars) joined.resize(max_chars);
    if (joined.empty()) return std::string(kUnknownDeviceName);
    std::string out;
    out.reserve(joined.size());
    for (char32_t c : joined) append_utf8(out, c);
    return out;
}

}  // namespace quorvel::trust
