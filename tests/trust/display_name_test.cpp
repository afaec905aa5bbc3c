/*
 * Checks the cleaning of display names against tables of input and expected UTF-8. The sanitiser
 * removes invisible characters, turns runs of Unicode spaces into one space, trims, cuts to a
 * number of characters and falls back to a fixed text when nothing remains. The stripping function
 * is tested separately because it only removes characters and leaves spaces as they are.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/trust/display_name.hpp"

namespace quorvel::trust {
namespace {

TEST(DisplayName, SanitiserTable) {
    struct Case {
        const char* what;
        std::string input;
        std::size_t max;
        std::string expected;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows, so a
    // letter b right after \xAF would become part of the escape. The row "abcd efgh" with limit 5
    // gives "abcd " because trimming comes before the cut. Malformed bytes are replaced, not
    // dropped, so the encoded surrogate yields three replacement characters.
    const std::vector<Case> cases = {
        {"override, zero-width inside a word, trailing line feed",
         "\u202E"
         "Laptop Ma\u200B"
         "rk\n",
         80, "Laptop Mark"},
        {"runs of spaces, tabs and no-break spaces", "  Office \t\u00A0\u00A0 \t PC  \u3000", 80,
         "Office PC"},
        {"a tab alone is a control and is removed, not a separator", "Home\tPC", 80, "HomePC"},
        {"line and paragraph separators split words", "a\u2028b\u2029c\u205Fd", 80, "a b c d"},
        {"only spaces and zero-width characters", " \u200B \u200C\u200D\uFEFF ", 80,
         "Unknown device"},
        {"empty", "", 40, "Unknown device"},
        {"embeddings and isolates",
         "\u202A"
         "a\u202B"
         "b\u202C"
         "c\u202D"
         "d\u2066"
         "e\u2067"
         "f\u2068"
         "g\u2069",
         80, "abcdefg"},
        {"C1 controls and DEL", "x\u0085y\u009Fz\x7F!", 80, "xyz!"},
        {"marks that stay: LRM, RLM, word joiner", "a\u200Eb\u200Fc\u2060d", 80,
         "a\u200Eb\u200Fc\u2060d"},
        {"cut by characters, not bytes", "\u0416\u0416\u0416\u0416\u0416\u0416", 4,
         "\u0416\u0416\u0416\u0416"},
        {"astral characters count once", "\U0001F600\U0001F600\U0001F600", 2,
         "\U0001F600\U0001F600"},
        {"cut can keep a trailing space", "abcd efgh", 5, "abcd "},
        {"cut to nothing", "abc", 0, "Unknown device"},
        {"malformed UTF-8 reads as U+FFFD", "a\xC3(b\xFF", 80, "a\uFFFD(b\uFFFD"},
        {"overlong encoding of '/' is not '/'",
         "a\xC0\xAF"
         "b",
         80,
         "a\uFFFD\uFFFD"
         "b"},
        {"encoded surrogate",
         "a\xED\xA0\x80"
         "b",
         80,
         "a\uFFFD\uFFFD\uFFFD"
         "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_display_name(c.input, c.max), c.expected) << c.what;
    }

    std::string hundred;
    // The letters cycle, so comparing with the first 80 also shows that the start of the name is
    // kept and not the end.
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    EXPECT_EQ(sanitize_display_name(hundred, kDeviceNameMaxChars), hundred.substr(0, 80));
}

TEST(DisplayName, StripKeepsEverythingElse) {
    EXPECT_EQ(strip_invisible_characters("\u202EA\tB\u200DC\u2066 D\u00A0"), "ABC D\u00A0");
    // Every boundary of the removed ranges.
    const char32_t removed[] = {0x00,   0x1F,   0x7F,   0x9F,   0x200B, 0x200D,
                                0x202A, 0x202E, 0x2066, 0x2069, 0xFEFF};
    // These lie next to the removed ranges or between them, so a range that is one too wide fails
    // here.
    const char* kept[] = {" ",      "~",      "\u00A0", "\u200A", "\u200E", "\u2029",
                          "\u202F", "\u2065", "\u206A", "\uFEFE", "\uFF00"};
    // Code points are encoded by hand, which allows U+0000 in the middle of the string, where a C
    // string would end. For 0x9F the two-byte branch gives C2 9F, and for 0x200B the three-byte
    // branch gives E2 80 8B.
    for (char32_t cp : removed) {
        std::string s = "x";
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        s += "y";
        EXPECT_EQ(strip_invisible_characters(s), "xy") << std::hex << static_cast<int>(cp);
    }
    for (const char* k : kept) {
        std::string s = std::string("x") + k + "y";
        EXPECT_EQ(strip_invisible_characters(s), s) << k;
    }
}

}  // namespace
}  // namespace quorvel::trust
