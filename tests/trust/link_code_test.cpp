// Manual link codes: round trips, the accepted spellings, every refusal with its text,
// and agreement with an independent Python encoder that knows only the byte layout.

#include "quorvel/trust/link_code.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/trust/errors.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using testing::from_hex;

// The tests lean on this length: the refusal rows declare 19, 20 and 21 bytes, and the shape test
// counts symbols from it, so a replacement must be 20 bytes too.
constexpr char kOrigin[] = "https://abcdefgh.com";  // 20 bytes

// Byte 0 is set after the fill, so ids from different fills share their first byte and differ in
// the other fifteen.
Uuid id_of(std::uint8_t fill) {
    Uuid id;
    id.bytes.fill(fill);
    id.bytes[0] = 0x01;
    return id;
}

// The cast wraps at 256: seed 3 starts at 93, 100, 107 and ends at 93 + 217 = 310, stored as 54.
// No byte repeats within a value, so a shifted capability would not compare equal.
std::array<std::uint8_t, 32> capability_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return out;
}

std::string valid_code() {
    return *build_manual_link_code(kOrigin, id_of(0x11), id_of(0x22), capability_of(3));
}

// Crockford Base32 of arbitrary bytes behind the prefix, for codes the builder refuses
// to write.
std::string raw_code(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out = "ZE1-";
    // The buffer is not cleared between bytes; used bits shift off the top and the mask with 31
    // picks five. At most four bits are waiting when a byte arrives.
    unsigned buffer = 0;
    int bits = 0;
    for (auto b : bytes) {
        buffer = buffer << 8 | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alphabet[(buffer >> bits) & 31]);
        }
    }
    // The rest is padded with zero bits on the right. For 88 bytes, 704 bits make 140 full symbols
    // and leave four bits, which move up by one to form symbol 141.
    if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
    // No dashes are written; the reader ignores them after the prefix, so these codes get as far
    // as the layout checks.
    return out;
}

// The declared length is separate from the origin's real size so that a row can make the two
// disagree. The default tail of 64 bytes takes the place of two 16-byte ids and the 32-byte
// capability.
std::vector<std::uint8_t> layout(std::uint16_t version, std::uint16_t declared_len,
                                 std::string_view origin, std::size_t tail = 64) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + origin.size() + tail);
    for (std::uint16_t v : {version, declared_len}) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    for (char c : origin) out.push_back(static_cast<std::uint8_t>(c));
    for (std::size_t i = 0; i < tail; ++i) out.push_back(static_cast<std::uint8_t>(i * 13 + 5));
    return out;
}

// An accepted text turns into a marker that matches none of the expected errors, so a wrong
// acceptance shows up as a plain mismatch.
std::string error_of(std::string_view text) {
    auto parsed = parse_manual_link_code(text);
    return parsed ? std::string("(accepted)") : parsed.error().message();
}

TEST(LinkCode, BuildThenParseGivesTheSameValues) {
    // The origins are 20, 22, 16 and 212 bytes long, so the encoded bytes leave 4, 0, 2 and 0 bits
    // after the last full symbol. Codes with and without padding both go round.
    for (const std::string& origin : std::vector<std::string>{
             "https://abcdefgh.com", "https://q.example:8443", "https://10.0.0.7",
             "https://" + std::string(200, 'a') + ".org"}) {
        SCOPED_TRACE(origin);
        auto text = build_manual_link_code(origin, id_of(0x11), id_of(0x22), capability_of(9));
        ASSERT_TRUE(text.ok()) << text.error().full();
        auto code = parse_manual_link_code(*text);
        ASSERT_TRUE(code.ok()) << code.error().full();
        EXPECT_EQ(code->origin, origin);
        EXPECT_EQ(code->account_id, id_of(0x11));
        EXPECT_EQ(code->link_id, id_of(0x22));
        EXPECT_EQ(code->capability, capability_of(9));
    }
}

TEST(LinkCode, TextFormHasTheDocumentedShape) {
    // 88 bytes give ceil(704 / 5) = 141 symbols in 36 groups, the last of one symbol.
    const std::string text = valid_code();
    ASSERT_EQ(text.substr(0, 4), "ZE1-");
    // After the prefix come 141 symbols and 35 dashes, 176 characters. Cutting by five takes each
    // group with its dash: 35 full chunks and one last symbol make 36.
    auto groups = group_code_chunks(text.substr(4), 5);  // "XXXX-" groups
    EXPECT_EQ(groups.size(), 36u);
    EXPECT_EQ(text.size(), 4 + 141 + 35u);
    EXPECT_EQ(text.substr(4, 4), "000G");  // version 00 01, then the length 00 14
    EXPECT_EQ(text[text.size() - 2], '-');
    EXPECT_EQ(text.find_first_of("ILOU", 4), std::string::npos);
}

TEST(LinkCode, CaseAndDashesAfterThePrefixAreFree) {
    const std::string text = valid_code();
    std::string lower = text;
    for (std::size_t i = 4; i < lower.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(lower[i]));
    std::string no_dashes = "ZE1-";
    for (std::size_t i = 4; i < text.size(); ++i) {
        if (text[i] != '-') no_dashes.push_back(text[i]);
    }
    // The first dash belongs to the prefix, the other two are extra. The loop adds a pair after
    // each index divisible by three, which puts dashes inside groups as well as between them.
    std::string extra_dashes = "ZE1---";
    for (std::size_t i = 4; i < text.size(); ++i) {
        extra_dashes.push_back(text[i]);
        if (i % 3 == 0) extra_dashes += "--";
    }
    extra_dashes += "-";
    const auto expected = *parse_manual_link_code(text);
    for (const auto& variant : {lower, no_dashes, extra_dashes}) {
        SCOPED_TRACE(variant);
        auto code = parse_manual_link_code(variant);
        ASSERT_TRUE(code.ok()) << code.error().full();
        EXPECT_EQ(*code, expected);
    }
}

TEST(LinkCode, RefusalsCarryTheirTexts) {
    const std::string text = valid_code();
    auto replace_at = [&](std::size_t pos, char c) {
        std::string out = text;
        out[pos] = c;
        return out;
    };
    const std::size_t zero = text.find('0', 4);
    const std::size_t one = text.find('1', 4);
    ASSERT_NE(zero, std::string::npos);
    ASSERT_NE(one, std::string::npos);
    std::string with_space = text;
    with_space.insert(20, " ");
    const std::string non_ascii = text.substr(0, 10) + "\xC3\x89" + text.substr(10);

    const std::string nc = "manual link code is not canonical";
    const std::string bad_char = "invalid Crockford Base32 character";
    const std::string padding = "manual link code has invalid length or padding";
    const std::string origin_error(trust_error_display(TrustError::NonCanonicalOrigin));
    struct Case {
        std::string name;
        std::string input;
        std::string text;
    };
    // "ZE1-000G-0000" holds eight symbols, 40 bits or 5 bytes, while a code needs 68 bytes besides
    // its origin. In the row with trailing non-zero bits, 'Z' is 11111: four bits complete the
    // last byte and the fifth is a set padding bit. The bad origins in the last rows are each 20
    // bytes long, so they match the declared length and fail for their content.
    const std::vector<Case> cases = {
        {"empty", "", "unsupported manual link code version"},
        {"prefix only partly", "ZE1", "unsupported manual link code version"},
        {"lower-case prefix", "ze1-" + text.substr(4), "unsupported manual link code version"},
        {"other version prefix", "ZE2-" + text.substr(4), "unsupported manual link code version"},
        {"no dash after prefix", "ZE1" + text.substr(4), "unsupported manual link code version"},
        {"nothing after prefix", "ZE1-", padding},
        {"too short", "ZE1-000G-0000", padding},
        {"U", replace_at(text.size() - 3, 'U'), bad_char},
        {"u", replace_at(10, 'u'), bad_char},
        {"space inside", with_space, bad_char},
        {"non-ASCII", non_ascii, bad_char},
        {"O for 0", replace_at(zero, 'O'), nc},
        {"o for 0", replace_at(zero, 'o'), nc},
        {"I for 1", replace_at(one, 'I'), nc},
        {"L for 1", replace_at(one, 'L'), nc},
        {"l for 1", replace_at(one, 'l'), nc},
        // 141 symbols leave one zero bit; a further '0' adds five more zero bits.
        {"trailing zero symbol", text + "0", nc},
        {"trailing non-zero bits", text.substr(0, text.size() - 1) + "Z", padding},
        {"protocol version 2", raw_code(layout(2, 20, kOrigin)),
         "unsupported manual link protocol version"},
        {"protocol version 0", raw_code(layout(0, 20, kOrigin)),
         "unsupported manual link protocol version"},
        {"declared length too long", raw_code(layout(1, 21, kOrigin)),
         "manual link code has invalid length"},
        {"declared length too short", raw_code(layout(1, 19, kOrigin)),
         "manual link code has invalid length"},
        {"origin not UTF-8", raw_code(layout(1, 20, "https://abcdefg\xFF.com")),
         "manual link origin is not UTF-8"},
        {"origin with upper case", raw_code(layout(1, 20, "https://abcdEfgh.com")), origin_error},
        {"origin with trailing slash", raw_code(layout(1, 20, "https://abcdefg.com/")),
         origin_error},
        {"origin with port 443", raw_code(layout(1, 20, "https://abcdefgh:443")), origin_error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.input), c.text) << c.name << ": " << c.input;
    }
}

TEST(LinkCode, DroppingTheLastSymbolFailsOnLengthOrPadding) {
    // The left-over bits decide which of the two texts appears; over many codes both do.
    bool saw_padding = false;
    bool saw_length = false;
    // 89 bytes take 143 symbols, and cutting one leaves 710 bits: 88 whole bytes and six bits
    // over. Seed 3 is 000000 11, so the six bits are zero and the missing byte is reported; seed 4
    // is 000001 00, so the padding error appears.
    for (std::uint8_t seed = 0; seed < 64; ++seed) {
        // A 21-byte origin makes 89 bytes: the cut leaves the top six bits of the last
        // capability byte over, zero only for the first four seeds.
        auto capability = capability_of(seed);
        capability[31] = seed;
        const std::string text =
            *build_manual_link_code("https://abcdefghi.com", id_of(seed), id_of(0x22), capability);
        std::string cut = text.substr(0, text.size() - 1);
        // Here the last group has three symbols, and two stay after the cut. A dash is left at the
        // end when a code's last group has a single symbol.
        if (cut.back() == '-') cut.pop_back();
        const std::string error = error_of(cut);
        if (error == "manual link code has invalid length or padding") {
            saw_padding = true;
        } else {
            EXPECT_EQ(error, "manual link code has invalid length");
            saw_length = true;
        }
    }
    EXPECT_TRUE(saw_padding);
    EXPECT_TRUE(saw_length);
}

// The builder does not normalise an origin, not even by dropping the port 443 that https implies;
// it refuses with the text the reader gives for the same fault.
TEST(LinkCode, BuildRefusesNonCanonicalOrigins) {
    for (const char* origin : {"https://Example.com", "https://example.com/", "http://example.com",
                               "https://example.com:443", "https://a b.com"}) {
        auto text = build_manual_link_code(origin, id_of(1), id_of(2), capability_of(1));
        ASSERT_FALSE(text.ok()) << origin;
        EXPECT_EQ(text.error().message(), trust_error_display(TrustError::NonCanonicalOrigin));
    }
}

TEST(LinkCode, GroupsAreConsecutiveChunks) {
    using V = std::vector<std::string>;
    EXPECT_EQ(group_code_chunks("ABCDEFGHIJ", 4), (V{"ABCD", "EFGH", "IJ"}));
    EXPECT_EQ(group_code_chunks("ABCDEFGH", 4), (V{"ABCD", "EFGH"}));
    EXPECT_EQ(group_code_chunks("A", 4), (V{"A"}));
    EXPECT_EQ(group_code_chunks("", 4), V{});
}

// The script is looked up under QUORVEL_SOURCE_DIR, or under the working directory if that is
// unset. If the pipe can't be opened the result is empty, and the caller's count check fails.
std::string run_oracle(const std::string& args) {
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    const std::string cmd = "/usr/bin/python3 '" + std::string(src ? src : ".") +
                            "/tests/trust/link_code_oracle.py' " + args;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // EXPECT is needed here, as a gtest ASSERT returns without a value and doesn't compile in a
    // function that returns a string.
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
}

TEST(LinkCode, AgreesWithAnIndependentEncoder) {
    std::istringstream lines(run_oracle("20261216 200"));
    std::string origin, account_hex, link_hex, capability_hex, expected;
    int count = 0;
    // Each record is five blank-separated words. An incomplete last record ends the loop quietly
    // and shows up in the count.
    while (lines >> origin >> account_hex >> link_hex >> capability_hex >> expected) {
        SCOPED_TRACE(expected);
        Uuid account, link;
        auto a = from_hex(account_hex), l = from_hex(link_hex), c = from_hex(capability_hex);
        std::copy(a.begin(), a.end(), account.bytes.begin());
        std::copy(l.begin(), l.end(), link.bytes.begin());
        std::array<std::uint8_t, 32> capability{};
        std::copy(c.begin(), c.end(), capability.begin());

        auto built = build_manual_link_code(origin, account, link, capability);
        ASSERT_TRUE(built.ok()) << origin << ": " << built.error().full();
        EXPECT_EQ(*built, expected);
        auto parsed = parse_manual_link_code(expected);
        ASSERT_TRUE(parsed.ok()) << parsed.error().full();
        EXPECT_EQ(parsed->origin, origin);
        EXPECT_EQ(parsed->account_id, account);
        EXPECT_EQ(parsed->link_id, link);
        EXPECT_EQ(parsed->capability, capability);
        ++count;
    }
    // The 200 matches the second argument given to the script; without this check, empty output
    // would pass with no comparison made.
    EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace quorvel::trust
