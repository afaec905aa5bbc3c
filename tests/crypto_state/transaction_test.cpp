// Crypto state transactions over a real SQLite store: identity creation once, two
// workers sealing at the same time without ever reusing an Olm message key, a commit
// that finds a newer snapshot and redoes its work, and rows written with the state.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/store/sqlite.hpp"
#include "test_support.hpp"

namespace quorvel::crypto_state {
using namespace quorvel::crypto;
namespace {

using namespace testing;

const Uuid kOurs = uuid("0c0c0c0c-0000-4000-8000-000000000001");
const Uuid kConversation = uuid("c0000000-0000-4000-8000-00000000000c");

// Picks out the public keys that the other side needs for sealing to this identity or opening from
// it; the private half stays in the identity.
trust::DeliveryKeyBundle bundle_of(const E2eeIdentity& identity) {
    auto keys = *parse_local_identity_keys(identity);
    return {identity.device_id, keys.ed25519, keys.curve25519, keys.fallback_key};
}

// Gives each test its own SQLite file in a fresh directory and one fixed pickle key. Identities
// move between calls through the stored snapshot, which is what the transactions are tested on.
class CryptoTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-crypto-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and dir_
        // can take it only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto opened = store::open_client_store(dir_ / "client.sqlite3");
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        store_ = *opened;
        key_.fill(0x33);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Seals on the identity that the transaction hands in, so the advanced session is committed
    // before the envelope is returned. The callback can run more than once and therefore changes
    // nothing but that identity.
    Result<std::string> seal_to(const trust::DeliveryKeyBundle& peer, const Uuid& event,
                                std::string_view text) {
        return run_crypto_transaction<std::string>(store_, key_, [&](E2eeIdentity& identity) {
            return seal_trusted_device_content(identity, peer, kConversation, event, "text",
                                               bytes_of(text));
        });
    }

    std::filesystem::path dir_;
    store::ClientStore store_;
    std::array<std::uint8_t, 32> key_{};
};

TEST_F(CryptoTransactionTest, IdentityIsCreatedOnceAndAStoredOneWins) {
    // Loading from an empty store is an error and creates nothing, which is why the first ensure
    // call below still reports a creation.
    EXPECT_EQ(load_e2ee_identity(store_, key_).error().message(),
              "E2EE identity is not initialized");
    bool created = false;
    auto first = ensure_e2ee_identity(store_, key_, kOurs, &created);
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_TRUE(created);
    auto second = ensure_e2ee_identity(store_, key_, kOurs, &created);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(created);
    EXPECT_EQ(second->public_bundle, first->public_bundle);
    EXPECT_EQ(load_e2ee_identity(store_, key_)->public_bundle, first->public_bundle);
    // A different device id is refused even though the key opens the snapshot, so the stored
    // identity is not replaced by one for the new id.
    EXPECT_EQ(ensure_e2ee_identity(store_, key_, Uuid::new_v4()).error().message(),
              "stored E2EE identity belongs to another device");
}

TEST_F(CryptoTransactionTest, TwoWorkersSealingNeverReuseAMessageKey) {
    ASSERT_TRUE(ensure_e2ee_identity(store_, key_, kOurs).ok());
    auto peer = std::move(*create_device_identity(Uuid::new_v4()));
    const auto peer_bundle = bundle_of(peer);
    constexpr int kPerWorker = 15;
    // Each worker appends only to its own slot, so no lock is needed; the main thread reads both
    // after the joins.
    std::vector<std::pair<Uuid, std::string>> sealed[2];
    std::thread workers[2];
    for (int w = 0; w < 2; ++w) {
        workers[w] = std::thread([&, w] {
            for (int i = 0; i < kPerWorker; ++i) {
                const Uuid event = Uuid::new_v4();
                auto env = seal_to(peer_bundle, event, "worker " + std::to_string(w));
                ASSERT_TRUE(env.ok()) << env.error().full();
                sealed[w].emplace_back(event, *env);
            }
        });
    }
    for (auto& t : workers) t.join();

    // Every envelope opens exactly once at the peer: two messages sealed from the same
    // restored state would share a chain index, and the second would not decrypt.
    auto ours = std::move(*load_e2ee_identity(store_, key_));
    // The workers also compete for the very first seal. The loser has to redo its work on the
    // winner's session, so one session remains and not two.
    ASSERT_EQ(ours.sessions[peer.device_id].size(), 1u);
    int opened = 0;
    for (int w = 0; w < 2; ++w) {
        for (const auto& [event, env] : sealed[w]) {
            // Opening changes the peer, which gains its session with the first envelope. Reading
            // worker 0's envelopes before worker 1's also delivers messages out of chain order
            // wherever the two interleaved.
            auto content =
                open_trusted_device_envelope(peer, bundle_of(ours), env, kConversation, event);
            ASSERT_TRUE(content.ok()) << content.error().full();
            ++opened;
        }
    }
    EXPECT_EQ(opened, 2 * kPerWorker);
    EXPECT_EQ(peer.sessions[kOurs].size(), 1u);
}

TEST_F(CryptoTransactionTest, ANewerSnapshotMakesTheWorkRunAgainOnIt) {
    ASSERT_TRUE(ensure_e2ee_identity(store_, key_, kOurs).ok());
    auto bob = std::move(*create_device_identity(Uuid::new_v4()));
    auto carol = std::move(*create_device_identity(Uuid::new_v4()));
    int runs = 0;
    auto sealed = run_crypto_transaction<std::string>(store_, key_, [&](E2eeIdentity& identity) {
        // The counter makes the rival commit happen in the first run only: runs goes from 0 to 1
        // there and to 2 in the repeat. A rival commit in each run would make each attempt stale
        // again.
        if (runs++ == 0) {
            // Meanwhile another process seals to Carol and commits its snapshot.
            auto other = std::move(*load_e2ee_identity(store_, key_));
            EXPECT_TRUE(seal_trusted_device_content(other, bundle_of(carol), kConversation,
                                                    Uuid::new_v4(), "text", bytes_of("c"))
                            .ok());
            auto text = *encode_encrypted_snapshot(other, key_);
            // Saves straight to the store, outside the running transaction, so the snapshot that
            // transaction started from is out of date when it tries to commit.
            EXPECT_TRUE(store::save_crypto_snapshot(store_, as_bytes(text)).ok());
        }
        // The first run's envelope comes from the stale state and is discarded; the one returned
        // is sealed in the second run.
        return seal_trusted_device_content(identity, bundle_of(bob), kConversation, Uuid::new_v4(),
                                           "text", bytes_of("b"));
    });
    ASSERT_TRUE(sealed.ok()) << sealed.error().full();
    EXPECT_EQ(runs, 2);
    auto stored = std::move(*load_e2ee_identity(store_, key_));
    // Carol's session shows that the repeat started from the newer snapshot, and Bob's that its
    // own result was committed. Writing the first run's state would have lost Carol's.
    EXPECT_EQ(stored.sessions.count(carol.device_id), 1u);
    EXPECT_EQ(stored.sessions.count(bob.device_id), 1u);
}

TEST_F(CryptoTransactionTest, FailuresWriteNothingAndRowsCommitWithTheState) {
    ASSERT_TRUE(ensure_e2ee_identity(store_, key_, kOurs).ok());
    // Keeps the encrypted bytes themselves, so the comparisons below notice any rewrite, even one
    // that would decrypt to the same identity.
    auto before = *store::load_crypto_snapshot(store_);
    auto bob = std::move(*create_device_identity(Uuid::new_v4()));

    // The seal succeeds and advances the identity in memory before the error is returned, so the
    // unchanged bytes below show that this progress was dropped.
    auto failed = run_crypto_transaction<std::string>(
        store_, key_, [&](E2eeIdentity& identity) -> Result<std::string> {
            (void)seal_trusted_device_content(identity, bundle_of(bob), kConversation,
                                              Uuid::new_v4(), "text", bytes_of("x"));
            return Error("outbox refused");
        });
    EXPECT_EQ(failed.error().message(), "outbox refused");
    EXPECT_EQ(*store::load_crypto_snapshot(store_), before);

    // A failing write rolls the new snapshot back with it.
    auto write_failed = run_crypto_transaction<std::string>(
        store_, key_,
        [&](E2eeIdentity& identity) {
            return seal_trusted_device_content(identity, bundle_of(bob), kConversation,
                                               Uuid::new_v4(), "text", bytes_of("x"));
        },
        [](store::Connection&, const std::string&) -> Status { return Error("disk full"); });
    // The work itself succeeded here; the error of the write callback becomes the result of the
    // whole transaction.
    EXPECT_EQ(write_failed.error().message(), "disk full");
    EXPECT_EQ(*store::load_crypto_snapshot(store_), before);

    auto ok = run_crypto_transaction<std::string>(
        store_, key_,
        [&](E2eeIdentity& identity) {
            return seal_trusted_device_content(identity, bundle_of(bob), kConversation,
                                               Uuid::new_v4(), "text", bytes_of("x"));
        },
        [](store::Connection& connection, const std::string&) {
            // SQLite treats CREATE TABLE as part of the transaction, so it stands for any row that
            // has to commit together with the snapshot.
            return connection.execute("CREATE TABLE IF NOT EXISTS crypto_probe(x)");
        });
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_NE(*store::load_crypto_snapshot(store_), before);
}

}  // namespace
}  // namespace quorvel::crypto_state
