// The new device's relay calls against the loopback test server, whose relay keeps real
// frames per link, checks the capability header and computes the capability and origin
// hashes with its own Python code; forged replies come from the server's control commands.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/time.hpp"
#include "quorvel/multi_device/noise_relay.hpp"
#include "trust_test_support.hpp"

namespace quorvel::testing {
namespace {

using multi_device::NoiseRelayLink;
using trust::NoiseRelayFrames;

// Short bounds keep the stalled cases quick.
const api::HttpTimeouts kShort{std::chrono::seconds(2), std::chrono::seconds(2)};

// Copies the characters as they are, with no terminator, so "message 1" becomes 9 bytes.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reduces a reply to its frame numbers in the order received, so one comparison checks count,
// numbering and order together.
std::vector<std::uint16_t> sequences(const NoiseRelayFrames& frames) {
    std::vector<std::uint16_t> out;
    for (const auto& f : frames.frames) out.push_back(f.sequence);
    return out;
}

// Each test plays the target through send() and poll(), while the issuer's side is played through
// the server's control commands. Both calls return the same frames type, which lets the tests hold
// them to the same checks.
class NoiseRelayTest : public TrustServerTest {
  protected:
    // A link the server knows, with the link values the client holds for it.
    struct Link {
        // What the client needs for a call: origin, account id, link id and capability. The path
        // and expiry beside it are for the tests' own lookups and comparisons. Copying a Link and
        // changing one value gives a client that disagrees with the server on just that value.
        NoiseRelayLink values;
        std::string path;
        std::int64_t expires_at_ms = 0;
    };

    // The server creates the link and chooses its ids, capability and expiry; the client's values
    // are filled from that answer, so both sides start in agreement. The default lifetime of 120 s
    // lies just inside the 121 s the client accepts.
    Link new_link(std::int64_t ttl_ms = 120'000) {
        auto made = server().control("link_create", {{"ttl_ms", ttl_ms}});
        Link link;
        link.values.origin = server().base_url();
        link.values.account_id = *Uuid::parse(str(made.at("account_id")));
        link.values.link_id = *Uuid::parse(str(made.at("link_id")));
        auto capability = decode_base64url(str(made.at("capability")));
        // The capability is copied into storage that already exists in the link values, so the
        // decoded bytes must not be longer than that field.
        std::copy(capability->begin(), capability->end(), link.values.capability.begin());
        link.path = "/v2/device-links/" + str(made.at("link_id")) + "/noise";
        link.expires_at_ms = made.at("expires_at_ms").as_int64();
        return link;
    }

    // Stores a frame on the relay as the issuer, without going through the client under test. The
    // server numbers it: the first message posted on a link is polled as frame 1.
    void issuer_posts(const Link& link, std::string_view message) {
        server().control("link_post", {{"link_id", link.values.link_id.to_string()},
                                       {"frame", encode_base64url(bytes_of(message))}});
    }

    // Replaces the given members in the link's next relay reply. One call covers one reply, so a
    // test that both polls and sends has to forge twice.
    void forge(const Link& link, bj::object members) {
        members["link_id"] = link.values.link_id.to_string();
        server().control("link_forge", std::move(members));
    }

    // The default for now is evaluated at each call, so it is the time of sending. Tests of the
    // expiry window pass their own value, which moves the client's clock without touching the
    // server's.
    Result<NoiseRelayFrames> send(const Link& link, std::string_view message,
                                  std::uint16_t sequence, std::int64_t now = now_unix_ms()) {
        return run_async(multi_device::send_target_noise_message(link.values, bytes_of(message),
                                                                 sequence, now, kShort));
    }
    // after is the last issuer frame already held: 0 asks for all of them, 1 for those from frame
    // 2 on.
    Result<NoiseRelayFrames> poll(const Link& link, std::uint16_t after,
                                  std::int64_t now = now_unix_ms()) {
        return run_async(multi_device::poll_target_noise_relay(link.values, after, now, kShort));
    }
};

// A success becomes the text "(accepted)", which matches no expected error. A call that wrongly
// succeeds then fails the comparison with a readable message, and error() is not read on a result
// that has none.
std::string error_of(const Result<NoiseRelayFrames>& result) {
    return result.ok() ? std::string("(accepted)") : result.error().message();
}

TEST_F(NoiseRelayTest, FramesTravelInOrderWithEachSideNumberingItsOwn) {
    Link link = new_link();
    auto first = send(link, "message 1", 1);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->frames.empty());
    EXPECT_EQ(first->expires_at_ms, link.expires_at_ms);

    // The target's own message is already stored, yet the poll is empty: a receiver is given the
    // other side's frames only.
    auto empty = poll(link, 0);
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_TRUE(empty->frames.empty());

    issuer_posts(link, "message 2");
    auto polled = poll(link, 0);
    ASSERT_TRUE(polled.ok()) << polled.error().message();
    ASSERT_EQ(polled->frames.size(), 1u);
    EXPECT_EQ(polled->frames[0].sequence, 1);
    EXPECT_EQ(polled->frames[0].message, bytes_of("message 2"));

    // Message 3 is the target's frame 2; the reply repeats the issuer's frames after 0.
    auto third = send(link, "message 3", 2);
    ASSERT_TRUE(third.ok()) << third.error().message();
    EXPECT_EQ(sequences(*third), (std::vector<std::uint16_t>{1}));
    // Asking after frame 1 leaves out the one issuer frame there is, so an empty list is a valid
    // answer and not an error.
    auto after_one = poll(link, 1);
    ASSERT_TRUE(after_one.ok()) << after_one.error().message();
    EXPECT_TRUE(after_one->frames.empty());

    auto state = server().control("link_state", {{"link_id", link.values.link_id.to_string()}});
    const auto& target_frames = state.at("frames").at("target").as_array();
    ASSERT_EQ(target_frames.size(), 2u);
    EXPECT_EQ(str(target_frames[0]), encode_base64url(bytes_of("message 1")));
    EXPECT_EQ(str(target_frames[1]), encode_base64url(bytes_of("message 3")));

    // What went over the wire: the frame body in member order, the capability alone.
    auto requests = server().requests(link.path);
    // Two sends and three polls, in the order made: send, poll, poll, send, poll. Index 0 is
    // therefore the first message and index 4 the poll after frame 1.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(str(requests[0].at("body")),
              R"({"sender_role":"target","frame_sequence":1,"frame":")" +
                  encode_base64url(bytes_of("message 1")) + R"("})");
    EXPECT_EQ(str(requests[0].at("content_type")), "application/json");
    EXPECT_EQ(str(requests[4].at("query")), "receiver_role=target&after_sequence=1");
    for (const auto& request : requests) {
        const auto& capability = str(request.at("link_capability"));
        // 32 bytes are 256 bits, which at 6 bits a character need 43 characters; padded base64
        // would have a "=" as the 44th.
        EXPECT_EQ(capability.size(), 43u);
        EXPECT_EQ(capability.find('='), std::string::npos);
        EXPECT_EQ(capability, encode_base64url(link.values.capability));
        // The new device has no access token to show at this point, so the request must carry no
        // authorization header.
        EXPECT_TRUE(request.at("authorization").is_null());
    }
}

TEST_F(NoiseRelayTest, OutboundFrameIsCheckedBeforeAnyRequest) {
    Link link = new_link();
    struct Case {
        std::size_t size;
        std::uint16_t sequence;
    };
    // One step outside each limit: an empty frame, 65,537 bytes where 65,536 is the most, and the
    // numbers 0 and 13 around the range 1 to 12. In each case the other value is valid, so the
    // refusal has a single cause.
    for (Case c : {Case{0, 1}, Case{65'537, 1}, Case{10, 0}, Case{10, 13}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes as frame " + std::to_string(c.sequence));
        auto sent = run_async(multi_device::send_target_noise_message(
            link.values, Bytes(c.size, 1), c.sequence, now_unix_ms(), kShort));
        EXPECT_EQ(error_of(sent), "invalid outbound Noise relay frame");
    }
    EXPECT_TRUE(server().requests(link.path).empty());
    // The largest frame and the last number pass the check and reach the relay, which
    // refuses frame 12 before frame 1.
    auto largest = run_async(multi_device::send_target_noise_message(link.values, Bytes(65'536, 1),
                                                                     12, now_unix_ms(), kShort));
    EXPECT_EQ(error_of(largest), "Noise relay frame rejected");
    EXPECT_EQ(server().requests(link.path).size(), 1u);
}

TEST_F(NoiseRelayTest, RefusalsByTheRelayAndItsTransportHaveTheirTexts) {
    Link link = new_link();
    struct Case {
        const char* name;
        bj::object rule;
        // The same fault is reported with a different text for each call, so a caller can tell
        // whether sending or polling failed.
        std::string send_error;
        std::string poll_error;
    };
    const std::vector<Case> cases = {
        {"400",
         {{"status", 400}, {"body", R"({"error":"bad_frame"})"}},
         "Noise relay frame rejected",
         "target Noise relay rejected"},
        {"404", {{"status", 404}}, "Noise relay frame rejected", "target Noise relay rejected"},
        {"500", {{"status", 500}}, "Noise relay frame rejected", "target Noise relay rejected"},
        {"599", {{"status", 599}}, "Noise relay frame rejected", "target Noise relay rejected"},
        {"not a relay reply",
         {{"status", 200}, {"body", R"({"protocol_version":1})"}},
         "decode Noise relay response",
         "decode target Noise relay"},
        {"no JSON",
         {{"status", 200}, {"body", "<html>"}},
         "decode Noise relay response",
         "decode target Noise relay"},
        {"body cut short",
         {{"cut_body", true}},
         "decode Noise relay response",
         "decode target Noise relay"},
        {"connection dropped",
         {{"drop", true}},
         "send Noise relay frame",
         "poll target Noise relay"},
    };
    // The link is shared by all cases. That works because each result comes from the injected
    // answer and not from the frames the relay holds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bj::object rule = c.rule;
        rule["path"] = link.path;
        server().control("inject", rule);
        EXPECT_EQ(error_of(send(link, "m1", 1)), c.send_error);
        // The rule is injected again so that the poll meets the same fault as the send. Clearing
        // afterwards keeps a rule that is left over from reaching the next case.
        server().control("inject", rule);
        EXPECT_EQ(error_of(poll(link, 0)), c.poll_error);
        server().control("clear_injections");
    }
}

TEST_F(NoiseRelayTest, StalledOrUnreachableRelayEndsWithinTheTimeOut) {
    Link link = new_link();
    // With times at -1 the rule is not used up by the first call, so one injection stalls both the
    // send and the poll. Each ends through the two-second bounds in kShort.
    server().control("inject", {{"path", link.path}, {"stall", true}, {"times", -1}});
    EXPECT_EQ(error_of(send(link, "m1", 1)), "send Noise relay frame");
    EXPECT_EQ(error_of(poll(link, 0)), "poll target Noise relay");
    // The rule is removed before the held requests are let go, so the server is back to normal for
    // what follows.
    server().control("clear_injections");
    server().control("release_stalled");

    // A TLS handshake that never finishes.
    Link unreachable = link;
    unreachable.values.origin = server().stall_url();
    EXPECT_EQ(error_of(send(unreachable, "m1", 1)), "send Noise relay frame");
    EXPECT_EQ(error_of(poll(unreachable, 0)), "poll target Noise relay");
}

TEST_F(NoiseRelayTest, TheRealRelayRefusesWhatItMustAndTheClientSaysSo) {
    // Another capability: the relay refuses it.
    Link link = new_link();
    Link other = link;
    // Flipping one bit keeps the length and encoding valid, so the relay refuses the value itself
    // and not its form.
    other.values.capability[0] ^= 1;
    EXPECT_EQ(error_of(send(other, "m1", 1)), "Noise relay frame rejected");
    EXPECT_EQ(error_of(poll(other, 0)), "target Noise relay rejected");

    // The right capability for another account id: the relay answers, but for a link whose
    // capability hash is not the one this client computes.
    Link wrong_account = link;
    wrong_account.values.account_id = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
    // The account id goes into the hash the client computes but is not what the relay checks in
    // the request. The mismatch therefore shows only when the client compares hashes in an
    // otherwise good reply.
    EXPECT_EQ(error_of(poll(wrong_account, 0)), "Noise relay binding mismatch");

    // A non-canonical origin fails before any request.
    Link upper = link;
    // The capital E is enough: a canonical origin has its host in lower case.
    upper.values.origin = "https://Example.org";
    // The calls above used the same path, so the record is emptied first; otherwise the check for
    // no requests would count them.
    server().control("clear_requests");
    EXPECT_EQ(error_of(poll(upper, 0)), "origin is not canonical ZELT v1 ASCII");
    EXPECT_EQ(error_of(send(upper, "m1", 1)), "origin is not canonical ZELT v1 ASCII");
    EXPECT_TRUE(server().requests(link.path).empty());

    // An expired link is refused by the relay.
    server().control("link_expire", {{"link_id", link.values.link_id.to_string()}});
    EXPECT_EQ(error_of(poll(link, 0)), "target Noise relay rejected");
    EXPECT_EQ(error_of(send(link, "m1", 1)), "Noise relay frame rejected");
}

TEST_F(NoiseRelayTest, ExpiryWindowIsJudgedAgainstTheCallsTime) {
    Link link = new_link();
    const std::int64_t expiry = link.expires_at_ms;
    // The lower edge of the time range: at expiry - 121,000 the link has exactly 121 s left and is
    // accepted, and one millisecond earlier it has 121,001 ms left and is refused.
    auto at_edge = poll(link, 0, expiry - 121'000);
    ASSERT_TRUE(at_edge.ok()) << at_edge.error().message();
    EXPECT_EQ(at_edge->expires_at_ms, expiry);
    EXPECT_EQ(error_of(poll(link, 0, expiry - 121'001)),
              "Noise relay expiry is outside the accepted window");
    // At the other end, a link with 0 ms left already counts as expired. By the server's clock it
    // is still valid, so the relay answers and the client makes the refusal.
    EXPECT_EQ(error_of(poll(link, 0, expiry)), "Noise relay expiry is outside the accepted window");
    EXPECT_EQ(error_of(send(link, "m1", 1, expiry)),
              "Noise relay expiry is outside the accepted window");
}

TEST_F(NoiseRelayTest, ForgedRepliesAreRefusedWhetherSentOrPolled) {
    // A well-formed frame for the cases about role or number, so that its content cannot be the
    // reason for the refusal.
    const std::string good_frame = encode_base64url(bytes_of("message 2"));
    // Builds a peer frame as it appears in a reply. The text is taken as given and not encoded
    // here, which lets a case pass a badly encoded one.
    auto frame = [](const char* role, int sequence, const std::string& text) {
        return bj::object{{"sender_role", role}, {"frame_sequence", sequence}, {"frame", text}};
    };
    auto made = server().control("link_create");  // another link's hashes
    // Each case makes its own link, valid for 120 s from the server's clock, and the client
    // accepts at most 121 s ahead of its own: the time is read per case, after the link is
    // made, so a slow run cannot push a fresh link out of the window.
    struct Case {
        const char* name;
        bj::object members;
        std::string error;
        // When set, the forged expiry is this far from the case's time.
        std::optional<std::int64_t> expires_in_ms = std::nullopt;
    };
    // Each case spoils one part of a reply that is otherwise good, so the expected text names the
    // check that caught it. For example, one "=" added to a hash fails in base64url decoding,
    // while 31 well-encoded bytes pass that step and fail on the field's length.
    const std::vector<Case> cases = {
        {"protocol version 2", {{"protocol_version", 2}}, "Noise relay binding mismatch"},
        {"another link's capability hash",
         {{"capability_hash", made.at("capability_hash")}},
         "Noise relay binding mismatch"},
        {"capability hash with padding",
         {{"capability_hash", str(made.at("capability_hash")) + "="}},
         "invalid unpadded base64url"},
        {"capability hash of 31 bytes",
         {{"capability_hash", encode_base64url(Bytes(31, 1))}},
         "non-canonical binary field"},
        {"another server's origin hash",
         {{"origin_hash", encode_base64url(trust::hash_origin("https://example.org").value())}},
         "Noise relay binding mismatch"},
        {"expiry not a date", {{"expires_at", "soon"}}, "invalid Noise relay expiry"},
        {"expiry too far ahead",
         {},
         "Noise relay expiry is outside the accepted window",
         3'600'000},
        {"expired", {}, "Noise relay expiry is outside the accepted window", -1},
        {"frames out of order",
         {{"peer_frames",
           bj::array{frame("issuer", 2, good_frame), frame("issuer", 1, good_frame)}}},
         "Noise relay returned a duplicate or out-of-order peer frame"},
        {"frame of the own role",
         {{"peer_frames", bj::array{frame("target", 1, good_frame)}}},
         "Noise relay returned a duplicate or out-of-order peer frame"},
        {"frame in standard base64",
         {{"peer_frames", bj::array{frame("issuer", 1, "+/8")}}},
         "invalid Noise relay frame encoding"},
        {"frame over 65536 bytes",
         {{"peer_frames", bj::array{frame("issuer", 1, encode_base64url(Bytes(65'537, 2)))}}},
         "invalid Noise relay frame length"},
        {"frame numbered 65535",
         {{"peer_frames", bj::array{frame("issuer", 65'535, good_frame)}}},
         "Noise relay returned a duplicate or out-of-order peer frame"},
        {"not a relay reply", {{"peer_frames", "none"}}, "decode target Noise relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link for each case leaves frame 1 free for the send below and gives the expiry its
        // full lifetime.
        Link fresh = new_link();
        issuer_posts(fresh, "message 2");
        // One reading serves the forged expiry and both calls. With an offset of -1 the expiry is
        // now - 1, past by exactly one millisecond however long the requests take.
        const std::int64_t now = now_unix_ms();
        bj::object members = c.members;
        if (c.expires_in_ms) members["expires_at_ms"] = now + *c.expires_in_ms;
        forge(fresh, members);
        EXPECT_EQ(error_of(poll(fresh, 0, now)), c.error);
        // The poll has used up the first forgery, so the reply to the send needs its own.
        forge(fresh, members);
        // The relay stores the frame; only its reply is forged.
        EXPECT_EQ(error_of(send(fresh, "message 1", 1, now)),
                  c.error == "decode target Noise relay"
                      ? std::string("decode Noise relay response")
                      : c.error);
    }
    // Polling after 65534, the relay's frame 65535 ends the numbering.
    Link link = new_link();
    issuer_posts(link, "message 2");
    forge(link, {{"peer_frames", bj::array{frame("issuer", 65'535, good_frame)}}});
    // In the table the same frame is out of order, because a poll after 0 expects number 1. Here
    // 65,535 is the number expected next, so it passes the order check and is refused because no
    // 16-bit number can follow it.
    EXPECT_EQ(error_of(poll(link, 65'534)), "Noise relay sequence exhausted");
    // Untouched replies pass again.
    auto clean = poll(link, 0);
    ASSERT_TRUE(clean.ok()) << clean.error().message();
    EXPECT_EQ(sequences(*clean), (std::vector<std::uint16_t>{1}));
}

}  // namespace
}  // namespace quorvel::testing
