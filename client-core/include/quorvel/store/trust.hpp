#pragma once
// The account trust state this device has verified: the transitions, the pinned
// checkpoint with the roster snapshot it commits to, and the account's device list.
// Verification itself (chain rules, roster digests, name cleaning) is the trust code's;
// the store keeps its results and guards the pinned checkpoint against concurrent change.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::store {

using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct TrustCheckpoint {
    Uuid account_id;
    std::uint64_t sequence = 0;
    Digest head_hash{};
    std::uint64_t revocation_epoch = 0;

    friend bool operator==(const TrustCheckpoint&, const TrustCheckpoint&) = default;
};

using records::AccountDevice;
using records::DeviceState;

// "active", "incomplete" (also "pending_key_setup"), "security_blocked", "revoked";
// anything else: "invalid roster state".
Result<DeviceState> parse_roster_state(std::string_view text);

// One device of a verified roster with the state the roster gives it.
struct RosterDevice {
    Uuid device_id;
    DeviceState state = DeviceState::active;
};

// A verified roster as the store keeps it: its checkpoint, its devices, its compact JSON
// text and the 32-byte commitment over that text (both computed by the trust code).
struct RosterSnapshot {
    TrustCheckpoint checkpoint;
    std::vector<RosterDevice> devices;
    std::string json;
    Digest digest{};
};

// One verified transition: the signed bytes, the signature and the transition's hash.
struct StoredTransition {
    std::uint64_t sequence = 0;
    Bytes signed_bytes;
    Signature signature{};
    Digest transition_hash{};
};

// The account's devices as last verified (names already cleaned by the trust code).
// Current device first, then active, incomplete, security-blocked and others, newest
// first within each state.
Result<std::vector<AccountDevice>> load_account_devices(const ClientStore& store);

// The pinned checkpoint; absent when none is stored. "invalid stored trust head length"
// for a head hash that is not 32 bytes.
Result<std::optional<TrustCheckpoint>> load_trust_checkpoint(const ClientStore& store);

// The stored transitions (signed bytes, signature) in ascending sequence, with the pinned
// checkpoint they are verified against; absent when nothing is pinned.
struct StoredTrustChain {
    TrustCheckpoint checkpoint;
    std::vector<std::pair<Bytes, Bytes>> transitions;
};
Result<std::optional<StoredTrustChain>> load_stored_trust_chain(const ClientStore& store);

// Pins the first trust state: the transitions, the checkpoint with the roster commitment,
// the roster snapshot and the device list, in one transaction. Once a checkpoint is
// pinned it only moves forward through extend_trusted_state; a full replacement is then
// refused with "pinned trust checkpoint already exists".
Status replace_trusted_state(const ClientStore& store, const RosterSnapshot& roster,
                             const std::vector<StoredTransition>& transitions,
                             const std::vector<AccountDevice>& devices);

// Adds the new transitions and moves the checkpoint to the roster's, only while the
// stored checkpoint still equals `expected`: otherwise "pinned trust checkpoint changed
// while refreshing the roster" and nothing changes.
Status extend_trusted_state(const ClientStore& store, const TrustCheckpoint& expected,
                            const RosterSnapshot& roster,
                            const std::vector<StoredTransition>& new_transitions,
                            const std::vector<AccountDevice>& devices);

// Stores the roster snapshot and its commitment on the checkpoint row that equals the
// roster's checkpoint: otherwise "pinned checkpoint changed while committing roster
// snapshot".
Status commit_roster_snapshot(const ClientStore& store, const RosterSnapshot& roster);

// What the trust code reads back from a stored roster snapshot text: the checkpoint it
// names and the commitment recomputed over the text written again.
struct DecodedRoster {
    TrustCheckpoint checkpoint;
    Digest digest{};
};
using RosterDecoder = std::function<Result<DecodedRoster>(std::string_view json)>;

// The stored roster snapshot for the pinned checkpoint `expected`; absent when nothing is
// pinned or no snapshot is committed. The snapshot is decoded with `decode` (its failure
// under "decode verified roster snapshot") and returned only when its checkpoint and
// commitment match the stored ones.
Result<std::optional<std::string>> load_verified_roster(const ClientStore& store,
                                                        const TrustCheckpoint& expected,
                                                        const RosterDecoder& decode);

// The device-metadata rule for one device against the roster: "device metadata
// contradicts verified roster" when it breaks it.
Status check_device_against_roster(const AccountDevice& device,
                                   const std::vector<RosterDevice>& roster_devices);

}  // namespace quorvel::store
