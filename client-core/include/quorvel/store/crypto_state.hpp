#pragma once
// The encrypted snapshot of the device's crypto state (one row). Writers that change the
// Olm state commit only over the bytes they restored from, so a change made meanwhile by
// another worker is never overwritten with an older state.

#include <optional>

#include "quorvel/base/result.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::store {

// Outcome of a write that carries a new crypto snapshot.
enum class SnapshotCommit {
    committed,
    // The stored snapshot is no longer the one the caller read; nothing was written and
    // the caller restores the newer state and tries again.
    stale,
};

// The stored snapshot bytes; absent when there is none.
Result<std::optional<Bytes>> load_crypto_snapshot(const ClientStore& store);
// The same on a connection the caller keeps open across several steps.
Result<std::optional<Bytes>> load_crypto_snapshot(Connection& connection);
// Inserts or replaces the snapshot. Empty bytes: "encrypted crypto snapshot cannot be
// empty".
Status save_crypto_snapshot(const ClientStore& store, ByteView snapshot);
// Replaces the snapshot only while the stored bytes equal `expected` (absent: no row).
Result<SnapshotCommit> swap_crypto_snapshot(const ClientStore& store,
                                            const std::optional<Bytes>& expected,
                                            ByteView snapshot);
// Stores a newly created identity only when no snapshot exists yet; a stored identity
// wins. When this one is stored, the "published" marker is cleared in the same
// transaction, so the new keys get uploaded. True when it was stored.
Result<bool> insert_crypto_snapshot_if_absent(const ClientStore& store, ByteView snapshot);

// The same compare-and-swap inside the caller's transaction (for writes that store other
// rows together with the snapshot).
Result<SnapshotCommit> swap_crypto_snapshot_in(Connection& connection,
                                               const std::optional<Bytes>& expected,
                                               ByteView snapshot);

}  // namespace quorvel::store
