// Base64 in its forms, hex and RFC 3339 date-times.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/datetime.hpp"
#include "quorvel/base/hex.hpp"

using namespace quorvel;

namespace {

// These tests pin down how raw bytes become Base64 or hex text, how RFC 3339 text becomes a point
// in time, and how each comes back. Most of them walk a table of literal cases, which checks
// accepted input against exact values and refused input against the exact error text. Decoders and
// the date parser return a result that is either dereferenced for its value or asked for its
// error, so rewording a message breaks a test here. The small helper turns literals into byte
// vectors so that decoded output can be compared directly.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, EncodesTheRfc4648VectorsInEveryForm) {
    struct Case {
        const char* plain;
        const char* padded;
        const char* unpadded;
    };
    // The lengths 0 to 6 meet each remainder modulo 3 twice: one byte left over gives two symbols
    // and "==", two give three symbols and "=", none needs no padding.
    const Case cases[] = {{"", "", ""},
                          {"f", "Zg==", "Zg"},
                          {"fo", "Zm8=", "Zm8"},
                          {"foo", "Zm9v", "Zm9v"},
                          {"foob", "Zm9vYg==", "Zm9vYg"},
                          {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                          {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        const auto plain = bytes(c.plain);
        EXPECT_EQ(encode_base64_padded(plain), c.padded);
        EXPECT_EQ(encode_base64_unpadded(plain), c.unpadded);
        // The URL-safe form is written without padding, and these inputs use no symbol that
        // differs between the alphabets, so the unpadded column serves for both.
        EXPECT_EQ(encode_base64url(plain), c.unpadded);
        EXPECT_EQ(*decode_base64_padded(c.padded), plain) << c.padded;
        EXPECT_EQ(*decode_base64_unpadded(c.unpadded), plain) << c.unpadded;
        EXPECT_EQ(*decode_base64url(c.unpadded), plain) << c.unpadded;
        // Optional padding has to take both spellings of the same bytes.
        EXPECT_EQ(*base64_decode(c.padded, Base64Alphabet::standard, Base64Padding::optional),
                  plain);
        EXPECT_EQ(*base64_decode(c.unpadded, Base64Alphabet::standard, Base64Padding::optional),
                  plain);
    }
    // The bits of fb ff bf split into the six-bit values 62, 63, 62, 63, the only two on which the
    // alphabets differ: "+/" in one, "-_" in the other.
    const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(encode_base64_padded(high), "+/+/");
    EXPECT_EQ(encode_base64url(high), "-_-_");
}

TEST(Base64, RefusesWhatTheFormDoesNotAllow) {
    struct Case {
        const char* text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        const char* error;
    };
    const auto S = Base64Alphabet::standard;
    const auto U = Base64Alphabet::url_safe;
    // Symbols are named by their character code and zero-based offset. Five symbols cannot end a
    // text, since the fifth carries only 6 bits of a byte. In "Zh" the last symbol is 33 (100001),
    // whose low four bits fall outside the single byte and must be zero; "Zg" ends in 32 (100000)
    // and passes.
    const Case cases[] = {
        {"Zg", S, Base64Padding::required, "Invalid padding"},
        {"Zg=", S, Base64Padding::required, "Invalid padding"},
        {"Zg===", S, Base64Padding::required, "Invalid padding"},
        {"Zg==", S, Base64Padding::refused, "Invalid padding"},
        {"Zg==", U, Base64Padding::refused, "Invalid padding"},
        {"Zm9v=", S, Base64Padding::optional, "Invalid symbol 61, offset 4."},
        {"Z=g=", S, Base64Padding::required, "Invalid symbol 61, offset 1."},
        {"-_8", S, Base64Padding::refused, "Invalid symbol 45, offset 0."},
        {"+/8", U, Base64Padding::refused, "Invalid symbol 43, offset 0."},
        {"Zm9 v", S, Base64Padding::refused, "Invalid symbol 32, offset 3."},
        {"Zm9vY", S, Base64Padding::refused, "Invalid input length: 5"},
        {"Zh", U, Base64Padding::refused, "Invalid last symbol 104, offset 1."},
        {"Zm9=", S, Base64Padding::required, "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.alphabet, c.padding);
        // Stops the test here, because the next line reads an error that exists only on failure.
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(Hex, LowerCaseOutAndStrictIn) {
    // The zero byte shows that leading zeros are kept, and the bytes above 0x9f bring in the
    // letter digits.
    const std::vector<std::uint8_t> b = {0x00, 0x9f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(b), "009fabff");
    EXPECT_EQ(*hex_decode("009FabfF"), b);
    EXPECT_EQ(hex_decode("abc").error().message(), "Odd number of digits");
    // The position counts characters from zero, not byte pairs.
    EXPECT_EQ(hex_decode("0g").error().message(), "Invalid character at position 1");
}

TEST(DateTime, ReadsTheRfc3339Forms) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    // Digits past the millisecond are cut, not rounded: 1.9999 s gives 1999. An offset is
    // subtracted, so 19:30 at -0430 is midnight UTC of the next day. Times before 1970 are
    // negative, and second 60 counts as the first second of the following minute, here the start
    // of 2017.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01.9999Z", 1999},
        {"1970-01-01t00:00:01.123456789123z", 1123},
        {"2024-01-01 03:00:00+03:00", 1704067200000},
        {"2024-01-01T00:00:00Z", 1704067200000},
        {"2023-12-31T19:30:00-0430", 1704067200000},
        {"1969-12-31T23:59:59.5Z", -500},
        {"2024-02-29T12:00:00Z", 1709208000000},
        {"2016-12-31T23:59:60Z", 1483228800000},
        {"0000-01-01T00:00:00Z", -62167219200000},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
        EXPECT_EQ(t->unix_ms(), c.ms) << c.text;
    }
}

TEST(DateTime, RefusesOtherTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Text that stops early, even after a complete date or an offset's hours, is told apart from a
    // wrong character, from extra text after the zone, and from well-formed fields with impossible
    // values such as 29 February 2023.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2024-01-01", "premature end of input"},
        {"2024-01-01T00:00:00", "premature end of input"},
        {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2024-01-01X00:00:00Z", "input contains invalid characters"},
        {"2024-1-01T00:00:00Z", "input contains invalid characters"},
        {"2024-01-01T00:00:00Z ", "trailing input"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-01-01T24:00:00Z", "input is out of range"},
        {"2024-01-01T00:00:00+24:00", "input is out of range"},
        {"2024-01-01T00:00:00+03", "premature end of input"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_FALSE(t.ok()) << c.text;
        EXPECT_EQ(t.error().message(), c.error) << c.text;
    }
}

TEST(DateTime, WritesUtcWithTheShortestFraction) {
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-01-01 03:00:00+03:00")), "2024-01-01T00:00:00Z");
    // The fraction grows in steps of three digits, so half a second is written .500 and a whole
    // second gets none.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59.500Z");
    // Microseconds survive parsing and writing, although unix_ms() would show none of them.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-06T07:08:09.000001Z")),
              "2024-05-06T07:08:09.000001Z");
    // One millisecond before the epoch must round down to second -1 plus 999 ms; rounding toward
    // zero would give the wrong second.
    EXPECT_EQ(format_rfc3339(DateTime::from_unix_ms(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(DateTime::from_unix_ms(-1).unix_ms(), -1);
}
