// Interoperation with an independent device built on libolm's Python binding and
// PyNaCl (tests/crypto/olm_peer.py): envelopes both ways, pre-key then normal
// messages, several sessions, replays, our pickles read by libolm itself, and our
// attachments, voice notes and call frames opened by the other implementation.

#include <gtest/gtest.h>

#include "codec.hpp"
#include "json_text.hpp"
#include "python_peer.hpp"
#include "quorvel/crypto/attachment.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;

// kOurs is the C++ device. kPeer and kPeer2 are two devices living in the same Python process,
// told apart by the id sent with each command.
const Uuid kOurs = uuid("0c0c0c0c-0000-4000-8000-000000000001");
const Uuid kPeer = uuid("9e9e9e9e-0000-4000-8000-000000000002");
const Uuid kPeer2 = uuid("9e9e9e9e-0000-4000-8000-000000000003");
const Uuid kConversation = uuid("c0000000-0000-4000-8000-00000000000c");

// Builds a compact JSON object from (name, already-encoded value) pairs.
std::string object(std::initializer_list<std::pair<std::string, std::string>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        detail::append_json_key(out, name);
        // The value is pasted in as it stands, so callers wrap text in str() and pass numbers and
        // nested objects bare. A raw string here would make the command invalid JSON.
        out += value;
    }
    return out + "}";
}
// Gives text as a quoted and escaped JSON string, ready to be a value for object(). Nested JSON
// passed through it becomes a string that holds JSON, which is how the attachment and voice note
// records are sent.
std::string str(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Each test has its own Python peer and its own C++ identity. Both sides keep session state that
// moves forward with every message, so the order of seal and open calls within a test is part of
// what it checks.
class InteropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ours_ = std::move(*create_device_identity(kOurs));
        peer_bundle_ = new_peer(kPeer);
    }

    // Creates a device in the Python process and returns its public keys in the decoded form that
    // sealing and opening take. The private half stays with the peer.
    trust::DeliveryKeyBundle new_peer(const Uuid& id) {
        auto keys =
            peer_.call(object({{"cmd", str("new_device")}, {"device_id", str(id.to_string())}}));
        trust::DeliveryKeyBundle bundle;
        bundle.device_id = id;
        auto key = [&](const char* name, trust::Key32& out) {
            auto raw = decode_base64_lenient(text_member(keys, name));
            // Key32 has room for exactly 32 bytes, so the decoded length is checked before the
            // copy.
            EXPECT_TRUE(raw.ok() && raw->size() == 32) << name;
            std::copy(raw->begin(), raw->end(), out.begin());
        };
        // The peer names keys by algorithm and the bundle by role: Ed25519 signs, and Curve25519
        // is the identity key for sessions.
        key("ed25519", bundle.signing_key);
        key("curve25519", bundle.identity_key);
        key("fallback_key", bundle.fallback_key);
        return bundle;
    }

    // The fallback key is included because a peer with no session yet needs it to start one with
    // us.
    std::string our_keys_json() {
        return object({{"device_id", str(kOurs.to_string())},
                       {"curve25519", str(ours_.public_bundle.curve25519)},
                       {"fallback_key", str(ours_.public_bundle.fallback_key)}});
    }
    std::string peer_keys_json(const trust::DeliveryKeyBundle& b) {
        return object({{"device_id", str(b.device_id.to_string())},
                       {"curve25519", str(encode_base64_unpadded(b.identity_key))}});
    }

    // The peer seals `body` to us; returns the envelope text and its message type.
    std::pair<std::string, std::uint64_t> peer_seals(const Uuid& peer, const Uuid& event,
                                                     std::string_view body) {
        // The body travels as hex so that any bytes, such as Cyrillic text in UTF-8, pass through
        // the JSON command unchanged.
        auto out = peer_.call(object({{"cmd", str("seal")},
                                      {"device", str(peer.to_string())},
                                      {"recipient", our_keys_json()},
                                      {"conversation_id", str(kConversation.to_string())},
                                      {"client_event_id", str(event.to_string())},
                                      {"content_kind", str("text")},
                                      {"body_hex", str(to_hex(bytes_of(body)))}}));
        EXPECT_EQ(text_member(out, "error"), "");
        // In Olm, type 0 is a pre-key message, which carries what the receiver needs to set up a
        // session, and type 1 is a normal message on a session that both sides hold.
        return {text_member(out, "envelope"), number_member(out, "type")};
    }

    // The peer opens an envelope we sealed; returns its answer.
    boost::json::object peer_opens(const Uuid& peer, const std::string& envelope,
                                   const Uuid& event) {
        // The answer is returned without checking its error member, so each test decides what to
        // expect from it.
        return peer_.call(
            object({{"cmd", str("open")},
                    {"device", str(peer.to_string())},
                    {"sender", object({{"device_id", str(kOurs.to_string())},
                                       {"curve25519", str(ours_.public_bundle.curve25519)}})},
                    {"envelope", str(envelope)},
                    {"conversation_id", str(kConversation.to_string())},
                    {"client_event_id", str(event.to_string())}}));
    }

    std::size_t our_sessions_with(const Uuid& peer) {
        // Looks the peer up with find, since operator[] would add an empty entry and change the
        // identity under test. A peer never heard from counts as zero sessions.
        auto it = ours_.sessions.find(peer);
        return it == ours_.sessions.end() ? 0 : it->second.size();
    }

    PythonPeer peer_;
    E2eeIdentity ours_;
    trust::DeliveryKeyBundle peer_bundle_;
};

TEST_F(InteropTest, PeerSealsPreKeyThenNormalMessagesAndWeOpenThem) {
    const Uuid e1 = Uuid::new_v4(), e2 = Uuid::new_v4(), e3 = Uuid::new_v4();
    auto [first, t1] = peer_seals(kPeer, e1, "привет");
    auto [second, t2] = peer_seals(kPeer, e2, "second");
    EXPECT_EQ(t1, 0u);
    // The second message is also type 0, because an Olm sender keeps sending pre-key messages
    // until it has decrypted something from the other side.
    EXPECT_EQ(t2, 0u);
    auto a = open_trusted_device_envelope(ours_, peer_bundle_, first, kConversation, e1);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->body, bytes_of("привет"));
    auto b = open_trusted_device_envelope(ours_, peer_bundle_, second, kConversation, e2);
    ASSERT_TRUE(b.ok()) << b.error().full();
    // Both pre-key messages belong to one session: the first open creates it, and the second must
    // find it again and not create another.
    EXPECT_EQ(our_sessions_with(kPeer), 1u);

    // Our answer goes out on the inbound session as a normal message.
    auto reply = seal_trusted_device_content(ours_, peer_bundle_, kConversation, e3, "text",
                                             bytes_of("answer"));
    ASSERT_TRUE(reply.ok());
    // Our session came from the peer's message, so it has already received and can send type 1 at
    // once. A type 0 here would mean that a new outbound session was started.
    EXPECT_EQ(read_olm_envelope(*reply)->olm_message.type, 1u);
    auto opened = peer_opens(kPeer, *reply, e3);
    EXPECT_EQ(text_member(opened, "error"), "");
    EXPECT_EQ(text_member(opened, "body_hex"), to_hex(bytes_of("answer")));

    const Uuid e4 = Uuid::new_v4();
    auto [normal, t4] = peer_seals(kPeer, e4, "normal now");
    // The peer has now decrypted our answer, so its session is confirmed and it changes from type
    // 0 to type 1.
    EXPECT_EQ(t4, 1u);
    auto c = open_trusted_device_envelope(ours_, peer_bundle_, normal, kConversation, e4);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->body, bytes_of("normal now"));
}

TEST_F(InteropTest, WeSealAndThePeerOpensBothWays) {
    const Uuid e1 = Uuid::new_v4();
    auto sealed = seal_trusted_device_content(ours_, peer_bundle_, kConversation, e1, "text",
                                              bytes_of("from C++"));
    ASSERT_TRUE(sealed.ok());
    auto opened = peer_opens(kPeer, *sealed, e1);
    EXPECT_EQ(text_member(opened, "error"), "");
    // Here we start the session, and with no reply received yet our first message has to be a
    // pre-key message.
    EXPECT_EQ(number_member(opened, "type"), 0u);
    EXPECT_EQ(text_member(opened, "body_hex"), to_hex(bytes_of("from C++")));
    EXPECT_EQ(text_member(opened, "content_kind"), "text");

    const Uuid e2 = Uuid::new_v4();
    auto [reply, type] = peer_seals(kPeer, e2, "from python");
    // The peer answers on the session it built from our message, so the reply is type 1 and must
    // match our stored outbound session. The count below stays at one.
    EXPECT_EQ(type, 1u);
    auto back = open_trusted_device_envelope(ours_, peer_bundle_, reply, kConversation, e2);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(our_sessions_with(kPeer), 1u);

    const Uuid e3 = Uuid::new_v4();
    auto again = seal_trusted_device_content(ours_, peer_bundle_, kConversation, e3, "text",
                                             bytes_of("normal"));
    // Opening the reply confirmed our session. The same call that produced type 0 for e1 now
    // produces type 1.
    EXPECT_EQ(read_olm_envelope(*again)->olm_message.type, 1u);
    EXPECT_EQ(text_member(peer_opens(kPeer, *again, e3), "body_hex"), to_hex(bytes_of("normal")));
}

TEST_F(InteropTest, SeveralSessionsAndSeveralPeers) {
    auto peer2 = new_peer(kPeer2);
    const Uuid e1 = Uuid::new_v4(), e2 = Uuid::new_v4(), e3 = Uuid::new_v4();
    // Each device's first message creates a session filed under that device's id, so the two peers
    // do not share one.
    ASSERT_TRUE(open_trusted_device_envelope(ours_, peer_bundle_, peer_seals(kPeer, e1, "p1").first,
                                             kConversation, e1)
                    .ok());
    ASSERT_TRUE(open_trusted_device_envelope(ours_, peer2, peer_seals(kPeer2, e2, "p2").first,
                                             kConversation, e2)
                    .ok());
    // The first peer starts over with a new outbound session.
    peer_.call(object({{"cmd", str("forget_sessions")},
                       {"device", str(kPeer.to_string())},
                       {"peer", str(kOurs.to_string())}}));
    auto [fresh, type] = peer_seals(kPeer, e3, "p1 again");
    // Type 0 alone does not prove a new session, as the peer has had no reply so far and would
    // send type 0 on the old one too. The count of two below is the proof.
    EXPECT_EQ(type, 0u);
    auto opened = open_trusted_device_envelope(ours_, peer_bundle_, fresh, kConversation, e3);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(our_sessions_with(kPeer), 2u);
    EXPECT_EQ(our_sessions_with(kPeer2), 1u);

    // We answer on the newest session, which is the one the peer now holds.
    const Uuid e4 = Uuid::new_v4();
    // Two sessions with kPeer are stored, but the peer has forgotten the older one. Sealing on
    // that one would give a message it cannot open, so the choice of session decides this check.
    auto reply = seal_trusted_device_content(ours_, peer_bundle_, kConversation, e4, "text",
                                             bytes_of("on the new one"));
    auto answer = peer_opens(kPeer, *reply, e4);
    EXPECT_EQ(text_member(answer, "error"), "");
    EXPECT_EQ(text_member(answer, "body_hex"), to_hex(bytes_of("on the new one")));

    // And everything survives a snapshot round trip.
    std::array<std::uint8_t, 32> key;
    key.fill(0x42);
    auto snapshot = encode_encrypted_snapshot(ours_, key);
    auto restored = restore_encrypted_snapshot(*snapshot, key);
    ASSERT_TRUE(restored.ok()) << restored.error().full();
    // The live identity is replaced by the restored one, so the open that follows works only with
    // what the snapshot kept.
    ours_ = std::move(*restored);
    const Uuid e5 = Uuid::new_v4();
    // kPeer2 sends on the session it began before the snapshot was taken, so the message continues
    // a conversation that the restored identity has to know.
    auto [after, t5] = peer_seals(kPeer2, e5, "after restore");
    auto back = open_trusted_device_envelope(ours_, peer2, after, kConversation, e5);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->body, bytes_of("after restore"));
}

TEST_F(InteropTest, ReplayedPreKeyMessageCreatesNoSession) {
    const Uuid e1 = Uuid::new_v4();
    auto [env, type] = peer_seals(kPeer, e1, "once");
    ASSERT_EQ(type, 0u);
    ASSERT_TRUE(open_trusted_device_envelope(ours_, peer_bundle_, env, kConversation, e1).ok());
    // The very same envelope is opened again with matching conversation and event ids, so the
    // refusal comes from the replay and not from a mismatch.
    auto replay = open_trusted_device_envelope(ours_, peer_bundle_, env, kConversation, e1);
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.error().message(), "Olm pre-key message replays an existing session");
    // The failed attempt must also leave no trace: still one session, not a second one built from
    // the repeated pre-key message.
    EXPECT_EQ(our_sessions_with(kPeer), 1u);
}

TEST_F(InteropTest, LibolmReadsOurAccountPickleWithTheBinaryKey) {
    std::array<std::uint8_t, 32> key;
    // The bytes run 1, 8, 15 and so on up to 218, all different, and from index 19 (134) they lie
    // outside ASCII. A key that was treated as text or cut short on the way would therefore not
    // match.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The record is parsed without the key, so account_pickle is still encrypted when it is handed
    // to libolm, which has to decrypt it with the same 32 bytes.
    auto snapshot = read_encrypted_snapshot_record(*encode_encrypted_snapshot(ours_, key));
    ASSERT_TRUE(snapshot.ok());
    auto answer = peer_.call(object({{"cmd", str("unpickle_account")},
                                     {"pickle", str(snapshot->account_pickle)},
                                     {"key_hex", str(to_hex({key.begin(), key.end()}))}}));
    ASSERT_EQ(text_member(answer, "error"), "");
    const auto* keys = answer.if_contains("identity_keys");
    // if_contains gives a null pointer when the member is absent, so this fatal check has to come
    // before the pointer is used.
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(text_member(keys->as_object(), "curve25519"), ours_.public_bundle.curve25519);
    EXPECT_EQ(text_member(keys->as_object(), "ed25519"), ours_.public_bundle.ed25519);

    // Flips one bit, turning the first byte from 1 to 0. The pickle is unchanged, so the error
    // that follows depends on the key alone.
    key[0] ^= 1;
    auto wrong = peer_.call(object({{"cmd", str("unpickle_account")},
                                    {"pickle", str(snapshot->account_pickle)},
                                    {"key_hex", str(to_hex({key.begin(), key.end()}))}}));
    EXPECT_EQ(text_member(wrong, "error"), "BAD_ACCOUNT_KEY");
}

// Writes the record by hand with literal member names, so the peer test does not lean on the
// library's own encoder. version and plaintext_size are bare numbers; the rest are strings.
std::string attachment_json(const AttachmentContent& c) {
    return object({{"version", "1"},
                   {"conversation_id", str(c.conversation_id.to_string())},
                   {"client_event_id", str(c.client_event_id.to_string())},
                   {"file_name", str(c.file_name)},
                   {"mime", str(c.mime)},
                   {"plaintext_size", std::to_string(c.plaintext_size)},
                   {"ciphertext_sha256", str(c.ciphertext_sha256)},
                   {"key", str(c.key)},
                   {"nonce", str(c.nonce)}});
}

TEST_F(InteropTest, PeerOpensOurAttachmentsVoiceNotesAndCallFrames) {
    const Uuid event = Uuid::new_v4();
    const auto file = bytes_of("Отчёт за квартал — final");
    // The name has outer spaces and non-Latin letters, and the MIME type has mixed case. The peer
    // is given both from the finished record and not from these arguments, so it works with
    // whatever form sealing left in place.
    auto sealed =
        encrypt_attachment(file, kConversation, event, " Отчёт «Q3».pdf ", "Application/PDF");
    ASSERT_TRUE(sealed.ok());
    // The ciphertext is copied before sealed is moved into the next call, because a moved-from
    // object can no longer be relied on to hold it. The voice note below needs the same order.
    const auto blob = sealed->ciphertext;
    auto content = attachment_content_from_sealed(std::move(*sealed), Uuid::new_v4());
    auto opened = peer_.call(object({{"cmd", str("open_attachment")},
                                     {"record", str(attachment_json(content))},
                                     {"blob_hex", str(to_hex(blob))}}));
    EXPECT_EQ(text_member(opened, "error"), "");
    EXPECT_EQ(text_member(opened, "plain_hex"), to_hex(file));

    // 364 bytes of 0x11, the size of a usual 44-byte WAV header plus 320 bytes of sound but with
    // no real header. Sealing accepts it, so the audio is not parsed, and the 2500 ms are taken
    // from the caller and not worked out from the size.
    std::vector<std::uint8_t> wav(44 + 320, 0x11);
    auto voice = encrypt_voice_note(wav, kConversation, event, 2500);
    ASSERT_TRUE(voice.ok());
    const auto voice_blob = voice->ciphertext;
    auto record = prepare_voice_note(std::move(*voice), Uuid::new_v4());
    auto heard = peer_.call(
        object({{"cmd", str("open_voice_note")},
                {"record", str(object({{"conversation_id", str(record.conversation_id.to_string())},
                                       {"client_event_id", str(record.client_event_id.to_string())},
                                       {"mime", str(record.mime)},
                                       {"duration_ms", std::to_string(record.duration_ms)},
                                       {"plaintext_size", std::to_string(record.plaintext_size)},
                                       {"key", str(record.key)},
                                       {"nonce", str(record.nonce)}}))},
                {"blob_hex", str(to_hex(voice_blob))}}));
    EXPECT_EQ(text_member(heard, "error"), "");
    EXPECT_EQ(text_member(heard, "plain_hex"), to_hex(wav));

    auto secret = *new_call_secret(kConversation);
    // This is passed to the peer as a nested object without str(), unlike the attachment and voice
    // note records, which are sent as JSON text inside a string.
    const std::string secret_json = object({{"version", "1"},
                                            {"call_id", str(secret.call_id.to_string())},
                                            {"conversation_id", str(kConversation.to_string())},
                                            {"key", str(secret.key)}});
    auto frame = encrypt_call_frame(secret, kOurs, 7, bytes_of("{\"sdp\":\"v=0\"}."));
    ASSERT_TRUE(frame.ok());
    auto read = peer_.call(object({{"cmd", str("open_call_frame")},
                                   {"secret", secret_json},
                                   {"sender", str(kOurs.to_string())},
                                   {"frame_hex", str(to_hex(*frame))}}));
    EXPECT_EQ(text_member(read, "error"), "");
    // The command names the secret and the sender but no sequence, so the 7 must have travelled
    // inside the frame.
    EXPECT_EQ(number_member(read, "sequence"), 7u);
    EXPECT_EQ(text_member(read, "plain_hex"), to_hex(bytes_of("{\"sdp\":\"v=0\"}.")));

    // The peer's own sealing of the same payload under the same nonce inputs gives
    // the same bytes, and its frames open here.
    auto theirs = peer_.call(object({{"cmd", str("seal_call_frame")},
                                     {"secret", secret_json},
                                     {"sender", str(kOurs.to_string())},
                                     {"sequence", "7"},
                                     {"plain_hex", str(to_hex(bytes_of("{\"sdp\":\"v=0\"}.")))}}));
    // Equal bytes are possible only if nothing random enters a frame. It follows that a sender
    // must not use one sequence number for two different payloads under the same secret, as that
    // would repeat a nonce.
    EXPECT_EQ(text_member(theirs, "frame_hex"), to_hex(*frame));
    auto from_peer = peer_.call(object({{"cmd", str("seal_call_frame")},
                                        {"secret", secret_json},
                                        {"sender", str(kPeer.to_string())},
                                        {"sequence", "1"},
                                        {"plain_hex", str("0102")}}));
    // The sender given here is kPeer, the id the frame was sealed under. With the same secret on
    // both sides, it is the sender that separates this frame from ours.
    auto mine = decrypt_call_frame(secret, kPeer, from_hex(text_member(from_peer, "frame_hex")));
    ASSERT_TRUE(mine.ok()) << mine.error().full();
    // The hex text 0102 is the two bytes 1 and 2. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(mine->payload, (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace quorvel::crypto
