/*
 * Replaces "&", "<" and ">" with entities in one pass, so its own "&" is not escaped again. Quotes
 * stay unchanged, which suits element text, not attribute values.
 */
#include "quorvel/base/html.hpp"

namespace quorvel {

std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quorvel
