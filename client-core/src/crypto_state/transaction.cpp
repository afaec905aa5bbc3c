#include "quorvel/crypto_state/transaction.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/store/account.hpp"

namespace quorvel::crypto_state {
namespace {

Result<E2eeIdentity> restore_for_device(std::string_view snapshot, PickleKey key,
                                        const Uuid& device_id) {
    auto identity = crypto::restore_encrypted_snapshot(snapshot, key);
    if (identity && identity->device_id != device_id) {
        return Error("stored E2EE identity belongs to another device");
    }
    return identity;
}

}  // namespace

std::mutex& crypto_state_mutex() {
    static std::mutex mutex;
    return mutex;
}

Result<E2eeIdentity> load_e2ee_identity(const store::ClientStore& store, PickleKey key) {
    auto stored = store::load_crypto_snapshot(store);
    if (!stored) return std::move(stored).error();
    if (!*stored) return Error("E2EE identity is not initialized");
    return crypto::restore_encrypted_snapshot(as_text(**stored), key);
}

Result<E2eeIdentity> ensure_e2ee_identity(const store::ClientStore& store, PickleKey key,
                                          const Uuid& device_id, bool* created) {
    std::lock_guard lock(crypto_state_mutex());
    if (created) *created = false;
    auto stored = store::load_crypto_snapshot(store);
    if (!stored) return std::move(stored).error();
    if (*stored) return restore_for_device(as_text(**stored), key, device_id);

    auto identity = crypto::create_device_identity(device_id);
    if (!identity) return identity;
    auto snapshot = crypto::encode_encrypted_snapshot(*identity, key);
    if (!snapshot) return std::move(snapshot).error();
    auto inserted = store::insert_crypto_snapshot_if_absent(store, as_bytes(*snapshot));
    if (!inserted) return std::move(inserted).error();
    if (*inserted) {
        if (created) *created = true;
        return identity;
    }
    // Another process stored an identity first: that one is the device's identity.
    auto winner = store::load_crypto_snapshot(store);
    if (!winner) return std::move(winner).error();
    if (!*winner) return Error("E2EE identity is not initialized");
    return restore_for_device(as_text(**winner), key, device_id);
}

Result<bool> replace_unpublished_foreign_identity(const store::ClientStore& store, PickleKey key,
                                                  const Uuid& device_id) {
    std::lock_guard lock(crypto_state_mutex());
    auto connection = store::open_store_connection(store);
    if (!connection) return std::move(connection).error();
    store::Connection& db = *connection;
    const auto published = [&]() -> Result<bool> {
        auto marker = store::get_client_metadata(db, store::metadata_key::kIdentityPublished);
        if (!marker) return std::move(marker).error();
        return *marker == std::optional<std::string>("1");
    };
    for (int attempt = 0; attempt < kCryptoCommitAttempts; ++attempt) {
        auto stored = store::load_crypto_snapshot(db);
        if (!stored) return std::move(stored).error();
        if (!*stored) return false;
        auto identity = crypto::restore_encrypted_snapshot(as_text(**stored), key);
        if (!identity || identity->device_id == device_id) return false;
        auto was_published = published();
        if (!was_published) return std::move(was_published).error();
        if (*was_published) return false;

        auto fresh = crypto::create_device_identity(device_id);
        if (!fresh) return std::move(fresh).error();
        auto snapshot = crypto::encode_encrypted_snapshot(*fresh, key);
        if (!snapshot) return std::move(snapshot).error();
        // Another process may have published or replaced the identity meanwhile: the
        // replacement lands only over the bytes read, and never over a published identity.
        bool changed = false;
        auto committed = store::immediate_transaction(db, [&]() -> Status {
            auto now_published = published();
            if (!now_published) return std::move(now_published).error();
            if (*now_published) {
                changed = true;
                return Error("E2EE identity was published meanwhile");
            }
            auto swapped = store::swap_crypto_snapshot_in(db, *stored, as_bytes(*snapshot));
            if (!swapped) return std::move(swapped).error();
            if (*swapped == store::SnapshotCommit::stale) {
                changed = true;
                return Error("crypto snapshot changed while committing");
            }
            return db.execute("DELETE FROM client_metadata WHERE key = 'e2ee_identity_published'");
        });
        if (committed) return true;
        if (!changed) return std::move(committed).error();
    }
    return Error("crypto state kept changing while committing");
}

Status run_crypto_transaction_erased(const store::ClientStore& store, PickleKey key,
                                     const std::function<Status(E2eeIdentity&)>& change,
                                     const std::function<Status(store::Connection&)>& write) {
    // One connection for the read and the commit: opening one reads the schema, and
    // closing the last one checkpoints the journal.
    auto connection = store::open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return run_crypto_transaction_erased(*connection, key, change, write);
}

Status run_crypto_transaction_erased(store::Connection& connection, PickleKey key,
                                     const std::function<Status(E2eeIdentity&)>& change,
                                     const std::function<Status(store::Connection&)>& write) {
    std::lock_guard lock(crypto_state_mutex());
    for (int attempt = 0; attempt < kCryptoCommitAttempts; ++attempt) {
        auto stored = store::load_crypto_snapshot(connection);
        if (!stored) return std::move(stored).error();
        if (!*stored) return Error("E2EE identity is not initialized");
        // Sessions are unpickled as the change needs them; the others are written back as
        // they were read.
        auto identity = crypto::restore_encrypted_snapshot(as_text(**stored), key,
                                                           crypto::SessionLoading::on_demand);
        if (!identity) return std::move(identity).error();

        if (auto st = change(*identity); !st) return st;
        auto snapshot = crypto::encode_encrypted_snapshot(*identity, key);
        if (!snapshot) return std::move(snapshot).error();

        bool stale = false;
        auto committed = store::immediate_transaction(connection, [&]() -> Status {
            if (write) {
                if (auto st = write(connection); !st) return st;
            }
            auto swapped = store::swap_crypto_snapshot_in(connection, *stored, as_bytes(*snapshot));
            if (!swapped) return std::move(swapped).error();
            if (*swapped == store::SnapshotCommit::stale) {
                // Roll back whatever `write` stored with the outdated state.
                stale = true;
                return Error("crypto snapshot changed while committing");
            }
            return {};
        });
        if (committed) return {};
        if (!stale) return committed;
        // Someone else committed a newer state: redo the work on it.
    }
    return Error("crypto state kept changing while committing");
}

}  // namespace quorvel::crypto_state
