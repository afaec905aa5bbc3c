#pragma once
// Crypto state transactions. Every change of Olm state runs as restore -> change ->
// commit under one process-wide lock, and the commit only lands if the stored
// snapshot is still the one that was restored; otherwise the work is redone on the
// newer state. The change step must not touch the network: it holds the lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/crypto_state.hpp"

namespace quorvel::crypto_state {

using crypto::E2eeIdentity;
using crypto::PickleKey;

// The lock that serialises every restore -> change -> commit of the crypto snapshot in
// this process (and the creation of the pickle key in the secret store).
std::mutex& crypto_state_mutex();

inline constexpr int kCryptoCommitAttempts = 8;

// Restores the stored identity ("E2EE identity is not initialized" without one).
Result<E2eeIdentity> load_e2ee_identity(const store::ClientStore& store, PickleKey key);

// Returns the stored identity, or creates one for `device_id` and stores it when none
// is stored (a stored identity always wins; storing a new one clears the published
// marker). `created` tells which happened. A stored identity of another device is
// refused ("stored E2EE identity belongs to another device").
Result<E2eeIdentity> ensure_e2ee_identity(const store::ClientStore& store, PickleKey key,
                                          const Uuid& device_id, bool* created = nullptr);

// Replaces a stored identity of another device that was never published (an unfinished
// device link leaves one behind) with a new identity for `device_id`, and clears the
// "published" marker with it, so that a device activated afterwards can start E2EE. True
// when it replaced one. An identity of `device_id`, a published one, and one that `key`
// cannot restore are kept as they are.
Result<bool> replace_unpublished_foreign_identity(const store::ClientStore& store, PickleKey key,
                                                  const Uuid& device_id);

// One transaction over the crypto state:
//   1. under the process-wide lock, read the stored snapshot and restore it;
//   2. run `change` on the identity (seal, open, ...); its failure ends the transaction
//      with nothing written;
//   3. in one immediate transaction, run `write` (rows that belong with the new state,
//      may be empty) and replace the snapshot only if it still holds the bytes read;
//   4. when the snapshot changed meanwhile, start again from 1 (at most
//      kCryptoCommitAttempts times: "crypto state kept changing while committing").
template <class T>
Result<T> run_crypto_transaction(
    const store::ClientStore& store, PickleKey key,
    const std::function<Result<T>(E2eeIdentity&)>& change,
    const std::function<Status(store::Connection&, const T&)>& write = {});

// The same on a connection the caller keeps open across several steps (it must not be
// inside a transaction).
template <class T>
Result<T> run_crypto_transaction(
    store::Connection& connection, PickleKey key,
    const std::function<Result<T>(E2eeIdentity&)>& change,
    const std::function<Status(store::Connection&, const T&)>& write = {});

// Type-erased core of run_crypto_transaction.
Status run_crypto_transaction_erased(const store::ClientStore& store, PickleKey key,
                                     const std::function<Status(E2eeIdentity&)>& change,
                                     const std::function<Status(store::Connection&)>& write);
Status run_crypto_transaction_erased(store::Connection& connection, PickleKey key,
                                     const std::function<Status(E2eeIdentity&)>& change,
                                     const std::function<Status(store::Connection&)>& write);

template <class T>
Result<T> run_crypto_transaction(store::Connection& connection, PickleKey key,
                                 const std::function<Result<T>(E2eeIdentity&)>& change,
                                 const std::function<Status(store::Connection&, const T&)>& write) {
    std::optional<T> value;
    auto st = run_crypto_transaction_erased(
        connection, key,
        [&](E2eeIdentity& identity) -> Status {
            auto result = change(identity);
            if (!result) return std::move(result).error();
            value = std::move(*result);
            return {};
        },
        [&](store::Connection& connection) -> Status {
            if (!write) return {};
            return write(connection, *value);
        });
    if (!st) return std::move(st).error();
    return std::move(*value);
}

template <class T>
Result<T> run_crypto_transaction(const store::ClientStore& store, PickleKey key,
                                 const std::function<Result<T>(E2eeIdentity&)>& change,
                                 const std::function<Status(store::Connection&, const T&)>& write) {
    auto connection = store::open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return run_crypto_transaction<T>(*connection, key, change, write);
}

}  // namespace quorvel::crypto_state
