#pragma once
// The account trust state this device has verified: the transitions, the pinned
// checkpoint with the roster snapshot it commits to, and the account's device list.
// The objects are device trust's (checkpoint, verified roster, transition elements);
// the store keeps them in their stored forms, reads them back through the same checks,
// and guards the pinned checkpoint against concurrent change.

#include <optional>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/trust/chain.hpp"
#include "quorvel/trust/transition.hpp"

namespace quorvel::store {

using records::AccountDevice;
using records::DeviceState;

// The account's devices as last verified (names already cleaned by the trust code).
// Current device first, then active, incomplete, security-blocked and others, newest
// first within each state. A stored state text is read with trust::parse_roster_state.
Result<std::vector<AccountDevice>> load_account_devices(const ClientStore& store);

// The pinned checkpoint; absent when none is stored. "invalid stored trust head length"
// for a head hash that is not 32 bytes.
Result<std::optional<trust::TrustCheckpoint>> load_trust_checkpoint(const ClientStore& store);

// The stored transitions, each read with trust::read_stored_transition_row, verified as
// one chain against the pinned checkpoint (its rollback and fork texts included). Absent
// when nothing is pinned or when no transition is stored with the pin.
Result<std::optional<trust::VerifiedRoster>> load_verified_trust_chain(const ClientStore& store);

// Pins the first trust state: the transitions, the checkpoint with the roster commitment,
// the roster snapshot and the device list, in one transaction. The device list is held to
// the roster first (trust::check_device_metadata). Once a checkpoint is pinned it only
// moves forward through extend_trusted_state; a full replacement is then refused with
// "pinned trust checkpoint already exists".
Status replace_trusted_state(const ClientStore& store, const trust::VerifiedRoster& roster,
                             const std::vector<trust::TransitionElement>& transitions,
                             const std::vector<AccountDevice>& devices);

// Moves the checkpoint to the roster's and adds the new transitions, only while the
// stored checkpoint still equals `expected`: otherwise "pinned trust checkpoint changed
// while refreshing the roster" and nothing changes. The device list is held to the roster
// first.
Status extend_trusted_state(const ClientStore& store, const trust::TrustCheckpoint& expected,
                            const trust::VerifiedRoster& roster,
                            const std::vector<trust::TransitionElement>& new_transitions,
                            const std::vector<AccountDevice>& devices);

// Stores the roster snapshot and its commitment on the checkpoint row that equals the
// roster's checkpoint: otherwise "pinned checkpoint changed while committing roster
// snapshot".
Status commit_roster_snapshot(const ClientStore& store, const trust::VerifiedRoster& roster);

// The stored roster of the pinned checkpoint `expected`; absent when nothing is pinned or
// no snapshot is committed. A stored pin other than `expected` gives "stored trust
// checkpoint changed while loading roster"; a snapshot that does not read as a roster
// fails under "decode verified roster snapshot"; one whose checkpoint or commitment
// differs from the stored ones gives "verified roster snapshot does not match pinned
// checkpoint commitment".
Result<std::optional<trust::VerifiedRoster>> load_verified_roster(
    const ClientStore& store, const trust::TrustCheckpoint& expected);

}  // namespace quorvel::store
