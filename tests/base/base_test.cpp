/*
 * Pins down the exact texts and refusals of small building blocks: chained error messages, UUID
 * parsing and generation, base64 and the wall clock. No state is shared, so the tests can run in
 * any order. The UUID and base64 decoding cases are tables walked in a loop, with the input
 * streamed into the failure message so that a broken row names itself. Decoded bytes are compared
 * as hex, which keeps the tables readable.
 */
#include <gtest/gtest.h>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/uuid.hpp"

using namespace quorvel;

TEST(Result, ContextChainsOutermostFirst) {
    Result<int> r = Error("root cause");
    // Each call wraps the error one level further out, so message() gives the last context added
    // and full() joins all levels down to the root cause.
    r = std::move(r).context("middle").context("outer");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "outer");
    EXPECT_EQ(r.error().full(), "outer: middle: root cause");
    Result<int> fine = 7;
    // The postfix call binds before the star: context() passes a success through untouched and the
    // value 7 is then read from it.
    EXPECT_EQ(*std::move(fine).context("unused"), 7);
}

TEST(Uuid, AcceptedLayoutsNormaliseToHyphenatedLowerCase) {
    const std::string want = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    for (const char* text :
         {"6f9619ff8b86d011b42d00cf4fc964ff", "6F9619FF-8B86-D011-B42D-00CF4FC964FF",
          "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}",
          "urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"}) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id.ok()) << text;
        EXPECT_EQ(id->to_string(), want) << text;
    }
}

// In order: empty, one digit short, an underscore for a hyphen, a digit beyond f, round brackets
// instead of braces, and a misspelt URN prefix.
TEST(Uuid, RefusesOtherForms) {
    for (const char* text :
         {"", "6f9619ff-8b86-d011-b42d-00cf4fc964f", "6f9619ff_8b86-d011-b42d-00cf4fc964ff",
          "6f9619ff-8b86-d011-b42d-00cf4fc964fg", "(6f9619ff-8b86-d011-b42d-00cf4fc964ff)",
          "urn:uuix:6f9619ff-8b86-d011-b42d-00cf4fc964ff"}) {
        auto id = Uuid::parse(text);
        ASSERT_FALSE(id.ok()) << text;
        // rfind with position 0 can match only at the start, so this is a prefix check that leaves
        // the rest of the message free.
        EXPECT_EQ(id.error().message().rfind("UUID parsing failed: ", 0), 0u) << text;
    }
}

TEST(Uuid, NewV4HasVersionAndVariant) {
    auto a = Uuid::new_v4();
    auto b = Uuid::new_v4();
    EXPECT_NE(a, b);
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8, which
    // must be 10.
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
}

// The bound is the start of 2020 in UTC milliseconds; a clock that counted seconds would fall far
// below it.
TEST(Time, NowIsAfter2020) { EXPECT_GT(now_unix_ms(), 1577836800000LL); }

// Trailing bits example: "Zg" is 011001 100000, which gives 0x66 and four zero bits left over.
// "Zh" ends in 100001, so its leftover is 0001 and it is refused, leaving one spelling for each
// byte string.
TEST(Base64, StrictDecodingTable) {
    struct Case {
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        bool ok;
        std::string hex;
    };
    const auto S = Base64Alphabet::standard;
    const auto U = Base64Alphabet::url_safe;
    const auto OPT = Base64Padding::optional;
    const auto NO = Base64Padding::refused;
    const Case cases[] = {
        {"", S, OPT, true, ""},
        {"Zg", S, OPT, true, "66"},
        {"Zg==", S, OPT, true, "66"},
        {"Zg=", S, OPT, false, ""},    // partial padding
        {"Zg===", S, OPT, false, ""},  // too much padding
        {"Zg==", S, NO, false, ""},    // padding refused
        {"Zh", S, OPT, false, ""},     // non-zero trailing bits
        {"Zm8", S, NO, true, "666f"},
        {"Zm9=", S, OPT, false, ""},  // non-zero trailing bits under padding
        {"Z", S, OPT, false, ""},     // impossible length
        {"Zm9v", S, OPT, true, "666f6f"},
        {"Zm9v====", S, OPT, false, ""},
        {"Z=g", S, OPT, false, ""},  // padding inside
        {"+/8", S, NO, true, "fbff"},
        {"-_8", S, NO, false, ""},  // URL-safe symbols in the standard alphabet
        {"-_8", U, NO, true, "fbff"},
        {"+/8", U, NO, false, ""},
        {"Zm 9v", S, OPT, false, ""},  // white space
        {"Zm9v\n", S, OPT, false, ""},
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text, c.alphabet, c.padding);
        EXPECT_EQ(got.ok(), c.ok) << '"' << c.text << '"';
        // Read the value only when decoding succeeded; a row that wrongly passes or fails has
        // already been reported above.
        if (got.ok() && c.ok) {
            EXPECT_EQ(hex_encode(*got), c.hex) << c.text;
        }
    }
}

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
    EXPECT_EQ(base64_encode(as_bytes("f"), Base64Alphabet::standard, false), "Zg");
    EXPECT_EQ(base64_encode(as_bytes("fo"), Base64Alphabet::standard, false), "Zm8");
    EXPECT_EQ(base64_encode(as_bytes("f"), Base64Alphabet::standard, true), "Zg==");
    EXPECT_EQ(base64_encode(*hex_decode("fbff"), Base64Alphabet::url_safe, false), "-_8");
}
