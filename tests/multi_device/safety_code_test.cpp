// The peer safety code read from the stored crypto state.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "quorvel/api/client.hpp"
#include "quorvel/crypto/safety_code.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/multi_device/safety_code.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, database and device id, so no identity or pin carries over
// from another test.
class SafetyCodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/quorvel-safety-XXXXXX";
        dir_ = mkdtemp(pattern);
        client_.store_path = (dir_ / "client.sqlite3").string();
        client_.device_id = Uuid::new_v4();
        client_.e2ee_store_key.fill(0x42);
        ASSERT_TRUE(store::open_client_store(client_.store_path).ok());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Built from the client's current store key at each call, so the test's own writes and the
    // code under test open the state with the same key.
    crypto::PickleKey key() const {
        return crypto::PickleKey(client_.e2ee_store_key.data(), crypto::kPickleKeySize);
    }

    fs::path dir_;
    api::DeviceApiClient client_;
};

TEST_F(SafetyCodeTest, CodeOfAPinnedPeerFromTheStoredIdentity) {
    Uuid peer_id = Uuid::new_v4();
    // The store exists but holds no identity yet. This call must come before ensure_e2ee_identity,
    // which creates one and so changes the error to the missing pin.
    auto none = multi_device::load_peer_safety_code(client_, peer_id);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "E2EE identity is not initialized");

    store::ClientStore store{client_.store_path};
    auto own = crypto_state::ensure_e2ee_identity(store, key(), client_.device_id);
    ASSERT_TRUE(own.ok()) << own.error().full();
    auto unpinned = multi_device::load_peer_safety_code(client_, peer_id);
    ASSERT_FALSE(unpinned.ok());
    EXPECT_EQ(unpinned.error().message(), "peer identity is not pinned");

    auto peer = crypto::create_device_identity(peer_id);
    ASSERT_TRUE(peer.ok());
    const crypto::DeviceKeyBundle peer_bundle = peer->public_bundle;
    auto pinned = crypto_state::run_crypto_transaction<bool>(
        store, key(), [&](crypto::E2eeIdentity& identity) -> Result<bool> {
            // The pin is set on the identity handed to the callback, and the transaction stores
            // it; the load below reads it back from the database.
            identity.peer_pins[peer_id] = peer_bundle;
            return true;
        });
    ASSERT_TRUE(pinned.ok()) << pinned.error().full();

    auto code = multi_device::load_peer_safety_code(client_, peer_id);
    ASSERT_TRUE(code.ok()) << code.error().full();
    // The expected code is computed from the two public ed25519 keys directly, own key first,
    // without going through the store.
    EXPECT_EQ(*code, crypto::safety_code_of(own->public_bundle.ed25519, peer_bundle.ed25519));

    // Another store key cannot open the snapshot.
    client_.e2ee_store_key.fill(0x43);
    EXPECT_FALSE(multi_device::load_peer_safety_code(client_, peer_id).ok());
}

}  // namespace
}  // namespace quorvel
