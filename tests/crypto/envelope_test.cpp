// Trusted-device envelopes between two of our own devices: session creation and
// reuse, message types, replays, forged pre-key messages, and a tamper table over
// every envelope field.

#include <gtest/gtest.h>

#include "codec.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/identity.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;

// Checks how envelopes are sealed by one identity and opened by another, entirely in memory.
// Sealing reads the recipient's public bundle and updates the sender's sessions; opening checks
// the envelope against the expected sender and updates the recipient's sessions. The tests
// therefore depend on the order of these calls, and they follow the ratchet through session counts
// and message types. Exact error texts show which stage refused an input: decoding, identity
// binding, session creation, decryption or content binding. The last two tests need no session and
// cover the text forms of bound content and sender bundles.
const Uuid kAlice = uuid("a11ce000-0000-4000-8000-000000000001");
const Uuid kBob = uuid("b0b00000-0000-4000-8000-000000000002");
const Uuid kCarol = uuid("ca201000-0000-4000-8000-000000000003");
const Uuid kConversation = uuid("c0000000-0000-4000-8000-00000000000c");
const Uuid kEvent = uuid("e0000000-0000-4000-8000-00000000000e");

E2eeIdentity make_identity(const Uuid& id) {
    auto created = create_device_identity(id);
    EXPECT_TRUE(created.ok());
    return std::move(*created);
}

// Builds the public half that a peer would receive, from the keys parsed out of the full identity.
// Both directions use it: seal() passes the recipient's bundle, open() the sender's.
trust::DeliveryKeyBundle delivery_bundle(const E2eeIdentity& identity) {
    auto keys = parse_local_identity_keys(identity);
    trust::DeliveryKeyBundle bundle;
    bundle.device_id = identity.device_id;
    bundle.signing_key = keys->ed25519;
    bundle.identity_key = keys->curve25519;
    bundle.fallback_key = keys->fallback_key;
    return bundle;
}

// Looks the peer up with find, so a peer without an entry counts as 0 and the lookup adds nothing.
// Tests can then still check that the whole session map is empty.
std::size_t session_count(const E2eeIdentity& identity, const Uuid& peer) {
    auto it = identity.sessions.find(peer);
    return it == identity.sessions.end() ? 0 : it->second.size();
}

class EnvelopeTest : public ::testing::Test {
  protected:
    // Seals for the fixed conversation and the kind "text". The sender is passed by mutable
    // reference because sealing creates or advances its session, so two calls with the same text
    // are not interchangeable.
    std::string seal(E2eeIdentity& from, const E2eeIdentity& to, std::string_view text,
                     const Uuid& event = kEvent) {
        auto sealed = seal_trusted_device_content(from, delivery_bundle(to), kConversation, event,
                                                  "text", bytes_of(text));
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and the caller gets an empty string.
        EXPECT_TRUE(sealed.ok()) << sealed.error().full();
        return sealed.ok() ? *sealed : std::string();
    }
    // The keys expected of the sender come from the identity given as "from", not from the
    // envelope. An altered envelope must match that identity to get past the binding check.
    Result<BoundContent> open(E2eeIdentity& at, const E2eeIdentity& from, std::string_view env,
                              const Uuid& event = kEvent) {
        return open_trusted_device_envelope(at, delivery_bundle(from), env, kConversation, event);
    }
    // Reads the Olm type without decrypting: 0 is a pre-key message, which can set up a session at
    // the receiver, and 1 is a normal message, which needs an existing one.
    static std::uint64_t type_of(std::string_view env) {
        auto parsed = read_olm_envelope(env);
        EXPECT_TRUE(parsed.ok());
        return parsed->olm_message.type;
    }

    // The test framework builds a new fixture for each test, so the three identities start without
    // sessions every time.
    E2eeIdentity alice_ = make_identity(kAlice);
    E2eeIdentity bob_ = make_identity(kBob);
    E2eeIdentity carol_ = make_identity(kCarol);
};

TEST_F(EnvelopeTest, SessionsAreCreatedOnceAndMessageTypesFollowTheRatchet) {
    const auto first = seal(alice_, bob_, "hello");
    EXPECT_EQ(session_count(alice_, kBob), 1u);
    EXPECT_EQ(type_of(first), 0u);
    // Sealed before anything has come back from Bob, so Alice reuses her session but must still
    // send the pre-key form.
    const auto second = seal(alice_, bob_, "again");
    EXPECT_EQ(session_count(alice_, kBob), 1u);
    EXPECT_EQ(type_of(second), 0u);

    auto opened = open(bob_, alice_, first);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->body, bytes_of("hello"));
    EXPECT_EQ(opened->content_kind, "text");
    EXPECT_EQ(opened->sender_device_id, kAlice);
    EXPECT_EQ(opened->recipient_device_id, kBob);
    ASSERT_TRUE(open(bob_, alice_, second).ok());
    // The second pre-key message was opened by the session that the first one created; a count of
    // 2 would mean that it had set up another.
    EXPECT_EQ(session_count(bob_, kAlice), 1u);

    // Bob answers on the inbound session: it has received, so it sends normal messages.
    const auto reply = seal(bob_, alice_, "hi");
    EXPECT_EQ(type_of(reply), 1u);
    EXPECT_EQ(session_count(bob_, kAlice), 1u);
    ASSERT_TRUE(open(alice_, bob_, reply).ok());
    // Opening Bob's reply is what moves Alice from type 0 to type 1, so this check has to come
    // after it.
    EXPECT_EQ(type_of(seal(alice_, bob_, "now normal")), 1u);
}

TEST_F(EnvelopeTest, RefusesItselfAndEmptyBodiesAsTargets) {
    auto self = seal_trusted_device_content(alice_, delivery_bundle(alice_), kConversation, kEvent,
                                            "text", bytes_of("x"));
    EXPECT_EQ(self.error().message(), "invalid trusted-device encryption target");
    auto empty = seal_trusted_device_content(alice_, delivery_bundle(bob_), kConversation, kEvent,
                                             "text", {});
    EXPECT_EQ(empty.error().message(), "invalid trusted-device encryption target");
    // Both refusals must come before a session is created, otherwise a rejected call would leave
    // an entry behind.
    EXPECT_TRUE(alice_.sessions.empty());
}

TEST_F(EnvelopeTest, ReplayedPreKeyMessageCreatesNoSession) {
    const auto env = seal(alice_, bob_, "once");
    ASSERT_TRUE(open(bob_, alice_, env).ok());
    // Same bytes, same recipient: the session from the first opening is recognised, and the replay
    // gets an error of its own instead of a general decryption failure.
    auto replay = open(bob_, alice_, env);
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.error().message(), "Olm pre-key message replays an existing session");
    EXPECT_EQ(session_count(bob_, kAlice), 1u);
}

TEST_F(EnvelopeTest, ReplayedNormalMessageIsRefused) {
    ASSERT_TRUE(open(bob_, alice_, seal(alice_, bob_, "a")).ok());
    const auto reply = seal(bob_, alice_, "b");
    ASSERT_TRUE(open(alice_, bob_, reply).ok());
    // The first opening used up this message's key, so the session that decrypted it once cannot
    // do so again.
    auto again = open(alice_, bob_, reply);
    EXPECT_EQ(again.error().message(), "no Olm session can decrypt the normal message");
}

TEST_F(EnvelopeTest, NormalMessageFromAStrangerCreatesNothing) {
    ASSERT_TRUE(open(bob_, alice_, seal(alice_, bob_, "a")).ok());
    const auto normal = seal(bob_, alice_, "b");
    ASSERT_EQ(type_of(normal), 1u);
    // Carol never spoke with Bob; the normal message is not for her anyway, so
    // address a copy at her to reach the decryption step.
    auto env = *read_olm_envelope(normal);
    // Both the device id and the key have to name Carol. With either left at Alice's value the
    // identity binding would refuse the envelope, and the missing session would never be tested.
    env.recipient_device_id = kCarol;
    env.recipient_curve25519 = carol_.public_bundle.curve25519;
    auto opened = open(carol_, bob_, encode_olm_envelope(env));
    EXPECT_EQ(opened.error().message(), "no Olm session can decrypt the normal message");
    EXPECT_TRUE(carol_.sessions.empty());
}

TEST_F(EnvelopeTest, NewPreKeySessionIsAppendedBesideTheOldOne) {
    ASSERT_TRUE(open(bob_, alice_, seal(alice_, bob_, "first")).ok());
    // Alice lost her sessions (say, an older snapshot): she opens a fresh one.
    alice_.sessions.clear();
    const auto fresh = seal(alice_, bob_, "second");
    auto opened = open(bob_, alice_, fresh);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->body, bytes_of("second"));
    // The old session stays beside the new one, so messages still under way on it are not lost.
    // Were Bob to answer on the old one, Alice could not read the reply, since she cleared hers.
    EXPECT_EQ(session_count(bob_, kAlice), 2u);
    // Bob now answers on the newest session, which Alice holds.
    ASSERT_TRUE(open(alice_, bob_, seal(bob_, alice_, "reply")).ok());
}

TEST_F(EnvelopeTest, ForgedPreKeyMessageLeavesNoSessionBehind) {
    // Mallory knows Alice's public keys and Bob's but not Alice's private key: her
    // pre-key message claims Alice's identity key but cannot authenticate.
    E2eeIdentity mallory = make_identity(kAlice);
    const auto forged = seal(mallory, bob_, "trust me");
    auto env = *read_olm_envelope(forged);
    // Only the envelope field is replaced, so that it agrees with the bundle open() takes from
    // Alice. The Olm body is still the one made with Mallory's own keys, and the failure moves
    // from the binding check to session creation.
    env.sender_curve25519 = alice_.public_bundle.curve25519;
    auto opened = open(bob_, alice_, encode_olm_envelope(env));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "create inbound Olm session");
    EXPECT_EQ(session_count(bob_, kAlice), 0u);
}

// The event id is checked after decryption, so the ratchet has already moved by then. The session
// is kept although the content is refused: the count is 1, not 0.
TEST_F(EnvelopeTest, ContentBindingFailureKeepsTheAdvancedSession) {
    const auto env = seal(alice_, bob_, "for another event");
    auto opened = open(bob_, alice_, env, uuid("e0000000-0000-4000-8000-0000000000ff"));
    EXPECT_EQ(opened.error().message(), "trusted decrypted E2EE content binding mismatch");
    EXPECT_EQ(session_count(bob_, kAlice), 1u);
}

// Each row pairs an altered envelope with the error expected for it. Rows with two defects fix the
// order of the stages: decoding, including the shape of the Olm body, then identity binding, then
// decryption.
TEST_F(EnvelopeTest, TamperTable) {
    const std::string good = seal(alice_, bob_, "payload");
    const OlmEnvelope base = *read_olm_envelope(good);
    const std::string kDecode = "decode trusted-device Olm envelope";
    const std::string kBinding = "trusted-device Olm envelope identity binding mismatch";
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Mutates a copy of the base envelope, so a row carries just its own change and nothing from
    // the rows before it.
    auto with = [&](auto mutate) {
        OlmEnvelope e = base;
        mutate(e);
        return encode_olm_envelope(e);
    };
    auto flipped = base.olm_message.body;
    // The flip leaves the outer message readable, so it passes decoding and is noticed only when
    // the session is created.
    flipped[flipped.size() - 20] ^= 0x01;  // inside the inner ciphertext / MAC
    const std::string body_text = encode_base64_unpadded(base.olm_message.body);
    // Swaps the body inside the finished text, for encodings that the struct cannot hold because
    // it stores decoded bytes. If the body text were not found, replace would throw, so a row
    // cannot silently test the unaltered envelope.
    auto with_body_text = [&](const std::string& text) {
        std::string out = good;
        out.replace(out.find(body_text), body_text.size(), text);
        return out;
    };
    std::vector<Case> cases = {
        {"not json", "{", kDecode},
        {"empty", "", kDecode},
        {"array too short", "[1]", kDecode},
        {"version 2", with([](OlmEnvelope& e) { e.version = 2; }), kBinding},
        {"other sender", with([](OlmEnvelope& e) { e.sender_device_id = kCarol; }), kBinding},
        {"other recipient", with([](OlmEnvelope& e) { e.recipient_device_id = kCarol; }), kBinding},
        {"padded sender key", with([](OlmEnvelope& e) { e.sender_curve25519 += "="; }), kBinding},
        {"other sender key",
         with([&](OlmEnvelope& e) { e.sender_curve25519 = carol_.public_bundle.curve25519; }),
         kBinding},
        {"other recipient key",
         with([&](OlmEnvelope& e) { e.recipient_curve25519 = carol_.public_bundle.curve25519; }),
         kBinding},
        {"type 2", with([](OlmEnvelope& e) { e.olm_message.type = 2; }), kDecode},
        {"type 1 for a pre-key body", with([](OlmEnvelope& e) { e.olm_message.type = 1; }),
         kDecode},
        {"body not base64", with_body_text("!!!!"), kDecode},
        {"body url-safe", with_body_text("-_" + body_text.substr(2)), kDecode},
        {"body truncated",
         with([](OlmEnvelope& e) { e.olm_message.body.resize(e.olm_message.body.size() / 3); }),
         kDecode},
        {"body empty", with([](OlmEnvelope& e) { e.olm_message.body.clear(); }), kDecode},
        {"body flipped", with([&](OlmEnvelope& e) { e.olm_message.body = flipped; }),
         "create inbound Olm session"},
        // A body that is not an Olm message fails the decoding, before any binding check.
        {"body truncated, other recipient", with([](OlmEnvelope& e) {
             e.recipient_device_id = kCarol;
             e.olm_message.body.resize(e.olm_message.body.size() / 3);
         }),
         kDecode},
        {"body empty, version 2", with([](OlmEnvelope& e) {
             e.version = 2;
             e.olm_message.body.clear();
         }),
         kDecode},
        {"type 1 for a pre-key body, other sender key", with([&](OlmEnvelope& e) {
             e.olm_message.type = 1;
             e.sender_curve25519 = carol_.public_bundle.curve25519;
         }),
         kDecode},
        {"body not base64, padded sender key",
         [&] {
             // This row needs a changed field and a changed body text, so it encodes its own
             // envelope and replaces the body there; with_body_text would start again from the
             // good one.
             OlmEnvelope e = base;
             e.sender_curve25519 += "=";
             std::string out = encode_olm_envelope(e);
             out.replace(out.find(body_text), body_text.size(), "!!!!");
             return out;
         }(),
         kDecode},
        // A well-formed body whose binding fails is a binding failure, not a decryption one.
        {"body flipped, other sender", with([&](OlmEnvelope& e) {
             // The flipped body alone gives the session creation error, so the binding error here
             // shows that the sender is checked first.
             e.sender_device_id = kCarol;
             e.olm_message.body = flipped;
         }),
         kBinding},
    };
    // With a length divisible by 4 the last symbol is all data, and "/" would merely be different
    // valid content. Otherwise bits are left over: 2 bytes are 16 bits in 3 symbols of 6, which
    // leaves 2 that must be zero.
    if (body_text.size() % 4 != 0) {
        // The last symbol carries unused bits; "/" sets them.
        cases.push_back({"body with non-zero trailing bits",
                         with_body_text(body_text.substr(0, body_text.size() - 1) + "/"), kDecode});
    }
    for (const auto& c : cases) {
        // Bob is moved out and back rather than recreated, so anything a failed opening left in
        // him would show in the session count below and carry over to the next rows.
        E2eeIdentity fresh_bob = std::move(bob_);
        auto opened = open(fresh_bob, alice_, c.text);
        bob_ = std::move(fresh_bob);
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error().message(), c.error) << c.name << ": " << opened.error().full();
        EXPECT_EQ(session_count(bob_, kAlice), 0u) << c.name;
    }
    // The untouched envelope still opens afterwards, and padded bodies are accepted.
    auto padded = with_body_text(body_text + std::string((4 - body_text.size() % 4) % 4, '='));
    ASSERT_NE(padded, good);
    auto opened = open(bob_, alice_, padded);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->body, bytes_of("payload"));
}

TEST_F(EnvelopeTest, WrongRecipientCannotOpen) {
    const auto env = seal(alice_, bob_, "for bob");
    // The envelope names Bob's id and key, so it stops at the identity binding, before Carol's
    // sessions are consulted.
    auto opened = open(carol_, alice_, env);
    EXPECT_EQ(opened.error().message(), "trusted-device Olm envelope identity binding mismatch");
    EXPECT_TRUE(carol_.sessions.empty());
}

TEST(BoundContentRecord, RoundTripsAndReadsTheArrayForm) {
    // The body holds both ends of the byte range, 0 and 255, and is written as an array of
    // numbers, not as base64.
    BoundContent c{1, kConversation, kAlice, kBob, kEvent, "call_offer", {0, 1, 255}};
    const std::string text = encode_bound_content(c);
    EXPECT_EQ(text,
              "{\"version\":1,\"conversation_id\":\"c0000000-0000-4000-8000-00000000000c\","
              "\"sender_device_id\":\"a11ce000-0000-4000-8000-000000000001\","
              "\"recipient_device_id\":\"b0b00000-0000-4000-8000-000000000002\","
              "\"client_event_id\":\"e0000000-0000-4000-8000-00000000000e\","
              "\"content_kind\":\"call_offer\",\"body\":[0,1,255]}");
    EXPECT_EQ(*read_bound_content(text), c);
    // The array form has no names, so its values must stand in the same order as the fields in the
    // object form.
    auto array = read_bound_content(
        "[1,\"c0000000-0000-4000-8000-00000000000c\",\"a11ce000-0000-4000-8000-000000000001\","
        "\"b0b00000-0000-4000-8000-000000000002\",\"e0000000-0000-4000-8000-00000000000e\","
        "\"call_offer\",[0,1,255]]");
    ASSERT_TRUE(array.ok()) << array.error().full();
    EXPECT_EQ(*array, c);
    // Column 42 is the closing bracket: 3 characters for "[1,", 38 for the quoted UUID, then "]".
    // The missing elements are noticed there, with 2 of 7 read.
    EXPECT_EQ(read_bound_content("[1,\"c0000000-0000-4000-8000-00000000000c\"]").error().message(),
              "invalid length 2, expected struct BoundContent with 7 elements at line 1 column 42");
    // The leading 1 is accepted as the version, so the error points to the second element, the 2
    // at column 4.
    EXPECT_EQ(read_bound_content("[1,2,3,4,5,6,7]").error().message(),
              "invalid type: integer `2`, expected a formatted UUID string at line 1 column 4");
    // The other fields are valid, which leaves 256, one above the largest byte, as the reason for
    // the refusal.
    EXPECT_FALSE(read_bound_content(
                     "{\"version\":1,\"conversation_id\":\"c0000000-0000-4000-8000-00000000000c\","
                     "\"sender_device_id\":\"a11ce000-0000-4000-8000-000000000001\","
                     "\"recipient_device_id\":\"b0b00000-0000-4000-8000-000000000002\","
                     "\"client_event_id\":\"e0000000-0000-4000-8000-00000000000e\","
                     "\"content_kind\":\"x\",\"body\":[0,256]}")
                     .ok());
    EXPECT_EQ(read_olm_envelope("7").error().message(),
              "invalid type: integer `7`, expected struct OlmEnvelope at line 1 column 1");
}

TEST(SenderBundles, DecodeStrictlyAndBindTheDeviceId) {
    trust::DeliveryKeyBundle bundle;
    bundle.device_id = kAlice;
    // The three keys get different fill values, so a mix-up between them in encoding or decoding
    // would break the equality check below.
    bundle.signing_key.fill(1);
    bundle.identity_key.fill(2);
    bundle.fallback_key.fill(3);
    const auto raw = trust::encode_delivery_key_bundle(bundle);
    const std::string text = encode_base64url(raw);

    auto decoded = decode_sender_delivery_bundle(records::DeliveryDevice{kAlice, text});
    ASSERT_TRUE(decoded.ok()) << decoded.error().full();
    EXPECT_EQ(*decoded, bundle);
    // The text is the valid one that was just decoded. It names Alice inside, so asking for Bob
    // fails on the binding and not on the decoding.
    EXPECT_EQ(decode_sender_delivery_bundle(kBob, text).error().message(),
              "sender delivery bundle binding mismatch");
    // 114 bytes need no padding; any "=" makes the text invalid.
    for (const std::string& padded : {text + "=", text + "=="}) {
        EXPECT_EQ(decode_sender_delivery_bundle(kAlice, padded).error().message(),
                  "decode sender delivery key bundle");
    }
    const std::string standard = encode_base64_unpadded(raw);
    // The two alphabets differ only in two symbols. If neither occurs in this bundle, the standard
    // text is also valid url-safe text and must not be expected to fail.
    if (standard != text) {
        EXPECT_EQ(decode_sender_delivery_bundle(kAlice, standard).error().message(),
                  "decode sender delivery key bundle");
    }
    // 100 symbols are 25 full groups, still valid base64url for 75 bytes, so the refusal comes
    // from the short bundle and not from the text encoding.
    EXPECT_EQ(decode_sender_delivery_bundle(kAlice, text.substr(0, 100)).error().message(),
              "decode sender delivery key bundle");
}

}  // namespace
}  // namespace quorvel::crypto
