// Call signals: the frame layout (length prefix, padding, sorted compact JSON), the size
// limit, sequence numbers, an independent Python implementation both ways, and the
// receiving side's checks, failures and replay rule.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "python_peer.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/rtc_signal.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/schema.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;
using Kind = RtcSignalInbox::Outcome::Kind;

const Uuid kConversation = uuid("c0000000-0000-4000-8000-00000000000c");
const Uuid kCaller = uuid("a11ce000-0000-4000-8000-000000000001");
const Uuid kCallee = uuid("b0b00000-0000-4000-8000-000000000002");
const Uuid kStranger = uuid("5e5e0000-0000-4000-8000-000000000003");

// Sealing history is kept per call id for the whole process, so each test takes a secret with a
// new id and can count from 1 whatever ran before it.
CallSecret fresh_secret() { return *new_call_secret(kConversation); }

// Values are pasted in without escaping, which works for UUIDs and a base64 key but not for a key
// that contains a quote.
std::string secret_json(const CallSecret& s) {
    return R"({"version":)" + std::to_string(s.version) + R"(,"call_id":")" +
           s.call_id.to_string() + R"(","conversation_id":")" + s.conversation_id.to_string() +
           R"(","key":")" + s.key + R"("})";
}

// A writer that kept insertion order would put "sdp" first, and the layout test would fail.
json::Value offer_signal(std::string sdp) {
    auto signal = json::Value::object();
    signal.set("sdp", std::move(sdp));  // inserted before "kind" on purpose
    signal.set("kind", "offer");
    return signal;
}

// The function returns a value, so it cannot use ASSERT. On failure it records the error and
// returns an empty vector, and the size checks of the callers then fail without touching a missing
// result.
std::vector<std::uint8_t> plaintext_of(const CallSecret& secret, const Uuid& sender,
                                       const std::vector<std::uint8_t>& frame) {
    auto opened = decrypt_call_frame(secret, sender, frame);
    EXPECT_TRUE(opened.ok());
    return opened ? opened->payload : std::vector<std::uint8_t>{};
}

// The defaults describe an envelope the inbox takes. The texts go in unescaped, so a test can
// spoil one member and leave the others valid.
std::string envelope_text(const CallSecret& secret, const Uuid& sender, const Uuid& target,
                          const std::string& ciphertext, std::string type = "webrtc",
                          int version = 1) {
    return R"({"type":")" + type + R"(","version":)" + std::to_string(version) + R"(,"call_id":")" +
           secret.call_id.to_string() + R"(","conversation_id":")" +
           secret.conversation_id.to_string() + R"(","sender_device_id":")" + sender.to_string() +
           R"(","target_device_id":")" + target.to_string() +
           R"(","payload":{"kind":"opaque","ciphertext":")" + ciphertext + R"("}})";
}

TEST(RtcSignals, FrameLayoutSortedKeysPaddingAndSequence) {
    auto secret = fresh_secret();
    RtcSignalCounter counter;

    // Even text length: no padding.
    const std::string even = R"({"kind":"offer","sdp":"abc"})";
    ASSERT_EQ(even.size() % 2, 0u);
    auto first = seal_rtc_signal(secret, kCaller, counter, offer_signal("abc"));
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto plain = plaintext_of(secret, kCaller, *first);
    // The plaintext is a two-byte little-endian length, then the JSON. Here the text has 28 bytes,
    // so the prefix is 28, 0 and the plaintext has 30 bytes.
    ASSERT_EQ(plain.size(), 2 + even.size());
    EXPECT_EQ(plain[0], even.size());
    EXPECT_EQ(plain[1], 0);
    EXPECT_EQ(std::string(plain.begin() + 2, plain.end()), even);
    // A default counter starts at 0 and hands out the next number, so the first frame carries 1.
    EXPECT_EQ(decrypt_call_frame(secret, kCaller, *first)->sequence, 1u);

    // Odd text length: one zero byte, which the receiver ignores.
    const std::string odd = R"({"kind":"offer","sdp":"ab"})";
    ASSERT_EQ(odd.size() % 2, 1u);
    auto second = seal_rtc_signal(secret, kCaller, counter, offer_signal("ab"));
    ASSERT_TRUE(second.ok());
    plain = plaintext_of(secret, kCaller, *second);
    // 27 bytes of text also make 2 + 27 + 1 = 30 bytes. Only the prefix, which counts the text
    // without the padding, tells the two cases apart.
    ASSERT_EQ(plain.size(), 2 + odd.size() + 1);
    EXPECT_EQ(std::string(plain.begin() + 2, plain.end() - 1), odd);
    EXPECT_EQ(plain.back(), 0);
    EXPECT_EQ(decrypt_call_frame(secret, kCaller, *second)->sequence, 2u);
    auto opened = open_rtc_signal(secret, kCaller, *second);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_EQ(opened->kind, json::JsonNode::Kind::object);
    // keys and items run in parallel: items[1] is the value of keys[1], here "sdp".
    EXPECT_EQ(opened->keys, (std::vector<std::string>{"kind", "sdp"}));
    EXPECT_EQ(opened->items[1].text, "ab");
    // Two seals took two numbers; decrypting and opening the frames took none.
    EXPECT_EQ(counter.last(), 2u);
}

TEST(RtcSignals, SizeLimitIsOnTheJsonTextAndLeavesTheCounterAlone) {
    auto secret = fresh_secret();
    RtcSignalCounter counter;
    // {"kind":"offer","sdp":"…"} has 24 bytes around the SDP text.
    const std::size_t overhead = offer_signal("").write().size();
    auto at_limit = offer_signal(std::string(kMaxRtcSignalJsonBytes - overhead, 'v'));
    ASSERT_EQ(at_limit.write().size(), kMaxRtcSignalJsonBytes);
    auto sealed = seal_rtc_signal(secret, kCaller, counter, at_limit);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    // The limit covers the JSON text alone. The length prefix, and padding where needed, come on
    // top of it.
    EXPECT_EQ(plaintext_of(secret, kCaller, *sealed).size(), 30002u);
    EXPECT_EQ(counter.last(), 1u);

    auto over = offer_signal(std::string(kMaxRtcSignalJsonBytes - overhead + 1, 'v'));
    auto refused = seal_rtc_signal(secret, kCaller, counter, over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "WebRTC signal слишком большой");
    EXPECT_EQ(refused.error().chain().size(), 1u);
    // The size check comes before a number is taken, so a refused signal leaves no gap in the
    // sequence.
    EXPECT_EQ(counter.last(), 1u);

    // Bytes that are not UTF-8 would make the written text something other than JSON.
    auto bad = offer_signal(std::string("\xff\xfe", 2));
    EXPECT_FALSE(seal_rtc_signal(secret, kCaller, counter, bad).ok());
}

TEST(RtcSignals, ErrorsAreOneTextAndKeyErrorsComeFromTheCallKey) {
    auto secret = fresh_secret();
    RtcSignalCounter counter;
    auto frame = *seal_rtc_signal(secret, kCaller, counter, offer_signal("x"));

    CallSecret bad_key = secret;
    // Only the key text changes; the call id and the frame stay good. The same error must
    // therefore come out of sealing and opening, and a chain of one entry means that no outer
    // context was wrapped around it.
    bad_key.key = "not base64!";
    auto sealed = seal_rtc_signal(bad_key, kCaller, counter, offer_signal("x"));
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().message(), "decode call key");
    EXPECT_EQ(sealed.error().chain().size(), 1u);
    auto opened = open_rtc_signal(bad_key, kCaller, frame);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "decode call key");
    EXPECT_EQ(opened.error().chain().size(), 1u);

    CallSecret short_key = secret;
    // Valid base64, but four characters decode to just three bytes, so this passes decoding and
    // reaches the length check.
    short_key.key = "AQID";
    EXPECT_EQ(open_rtc_signal(short_key, kCaller, frame).error().message(),
              "call key must contain exactly 32 bytes");

    auto tampered = frame;
    // One flipped bit is enough to fail authentication; the copy keeps the original frame usable
    // for the checks after it.
    tampered[12] ^= 1;
    EXPECT_EQ(open_rtc_signal(secret, kCaller, tampered).error().message(),
              "authenticate call frame");
    // The frame is untouched, but the sender is part of what is authenticated, so a frame from the
    // caller cannot be passed off as one from the callee.
    EXPECT_EQ(open_rtc_signal(secret, kCallee, frame).error().message(), "authenticate call frame");
    // A frame is 24 bytes longer than its plaintext: 2 + 26 bytes here make 52. Cut to 25 bytes it
    // has room for a single plaintext byte, less than the length prefix. This destroys frame, so
    // it has to stay last.
    frame.resize(25);
    EXPECT_EQ(open_rtc_signal(secret, kCaller, frame).error().message(),
              "unsupported or truncated call frame");
}

TEST(RtcSignals, PlaintextFramingTable) {
    auto secret = fresh_secret();
    std::uint64_t sequence = 1;
    struct Case {
        std::vector<std::uint8_t> plain;
        std::string error;  // "" = opens; "*" = the JSON reader's own text
        std::string json;   // the value written back, when it opens
    };
    const std::string corrupt = "Повреждённый WebRTC signal";
    // The first two bytes of each row are L in little-endian order: {3, 0} claims three bytes
    // where two follow and is corrupt, while {1, 0, '7', 0} reads one byte and skips the zero.
    // Each row has an even length, as a sealed signal does.
    const Case cases[] = {
        {{0, 0}, "*", ""},                       // L = 0: empty JSON input
        {{3, 0, '{', '}'}, corrupt, ""},         // L beyond the plaintext
        {{0xff, 0xff, 'a', 'b'}, corrupt, ""},   // L far beyond it
        {{2, 0, '{', '}'}, "", "{}"},            // exact
        {{1, 0, '7', 0}, "", "7"},               // any JSON type, padding ignored
        {{2, 0, '[', ']', 'x', 'y'}, "", "[]"},  // bytes after L ignored
        {{2, 0, '{', 'x'}, "*", ""},             // not JSON
        {{2, 0, 0xc3, 0x28}, "*", ""},           // not UTF-8
    };
    for (const auto& c : cases) {
        // The rows go straight to the frame layer, because seal_rtc_signal builds its own prefix
        // and could not produce the broken ones. The sequence rises with each row since a number
        // may not be used twice for one call and sender.
        auto frame = *encrypt_call_frame(secret, kCallee, sequence++, c.plain);
        auto opened = open_rtc_signal(secret, kCallee, frame);
        const std::string label = to_hex(c.plain);
        if (c.error.empty()) {
            ASSERT_TRUE(opened.ok()) << label << ": " << opened.error().message();
            // The parsed trees are compared through their descriptions, so the check covers the
            // value that was read and not just that opening succeeded.
            EXPECT_EQ(json::describe_json(*opened),
                      json::describe_json(*json::parse_json_tree(c.json)))
                << label;
            continue;
        }
        ASSERT_FALSE(opened.ok()) << label;
        EXPECT_EQ(opened.error().chain().size(), 1u) << label;
        if (c.error == "*") {
            // The wording of the JSON reader is left open. What matters is that its own message
            // comes through and is not replaced by the text for a bad length.
            EXPECT_NE(opened.error().message(), corrupt) << label;
            EXPECT_FALSE(opened.error().message().empty()) << label;
        } else {
            EXPECT_EQ(opened.error().message(), c.error) << label;
        }
    }
}

TEST(RtcSignals, CountersNeverReuseANumberUnderOneCall) {
    auto secret = fresh_secret();
    // Concurrent senders of one session get distinct numbers.
    RtcSignalCounter shared;
    // The vector gets its full size before the threads start, so the references they hold stay
    // valid. Each thread fills its own list, and the counter is the one object they share.
    std::vector<std::vector<std::uint64_t>> taken(4);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&shared, &mine] {
            for (int i = 0; i < 1000; ++i) mine.push_back(shared.next());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
    // Four threads take 1000 numbers each. A set of 4000 entries running from 1 to 4000 leaves no
    // room for a duplicate or a gap.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 4000u);

    // A second session of the same call starts above what the first one sealed.
    EXPECT_EQ(RtcSignalCounter::start_for(secret.call_id), 0u);
    RtcSignalCounter first_session(RtcSignalCounter::start_for(secret.call_id));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(seal_rtc_signal(secret, kCaller, first_session, offer_signal("x")).ok());
    }
    // The first session sealed 1, 2 and 3, so start_for now gives 3 and this session begins with
    // 4. start_for must be asked after the earlier session has sealed its frames; an earlier
    // answer would lead to numbers already in use.
    RtcSignalCounter second_session(RtcSignalCounter::start_for(secret.call_id));
    auto frame = seal_rtc_signal(secret, kCaller, second_session, offer_signal("y"));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(decrypt_call_frame(secret, kCaller, *frame)->sequence, 4u);

    // A counter that ignores the history is stopped by the frame layer, not reused.
    RtcSignalCounter restarted;
    // This counter begins at 0 again and offers 1, which the caller has already used in this call.
    // A repeated number would repeat the nonce under the same key.
    auto reused = seal_rtc_signal(secret, kCaller, restarted, offer_signal("z"));
    ASSERT_FALSE(reused.ok());
    EXPECT_NE(reused.error().message().find("already used"), std::string::npos);

    // The other device of the call has nonces of its own: its first frame is not refused,
    // and the caller's history still is.
    RtcSignalCounter other_device;
    EXPECT_TRUE(seal_rtc_signal(secret, kCallee, other_device, offer_signal("w")).ok());
    // Starting from 3 it offers 4, the number second_session sealed. The refusal shows that the
    // callee's frame did not replace the caller's history.
    RtcSignalCounter caller_again(3);
    EXPECT_FALSE(seal_rtc_signal(secret, kCaller, caller_again, offer_signal("v")).ok());
}

TEST(RtcSignals, InteroperatesWithAnIndependentImplementation) {
    // The name is appended to tests/crypto/, so this resolves to tests/peers/call_signal_peer.py.
    PythonPeer peer("../peers/call_signal_peer.py");
    auto secret = fresh_secret();
    RtcSignalCounter counter;

    // Ours -> theirs: sorted keys, non-ASCII and escapes, odd and even lengths.
    auto signal = json::Value::object();
    signal.set("kind", "ice_candidate");
    signal.set("sdp_mline_index", std::uint64_t{0});
    signal.set("sdp_mid", nullptr);
    signal.set("candidate", "candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host");
    auto hangup = json::Value::object();
    hangup.set("reason", "Звонок завершён");
    hangup.set("kind", "hangup");
    auto tricky = json::Value::object();
    // Quotes, a backslash, a slash and line breaks are the places where two JSON writers could
    // differ in their escapes.
    tricky.set("sdp", "v=0\r\no=- \"q\" \\ /\n");
    tricky.set("kind", "answer");
    for (const auto* value : {&signal, &hangup, &tricky}) {
        auto frame = *seal_rtc_signal(secret, kCaller, counter, *value);
        auto reply = peer.call(R"({"cmd":"open","secret":)" + secret_json(secret) +
                               R"(,"sender":")" + kCaller.to_string() + R"(","frame":")" +
                               encode_base64_padded(frame) + R"("})");
        ASSERT_EQ(text_member(reply, "error"), "");
        // The peer returns the text it decrypted, and it is compared byte for byte, so key order
        // and escaping have to match as well as the values.
        EXPECT_EQ(text_member(reply, "text"), value->write());
        EXPECT_EQ(number_member(reply, "sequence"), counter.last());
    }

    // Theirs -> ours, through the whole receiving path.
    RtcSignalInbox inbox(secret, kCallee, kCaller);
    // The first number is 7, not 1: the inbox accepts a gap at the start and asks only that
    // numbers rise. The same inbox takes both frames, so 8 is accepted because it is above 7.
    for (std::uint64_t sequence : {7u, 8u}) {
        auto reply =
            peer.call(R"({"cmd":"seal","secret":)" + secret_json(secret) + R"(,"sender":")" +
                      kCaller.to_string() + R"(","sequence":)" + std::to_string(sequence) +
                      R"(,"signal":{"sdp":"v=0 ✓","kind":"offer","extra":[1,-2,3.5,null,true]}})");
        const std::string ciphertext = text_member(reply, "frame");
        ASSERT_FALSE(ciphertext.empty());
        auto outcome = inbox.receive(envelope_text(secret, kCaller, kCallee, ciphertext));
        ASSERT_EQ(outcome.kind, Kind::signal) << outcome.error;
        EXPECT_EQ(outcome.sequence, sequence);
        // The request names "sdp" first and "extra" last, yet the keys arrive sorted, which makes
        // items[2] the SDP text.
        EXPECT_EQ(outcome.signal.keys, (std::vector<std::string>{"extra", "kind", "sdp"}));
        EXPECT_EQ(outcome.signal.items[2].text, "v=0 ✓");
    }
}

TEST(RtcSignals, InboxDropsOtherCallsAndReplaysAndFailsOnBrokenFrames) {
    auto secret = fresh_secret();
    auto other = fresh_secret();
    RtcSignalCounter counter;
    RtcSignalInbox inbox(secret, kCallee, kCaller);
    // 26 bytes of JSON make a 52-byte frame, whose base64 form ends in padding.
    const auto frame = *seal_rtc_signal(secret, kCaller, counter, offer_signal("s"));
    const std::string good = encode_base64_padded(frame);
    std::string unpadded = good;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // 52 bytes are 17 groups of three and one byte over, so the base64 text ends in two padding
    // signs. Without this check, a frame length divisible by three would make the unpadded cases
    // below test nothing.
    ASSERT_NE(unpadded, good);

    // Envelopes that fail a check are dropped, even when their ciphertext is broken.
    CallSecret other_conversation = secret;
    // The call id and key stay the same, so only the conversation check can reject this envelope.
    other_conversation.conversation_id = kStranger;
    // Rows with a broken ciphertext show that the envelope checks run before decoding, as the
    // outcome would otherwise be failed. The two replace calls edit a good envelope: 14 is the
    // length of "ciphertext":" with its quotes and colon, so the member turns into the number 7
    // and the old text moves to "x"; 36 is the length of a UUID in text form.
    const std::string ignored[] = {
        envelope_text(secret, kCaller, kCallee, "%%%", "WebRTC"),
        envelope_text(secret, kCaller, kCallee, good, "WebRTC"),
        envelope_text(secret, kCaller, kCallee, good, "webrtc ", 1),
        envelope_text(secret, kCaller, kCallee, good, "webrtc", 2),
        envelope_text(secret, kCaller, kCallee, "%%%", "webrtc", 0),
        envelope_text(other, kCaller, kCallee, good),
        envelope_text(other_conversation, kCaller, kCallee, good),
        envelope_text(secret, kStranger, kCallee, unpadded),
        envelope_text(secret, kCaller, kStranger, good),
        envelope_text(secret, kCallee, kCaller, good),
        envelope_text(secret, kCaller, kCallee, good, "webrtc", 256),
        "not json",
        "",
        R"({"type":"webrtc"})",
        // The payload variant is "opaque" alone and "ciphertext" must be a string.
        R"({"type":"webrtc","version":1,"call_id":")" + secret.call_id.to_string() +
            R"(","conversation_id":")" + secret.conversation_id.to_string() +
            R"(","sender_device_id":")" + kCaller.to_string() + R"(","target_device_id":")" +
            kCallee.to_string() + R"(","payload":{"kind":"sealed","ciphertext":")" + good +
            R"("}})",
        envelope_text(secret, kCaller, kCallee, good)
            .replace(envelope_text(secret, kCaller, kCallee, good).find(R"("ciphertext":")"), 14,
                     R"("ciphertext":7,"x":")"),
        envelope_text(secret, kCaller, kCallee, good)
            .replace(envelope_text(secret, kCaller, kCallee, good).find(secret.call_id.to_string()),
                     36, "CALL"),
    };
    for (const auto& text : ignored) {
        auto outcome = inbox.receive(text);
        EXPECT_EQ(outcome.kind, Kind::ignored) << text;
    }
    // Several dropped envelopes carried the good frame with number 1. None of them may use that
    // number up, or the real delivery below would be taken for a replay.
    EXPECT_FALSE(inbox.last_accepted().has_value());

    // Members of other names beside the known ones are ignored, in the payload as well.
    std::string extra = envelope_text(secret, kCaller, kCallee, good);
    // Each position is looked up in the current text just before its insertion. Offset 1 is right
    // behind the opening brace of the envelope.
    extra.insert(extra.find(R"("ciphertext")"), R"("note":{"a":[1]},)");
    extra.insert(1, R"("relay":"x",)");
    auto accepted = inbox.receive(extra);
    ASSERT_EQ(accepted.kind, Kind::signal) << accepted.error;
    EXPECT_EQ(accepted.sequence, 1u);

    // The same frame again, as a replaying server would send it: dropped.
    EXPECT_EQ(inbox.receive(envelope_text(secret, kCaller, kCallee, good)).kind, Kind::ignored);
    // These frames carry 2 and 3. The third is delivered first, which raises the last accepted
    // number to 3, so the second is dropped although it was not seen before: signals that overtake
    // each other are not put back in order.
    const auto second = *seal_rtc_signal(secret, kCaller, counter, offer_signal("s2"));
    const auto third = *seal_rtc_signal(secret, kCaller, counter, offer_signal("s3"));
    EXPECT_EQ(
        inbox.receive(envelope_text(secret, kCaller, kCallee, encode_base64_padded(third))).kind,
        Kind::signal);
    // Older than the newest accepted: dropped as well.
    EXPECT_EQ(
        inbox.receive(envelope_text(secret, kCaller, kCallee, encode_base64_padded(second))).kind,
        Kind::ignored);
    EXPECT_EQ(inbox.last_accepted(), 3u);

    // For this call but broken: the call session is told.
    struct Failing {
        std::string ciphertext;
        std::string error;
    };
    auto tampered = third;
    // The last byte is changed in a copy of a frame that was already accepted. The outcome is
    // failed and not ignored, so authentication comes before the replay rule.
    tampered.back() ^= 0x80;
    // The first two rows stop at strict base64 decoding, where missing padding counts as damage.
    // "AAAA" is valid base64 for three bytes, so it gets as far as the frame reader and is too
    // short there.
    const Failing failing[] = {
        {unpadded, "Повреждённый WebRTC signal"},
        {"%%%%", "Повреждённый WebRTC signal"},
        {encode_base64_padded(tampered), "authenticate call frame"},
        {"AAAA", "unsupported or truncated call frame"},
    };
    for (const auto& f : failing) {
        auto outcome = inbox.receive(envelope_text(secret, kCaller, kCallee, f.ciphertext));
        EXPECT_EQ(outcome.kind, Kind::failed) << f.ciphertext;
        EXPECT_EQ(outcome.error, f.error) << f.ciphertext;
    }
}

TEST(RtcSignals, RequestTextReadsBackAsTheEnvelopeTheRelayMakes) {
    auto secret = fresh_secret();
    RtcSignalCounter counter;
    // The request names the target but not the sender, so it is not yet an envelope the inbox
    // would take.
    auto text = seal_rtc_signal_request(secret, kCaller, kCallee, counter, offer_signal("sdp"));
    ASSERT_TRUE(text.ok());
    auto request = json::read<records::RtcSignalRequest>(*text);
    ASSERT_TRUE(request.ok()) << request.error().message();
    // rfind with position 0 tests for a prefix, which fixes the order of the first members as well
    // as their values.
    EXPECT_EQ(text->rfind(R"({"type":"webrtc","version":1,"call_id":")", 0), 0u);
    EXPECT_EQ(request->target_device_id, kCallee);
    EXPECT_EQ(request->call_id, secret.call_id);
    EXPECT_EQ(request->conversation_id, secret.conversation_id);
    // What the relay adds: the sender, taken from the sender's token.
    std::string envelope = *text;
    // The sender goes in before the target, the same place envelope_text puts it. The rest of the
    // text is passed on unchanged, so the inbox reads exactly what the request writer produced.
    envelope.insert(envelope.find(R"("target_device_id")"),
                    R"("sender_device_id":")" + kCaller.to_string() + R"(",)");
    RtcSignalInbox inbox(secret, kCallee, kCaller);
    auto outcome = inbox.receive(envelope);
    ASSERT_EQ(outcome.kind, Kind::signal) << outcome.error;
    EXPECT_EQ(outcome.signal.items[1].text, "sdp");
}

}  // namespace
}  // namespace quorvel::crypto
