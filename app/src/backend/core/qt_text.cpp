/*
 * Converts text in both directions, replacing what is malformed instead of failing. Towards UTF-8
 * it walks the UTF-16 units, joins surrogate pairs into code points and encodes each by hand; the
 * way back is left to Qt.
 */
#include "backend/core/qt_text.hpp"

namespace quorvel::app {

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; the caller ensures both. U+20AC takes
// the three-byte branch: E2 82 AC.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf8_from_qstring(const QString& text) {
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype count = text.size();
    std::string out;
    // A lower bound: each unit yields at least one byte, and non-ASCII text grows the buffer.
    out.reserve(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = units[i];
        // The bounds test comes before the look ahead, so a high surrogate at the very end counts
        // as unpaired.
        if (is_high_surrogate(unit) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(units[i + 1]) - 0xDC00);
            append_code_point(out, cp);
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_code_point(out, 0xFFFD);
        } else {
            append_code_point(out, unit);
        }
    }
    return out;
}

QString qstring_from_utf8(std::string_view text) {
    // The explicit length keeps embedded NULs and needs no terminator.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace quorvel::app
