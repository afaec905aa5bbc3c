/*
 * Tests the check of a relay reply and the hash over a link capability and its two ids. A table of
 * cases starts from one good reply, changes it, and compares the refusal text, or the accepted
 * sequences and expiry, with what the row expects. Rows with two faults pin the order of the
 * checks: version, capability hash, origin hash, expiry, frames. The good reply and the calls
 * share a fixed clock and two fixed hashes, so an unchanged reply passes. The last test looks at
 * the decoded frame bytes and at the error chain.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/datetime.hpp"
#include "quorvel/trust/noise_relay.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using records::NoiseRelayFrame;
using records::NoiseRelayResponse;
using testing::to_hex;

constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Bytes count up from the first one and wrap: 0xf0 gives f0 to ff, then 00 to 0f.
Hash32 filled(std::uint8_t first) {
    Hash32 out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Bytes 12 to 14, fc fd fe, encode as "_P3-" here and as "/P3+" in the standard alphabet. Without
// such characters the standard alphabet row would carry an unchanged text and be accepted.
const Hash32 kCapabilityHash = filled(0xf0);  // its text holds '-' and '_'
const Hash32 kOriginHash = filled(0x40);

std::string at(std::int64_t ms) { return format_rfc3339(DateTime::from_unix_ms(ms)); }

std::string text_of(std::size_t size, std::uint8_t fill = 7) {
    return encode_base64url(Bytes(size, fill));
}

NoiseRelayFrame issuer_frame(std::uint16_t sequence, std::string frame = "AQI") {
    return {"issuer", sequence, std::move(frame)};
}

// Passes at kNow as it stands, with no peer frames and an expiry 60 seconds ahead.
NoiseRelayResponse good_reply() {
    NoiseRelayResponse reply;
    reply.protocol_version = 1;
    reply.capability_hash = encode_base64url(kCapabilityHash);
    reply.origin_hash = encode_base64url(kOriginHash);
    reply.expires_at = at(kNow + 60'000);
    return reply;
}

TEST(LinkCapabilityHash, KnownAnswer) {
    Uuid account, link;
    Key32 capability;
    // The three inputs together hold the bytes 0 to 63, all different, so swapping the ids or
    // reading a part from the wrong place changes the hash.
    for (int i = 0; i < 16; ++i) {
        account.bytes[i] = static_cast<std::uint8_t>(i);
        link.bytes[i] = static_cast<std::uint8_t>(16 + i);
    }
    for (int i = 0; i < 32; ++i) capability[i] = static_cast<std::uint8_t>(32 + i);
    // Computed independently with Python's hashlib (tests/peers/zelt.py).
    EXPECT_EQ(to_hex(link_capability_hash(account, link, capability)),
              "7dc593c7a739e68f34595c83432b7f20a6489c70bb238dc9067c9dea4d52666b");
}

// Rows are filled by position and may stop early; a row that sets the receiver must spell out the
// sequences, after and clock before it.
struct Case {
    const char* name;
    std::function<void(NoiseRelayResponse&)> change;
    std::string error;                       // empty: accepted
    std::vector<std::uint16_t> sequences{};  // of the accepted frames
    std::uint16_t after = 0;
    std::int64_t now = kNow;
    LinkRole receiver = LinkRole::target;
};

TEST(NoiseRelayCheck, RepliesAreCheckedInOrderAndRefusedWithTheirTexts) {
    // Given for a wrong version and for a hash that has 32 bytes but differs. A hash text that
    // doesn't decode gives the base64 error instead, and one that decodes to 0 or 33 bytes the
    // non-canonical one.
    const std::string binding = "Noise relay binding mismatch";
    const std::string bad_base64 = "invalid unpadded base64url";
    const std::string non_canonical = "non-canonical binary field";
    const std::string bad_expiry = "invalid Noise relay expiry";
    // The expiry must be later than now and at most 121000 ms ahead. Fractions are cut to whole
    // milliseconds first: 22:15:21.000999999 counts as exactly 121000 ms and passes, where
    // rounding up would refuse it. With now at the int64 maximum, adding 121000 would overflow, so
    // the limit has to stop at the maximum.
    const std::string window = "Noise relay expiry is outside the accepted window";
    // The first frame must carry after + 1 and the next ones follow without a gap: after 4, frames
    // 5 and 6 pass and frame 4 is refused. A role that isn't the receiver's peer gets the same
    // text.
    const std::string order = "Noise relay returned a duplicate or out-of-order peer frame";
    const std::string encoding = "invalid Noise relay frame encoding";
    const std::string length = "invalid Noise relay frame length";
    // Frame 65534 is the last one accepted. With after at 65535 the expected number stays there
    // instead of wrapping, so frame 0 is out of order, frame 65535 is exhausted, and an empty list
    // still passes.
    const std::string exhausted = "Noise relay sequence exhausted";
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    auto frames = [](std::vector<NoiseRelayFrame> list) {
        // The inner closure holds its own copy of the list, since it runs after the outer
        // parameter is gone.
        return [list](NoiseRelayResponse& r) { r.peer_frames = list; };
    };
    const std::string cap = encode_base64url(kCapabilityHash);
    std::string stray = cap;  // the last character's two spare bits set
    // The hash text ends in '8' (111100), and '8' | 1 is '9' (111101): the data bits stay and one
    // spare bit is set. 'A' needs its own branch because its character code is already odd, so | 1
    // would change nothing.
    stray.back() = stray.back() == 'A' ? 'B' : static_cast<char>(stray.back() | 1);

    const std::vector<Case> cases = {
        {"no frames", [](auto&) {}, ""},
        {"version 0", [](auto& r) { r.protocol_version = 0; }, binding},
        {"version 2", [](auto& r) { r.protocol_version = 2; }, binding},
        {"other capability hash", [](auto& r) { r.capability_hash = encode_base64url(filled(1)); },
         binding},
        {"other origin hash", [](auto& r) { r.origin_hash = encode_base64url(filled(1)); },
         binding},
        {"hashes swapped", [](auto& r) { std::swap(r.capability_hash, r.origin_hash); }, binding},
        {"padded capability hash", [&](auto& r) { r.capability_hash = cap + "="; }, bad_base64},
        {"standard alphabet capability hash",
         [](auto& r) { r.capability_hash = encode_base64_unpadded(kCapabilityHash); }, bad_base64},
        {"capability hash with stray bits", [&](auto& r) { r.capability_hash = stray; },
         bad_base64},
        {"capability hash of 33 bytes",
         [](auto& r) { r.capability_hash = encode_base64url(Bytes(33, 1)); }, non_canonical},
        {"empty origin hash", [](auto& r) { r.origin_hash = ""; }, non_canonical},
        // First failure wins.
        {"version before hash text",
         [](auto& r) {
             // The binding text shows that the version is looked at before the hash is decoded.
             r.protocol_version = 2;
             r.capability_hash = "=";
         },
         binding},
        {"capability before origin",
         [](auto& r) {
             // '+' isn't in the base64url alphabet, so a decoding error here shows that the origin
             // hash, which would mismatch, was not reached.
             r.capability_hash = "+";
             r.origin_hash = encode_base64url(filled(1));
         },
         bad_base64},
        {"hashes before expiry",
         [](auto& r) {
             r.origin_hash = encode_base64url(filled(1));
             r.expires_at = "soon";
         },
         binding},
        {"expiry before frames",
         [](auto& r) {
             r.expires_at = at(kNow);
             r.peer_frames = {issuer_frame(2)};
         },
         window},
        {"expiry not a date", [](auto& r) { r.expires_at = "tomorrow"; }, bad_expiry},
        {"expiry without zone", [](auto& r) { r.expires_at = "2023-11-14T22:14:00"; }, bad_expiry},
        {"expiry at now", [](auto& r) { r.expires_at = at(kNow); }, window},
        {"expiry before now", [](auto& r) { r.expires_at = at(kNow - 1); }, window},
        {"expiry 1 ms ahead", [](auto& r) { r.expires_at = at(kNow + 1); }, ""},
        {"expiry 121000 ms ahead", [](auto& r) { r.expires_at = at(kNow + 121'000); }, ""},
        {"expiry 121001 ms ahead", [](auto& r) { r.expires_at = at(kNow + 121'001); }, window},
        {"fraction below a millisecond is cut off",
         [](auto& r) { r.expires_at = "2023-11-14T22:15:21.000999999Z"; }, ""},
        {"offset form", [](auto& r) { r.expires_at = "2023-11-14T23:14:00+01:00"; }, ""},
        {"far future", [](auto& r) { r.expires_at = "9999-12-31T23:59:59Z"; }, window},
        {"window saturates at the end of time",
         [](auto& r) { r.expires_at = "9999-12-31T23:59:59Z"; },
         window,
         {},
         0,
         kMax},
        {"frames 1 and 2", frames({issuer_frame(1), issuer_frame(2)}), "", {1, 2}},
        {"frame 2 alone", frames({issuer_frame(2)}), order},
        {"frames 1, 1", frames({issuer_frame(1), issuer_frame(1)}), order},
        {"frames 1, 3", frames({issuer_frame(1), issuer_frame(3)}), order},
        {"frame 0", frames({issuer_frame(0)}), order},
        {"own role", frames({{"target", 1, "AQI"}}), order},
        {"role in other case", frames({{"Issuer", 1, "AQI"}}), order},
        {"role with a blank", frames({{"issuer ", 1, "AQI"}}), order},
        {"frames after 4", frames({issuer_frame(5), issuer_frame(6)}), "", {5, 6}, 4},
        {"frame at or below after", frames({issuer_frame(4)}), order, {}, 4},
        {"issuer receives target frames",
         frames({{"target", 1, "AQI"}}),
         "",
         {1},
         0,
         kNow,
         LinkRole::issuer},
        {"issuer refuses issuer frames",
         frames({issuer_frame(1)}),
         order,
         {},
         0,
         kNow,
         LinkRole::issuer},
        {"padded frame", frames({issuer_frame(1, "AQI=")}), encoding},
        {"standard alphabet frame", frames({issuer_frame(1, "+/8")}), encoding},
        {"frame with stray bits", frames({issuer_frame(1, "AQJ")}), encoding},
        {"frame of one character", frames({issuer_frame(1, "A")}), encoding},
        {"empty frame", frames({issuer_frame(1, "")}), length},
        {"frame of 65536 bytes", frames({issuer_frame(1, text_of(65'536))}), "", {1}},
        {"frame of 65537 bytes", frames({issuer_frame(1, text_of(65'537))}), length},
        {"a bad frame after a good one", frames({issuer_frame(1), issuer_frame(2, "*")}), encoding},
        {"frame 65534", frames({issuer_frame(65'534)}), "", {65'534}, 65'533},
        {"frame 65535 ends the numbering", frames({issuer_frame(65'535)}), exhausted, {}, 65'534},
        {"after 65535 expects 65535", frames({issuer_frame(65'535)}), exhausted, {}, 65'535},
        {"after 65535, frame 0", frames({issuer_frame(0)}), order, {}, 65'535},
        {"after 65535 with no frames", [](auto&) {}, "", {}, 65'535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reply keeps one row's change from reaching the next.
        NoiseRelayResponse reply = good_reply();
        c.change(reply);
        auto checked = check_noise_relay_frames(reply, c.receiver, c.after, kCapabilityHash,
                                                kOriginHash, c.now);
        if (!c.error.empty()) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(checked.ok()) << checked.error().message();
        std::vector<std::uint16_t> sequences;
        for (const auto& f : checked->frames) sequences.push_back(f.sequence);
        EXPECT_EQ(sequences, c.sequences);
        // The accepted expiry must equal the parsed text in milliseconds, in the offset row too:
        // 23:14:00+01:00 is 22:14:00Z, 40 seconds after kNow.
        auto expiry = parse_rfc3339(reply.expires_at);
        EXPECT_EQ(checked->expires_at_ms, expiry->unix_ms());
    }
}

TEST(NoiseRelayCheck, AcceptedFramesCarryTheDecodedMessages) {
    NoiseRelayResponse reply = good_reply();
    reply.expires_at = "2023-11-14T22:15:21.000999999Z";
    // The bytes fb ff 01 encode as "-_8B", so both characters peculiar to the URL alphabet are
    // decoded here.
    reply.peer_frames = {issuer_frame(1, encode_base64url(Bytes{0xfb, 0xff, 0x01})),
                         issuer_frame(2, text_of(3, 9))};
    auto checked =
        check_noise_relay_frames(reply, LinkRole::target, 0, kCapabilityHash, kOriginHash, kNow);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(checked->frames,
              (std::vector<AcceptedNoiseFrame>{{1, Bytes{0xfb, 0xff, 0x01}}, {2, Bytes(3, 9)}}));
    EXPECT_EQ(checked->expires_at_ms, kNow + 121'000);
    // The cause beneath the context text is the decoder's own message.
    reply.peer_frames = {issuer_frame(1, "AQ+")};
    auto refused =
        check_noise_relay_frames(reply, LinkRole::target, 0, kCapabilityHash, kOriginHash, kNow);
    ASSERT_FALSE(refused.ok());
    EXPECT_GE(refused.error().chain().size(), 2u);
}

}  // namespace
}  // namespace quorvel::trust
