#include <gtest/gtest.h>

#include "quorvel/base/result.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/uuid.hpp"

using namespace quorvel;

TEST(Result, ContextChainsOutermostFirst) {
    Result<int> r = Error("root cause");
    r = std::move(r).context("middle").context("outer");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "outer");
    EXPECT_EQ(r.error().full(), "outer: middle: root cause");
    Result<int> fine = 7;
    EXPECT_EQ(*std::move(fine).context("unused"), 7);
}

TEST(Uuid, AcceptedLayoutsNormaliseToHyphenatedLowerCase) {
    const std::string want = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    for (const char* text : {"6f9619ff8b86d011b42d00cf4fc964ff",
                             "6F9619FF-8B86-D011-B42D-00CF4FC964FF",
                             "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}",
                             "urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"}) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id.ok()) << text;
        EXPECT_EQ(id->to_string(), want) << text;
    }
}

TEST(Uuid, RefusesOtherForms) {
    for (const char* text : {"", "6f9619ff-8b86-d011-b42d-00cf4fc964f", "6f9619ff_8b86-d011-b42d-00cf4fc964ff",
                             "6f9619ff-8b86-d011-b42d-00cf4fc964fg", "(6f9619ff-8b86-d011-b42d-00cf4fc964ff)",
                             "urn:uuix:6f9619ff-8b86-d011-b42d-00cf4fc964ff"}) {
        auto id = Uuid::parse(text);
        ASSERT_FALSE(id.ok()) << text;
        EXPECT_EQ(id.error().message().rfind("UUID parsing failed: ", 0), 0u) << text;
    }
}

TEST(Uuid, NewV4HasVersionAndVariant) {
    auto a = Uuid::new_v4();
    auto b = Uuid::new_v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
}

TEST(Time, NowIsAfter2020) { EXPECT_GT(now_unix_ms(), 1577836800000LL); }
