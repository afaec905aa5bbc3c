// The encrypted crypto snapshot: round trips with sessions and pins, and every
// refusal of the restore in its order.

#include <gtest/gtest.h>

#include "codec.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/safety_code.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;

const Uuid kAlice = uuid("a11ce000-0000-4000-8000-000000000001");
const Uuid kBob = uuid("b0b00000-0000-4000-8000-000000000002");
const Uuid kCarol = uuid("ca201000-0000-4000-8000-000000000003");
const Uuid kConversation = uuid("c0000000-0000-4000-8000-00000000000c");
const Uuid kEvent = uuid("e0000000-0000-4000-8000-00000000000e");

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key;
    key.fill(fill);
    return key;
}

trust::DeliveryKeyBundle delivery_bundle(const E2eeIdentity& identity) {
    auto keys = parse_local_identity_keys(identity);
    return {identity.device_id, keys->ed25519, keys->curve25519, keys->fallback_key};
}

E2eeIdentity make_identity(const Uuid& id) { return std::move(*create_device_identity(id)); }

class SnapshotTest : public ::testing::Test {
  protected:
    std::string encode(const E2eeIdentity& identity) {
        auto text = encode_encrypted_snapshot(identity, key_);
        EXPECT_TRUE(text.ok());
        return *text;
    }
    EncryptedSnapshot record(const E2eeIdentity& identity) {
        return *read_encrypted_snapshot_record(encode(identity));
    }
    Result<E2eeIdentity> restore(const EncryptedSnapshot& snapshot) {
        return restore_encrypted_snapshot(write_encrypted_snapshot_record(snapshot), key_);
    }

    std::array<std::uint8_t, 32> key_ = key_of(7);
    E2eeIdentity alice_ = make_identity(kAlice);
    E2eeIdentity bob_ = make_identity(kBob);
    E2eeIdentity carol_ = make_identity(kCarol);
};

TEST_F(SnapshotTest, NewIdentityRoundTripsWithEmptyListsAndKeepsWorking) {
    const std::string text = encode(alice_);
    EXPECT_NE(text.find("\"sessions\":[],\"peer_pins\":[]}"), std::string::npos);
    EXPECT_EQ(text.rfind("{\"version\":1,\"device_id\":\"a11ce000-", 0), 0u);
    auto restored = restore_encrypted_snapshot(text, key_);
    ASSERT_TRUE(restored.ok()) << restored.error().full();
    EXPECT_EQ(restored->device_id, kAlice);
    EXPECT_EQ(restored->public_bundle, alice_.public_bundle);

    // The restored account still opens sessions made against the original keys.
    auto env = seal_trusted_device_content(bob_, delivery_bundle(alice_), kConversation, kEvent,
                                           "text", bytes_of("after restore"));
    auto opened =
        open_trusted_device_envelope(*restored, delivery_bundle(bob_), *env, kConversation, kEvent);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
}

TEST_F(SnapshotTest, SessionsKeepTheirOrderPerPeerAndPinsSurvive) {
    // Bob ends up with two sessions from Alice and one to Carol.
    auto send = [&](E2eeIdentity& from, const E2eeIdentity& to, E2eeIdentity& at, const char* t) {
        auto env = seal_trusted_device_content(from, delivery_bundle(to), kConversation, kEvent,
                                               "text", bytes_of(t));
        return open_trusted_device_envelope(at, delivery_bundle(from), *env, kConversation, kEvent);
    };
    ASSERT_TRUE(send(alice_, bob_, bob_, "one").ok());
    alice_.sessions.clear();
    ASSERT_TRUE(send(alice_, bob_, bob_, "two").ok());
    ASSERT_TRUE(seal_trusted_device_content(bob_, delivery_bundle(carol_), kConversation, kEvent,
                                            "text", bytes_of("x"))
                    .ok());
    bob_.peer_pins[kAlice] = alice_.public_bundle;
    bob_.peer_pins[kCarol] = carol_.public_bundle;

    const auto before = record(bob_);
    ASSERT_EQ(before.sessions.size(), 3u);
    auto restored = restore_encrypted_snapshot(encode(bob_), key_);
    ASSERT_TRUE(restored.ok()) << restored.error().full();
    ASSERT_EQ(restored->sessions[kAlice].size(), 2u);
    ASSERT_EQ(restored->sessions[kCarol].size(), 1u);
    EXPECT_EQ(restored->peer_pins, bob_.peer_pins);
    // Same order: the newest Alice session is the one Alice now holds.
    auto reply = seal_trusted_device_content(*restored, delivery_bundle(alice_), kConversation,
                                             kEvent, "text", bytes_of("reply"));
    ASSERT_TRUE(
        open_trusted_device_envelope(alice_, delivery_bundle(bob_), *reply, kConversation, kEvent)
            .ok());
    EXPECT_EQ(*compute_safety_code(*restored, kAlice),
              safety_code_of(bob_.public_bundle.ed25519, alice_.public_bundle.ed25519));
}

TEST_F(SnapshotTest, RestoreRefusals) {
    bob_.peer_pins[kAlice] = alice_.public_bundle;
    const EncryptedSnapshot good = record(bob_);
    const EncryptedSnapshot alice_record = record(alice_);
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    auto with = [&](auto mutate) {
        EncryptedSnapshot s = good;
        mutate(s);
        return write_encrypted_snapshot_record(s);
    };
    const std::vector<Case> cases = {
        {"not json", "nope", "decode encrypted crypto snapshot"},
        {"short array", "[1,2]", "decode encrypted crypto snapshot"},
        {"version 2 with a broken pickle", with([](EncryptedSnapshot& s) {
             s.version = 2;
             s.account_pickle = "garbage";
         }),
         "unsupported crypto snapshot version"},
        {"bundle of another device",
         with([&](EncryptedSnapshot& s) { s.public_bundle = alice_.public_bundle; }),
         "device key bundle binding mismatch"},
        {"account pickle of another device",
         with([&](EncryptedSnapshot& s) { s.account_pickle = alice_record.account_pickle; }),
         "crypto snapshot public identity mismatch"},
        {"pickle garbage", with([](EncryptedSnapshot& s) { s.account_pickle = "AAAA"; }),
         "decrypt Olm account"},
        {"session garbage", with([](EncryptedSnapshot& s) {
             s.sessions.push_back({kAlice, "AAAA"});
         }),
         "decrypt Olm session"},
        {"duplicate identical pins",
         with([](EncryptedSnapshot& s) { s.peer_pins.push_back(s.peer_pins[0]); }),
         "duplicate peer key pin"},
        {"pin with a bad signature", with([](EncryptedSnapshot& s) {
             std::swap(s.peer_pins[0].curve25519, s.peer_pins[0].fallback_key);
         }),
         "device key bundle signature verification failed"},
    };
    for (const auto& c : cases) {
        auto restored = restore_encrypted_snapshot(c.text, key_);
        ASSERT_FALSE(restored.ok()) << c.name;
        EXPECT_EQ(restored.error().message(), c.error) << c.name << ": " << restored.error().full();
    }
    EXPECT_EQ(restore_encrypted_snapshot(encode(bob_), key_of(8)).error().message(),
              "decrypt Olm account");
}

// Restored on demand, sessions stay as their stored pickles until an operation on their peer
// needs them: the ones never needed are written back byte for byte and in their place, the
// woken ones keep their order and go on from where they were, and a damaged pickle fails
// only what concerns its own peer.
TEST_F(SnapshotTest, SessionsLoadedOnDemandWakeForTheirPeerOnly) {
    auto send = [&](E2eeIdentity& from, const E2eeIdentity& to, E2eeIdentity& at, const char* t) {
        auto env = seal_trusted_device_content(from, delivery_bundle(to), kConversation, kEvent,
                                               "text", bytes_of(t));
        return open_trusted_device_envelope(at, delivery_bundle(from), *env, kConversation, kEvent);
    };
    // Bob holds two sessions from Alice and one to Carol.
    ASSERT_TRUE(send(alice_, bob_, bob_, "one").ok());
    alice_.sessions.clear();
    ASSERT_TRUE(send(alice_, bob_, bob_, "two").ok());
    ASSERT_TRUE(send(bob_, carol_, carol_, "to carol").ok());
    const EncryptedSnapshot before = record(bob_);
    ASSERT_EQ(before.sessions.size(), 3u);

    auto lazy = restore_encrypted_snapshot(encode(bob_), key_, SessionLoading::on_demand);
    ASSERT_TRUE(lazy.ok()) << lazy.error().full();
    EXPECT_TRUE(lazy->sessions.empty());
    // Untouched, it writes back what it read.
    EXPECT_EQ(record(*lazy), before);

    // A message from Alice wakes her two sessions (the newer one decrypts); Carol's stays
    // as stored and keeps its place after Alice's in the written snapshot.
    auto env = seal_trusted_device_content(alice_, delivery_bundle(bob_), kConversation, kEvent,
                                           "text", bytes_of("three"));
    ASSERT_TRUE(
        open_trusted_device_envelope(*lazy, delivery_bundle(alice_), *env, kConversation, kEvent)
            .ok());
    ASSERT_EQ(lazy->sessions.size(), 1u);
    ASSERT_EQ(lazy->sessions[kAlice].size(), 2u);
    const EncryptedSnapshot after = record(*lazy);
    ASSERT_EQ(after.sessions.size(), 3u);
    EXPECT_EQ(after.sessions[0].peer_device_id, kAlice);
    EXPECT_EQ(after.sessions[1].peer_device_id, kAlice);
    EXPECT_EQ(after.sessions[2], before.sessions[2]);

    // Restored from that, the chain to Carol goes on where it was.
    auto again = restore_encrypted_snapshot(write_encrypted_snapshot_record(after), key_,
                                            SessionLoading::on_demand);
    ASSERT_TRUE(again.ok()) << again.error().full();
    ASSERT_TRUE(send(*again, carol_, carol_, "to carol again").ok());
    EXPECT_EQ(again->sessions[kCarol].size(), 1u);

    // A pickle that does not open fails the operations on its peer, and only those.
    EncryptedSnapshot damaged = before;
    damaged.sessions[2].pickle = "AAAA";
    auto partly = restore_encrypted_snapshot(write_encrypted_snapshot_record(damaged), key_,
                                             SessionLoading::on_demand);
    ASSERT_TRUE(partly.ok()) << partly.error().full();
    auto to_carol = seal_trusted_device_content(*partly, delivery_bundle(carol_), kConversation,
                                                kEvent, "text", bytes_of("x"));
    ASSERT_FALSE(to_carol.ok());
    EXPECT_EQ(to_carol.error().message(), "decrypt Olm session");
    EXPECT_TRUE(seal_trusted_device_content(*partly, delivery_bundle(alice_), kConversation, kEvent,
                                            "text", bytes_of("y"))
                    .ok());
    EXPECT_EQ(restore_encrypted_snapshot(write_encrypted_snapshot_record(damaged), key_)
                  .error()
                  .message(),
              "decrypt Olm session");
}

TEST_F(SnapshotTest, AnotherAccountsKeyUnderAValidSignatureIsAMismatch) {
    // A bundle that names Bob's device and verifies, but carries Alice's keys: it
    // is signed by Alice's account, so only the comparison with the account catches it.
    DeviceKeyBundle forged = alice_.public_bundle;
    forged.device_id = kBob;
    auto text = encode_unsigned_key_bundle(
        {1, kBob, forged.curve25519, forged.ed25519, forged.fallback_key});
    forged.signature = encode_base64_unpadded(sign_with_account(alice_, as_bytes(*text)));
    ASSERT_TRUE(verify_device_key_bundle(forged, kBob).ok());
    EncryptedSnapshot s = record(bob_);
    s.public_bundle = forged;
    EXPECT_EQ(restore(s).error().message(), "crypto snapshot public identity mismatch");
}

TEST(SafetyCode, KnownAnswerSymmetryAndMissingPin) {
    EXPECT_EQ(safety_code_of("B", "A"), "3816 4fbd 1760 3d73 f696 b8b4");
    EXPECT_EQ(safety_code_of("A", "B"), "3816 4fbd 1760 3d73 f696 b8b4");
    EXPECT_EQ(safety_code_of("A", "A").size(), 29u);
    // A prefix sorts first.
    EXPECT_EQ(safety_code_of("AB", "A"), safety_code_of("A", "AB"));

    auto alice = make_identity(kAlice);
    auto bob = make_identity(kBob);
    EXPECT_EQ(compute_safety_code(alice, kBob).error().message(), "peer identity is not pinned");
    alice.peer_pins[kBob] = bob.public_bundle;
    bob.peer_pins[kAlice] = alice.public_bundle;
    EXPECT_EQ(*compute_safety_code(alice, kBob), *compute_safety_code(bob, kAlice));
}

}  // namespace
}  // namespace quorvel::crypto
