#pragma once
// The account's device roster as its verified trust chain defines it: who may act,
// at most two active devices, revoked key pairs never return, and a pinned
// checkpoint that a later chain may only extend (no rollback, no fork).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/device_state.hpp"
#include "quorvel/trust/transition.hpp"

namespace quorvel::trust {

struct TrustCheckpoint {
    Uuid account_id;
    std::uint64_t sequence = 0;
    Hash32 head_hash{};
    std::uint64_t revocation_epoch = 0;

    friend bool operator==(const TrustCheckpoint&, const TrustCheckpoint&) = default;
};

struct VerifiedDevice {
    Uuid device_id;
    Key32 signing_key{};
    Key32 olm_key{};
    std::uint32_t key_version = 1;
    DeviceState state = DeviceState::active;

    friend bool operator==(const VerifiedDevice&, const VerifiedDevice&) = default;
};

struct VerifiedRoster {
    TrustCheckpoint checkpoint;
    std::map<Uuid, VerifiedDevice> devices;  // ascending device-id bytes
    std::set<Hash32> revoked_fingerprints;   // ascending bytes

    friend bool operator==(const VerifiedRoster&, const VerifiedRoster&) = default;
};

inline constexpr std::size_t kMaxActiveDevices = 2;

// Verifies a whole chain from its genesis and, with a pin, holds its head to it.
Result<VerifiedRoster> verify_trust_chain(std::span<const TransitionElement> chain,
                                          const std::optional<TrustCheckpoint>& pinned);

// Extends a verified roster by the elements that follow its head.
Result<VerifiedRoster> verify_trust_suffix(const VerifiedRoster& roster,
                                           std::span<const TransitionElement> suffix);

// Inserts the subject of `transition` as an active device; refuses a device id or a
// key pair seen before and any reuse of either key.
Status add_roster_device(std::map<Uuid, VerifiedDevice>& devices, std::set<Hash32>& admitted,
                         const TrustTransition& transition, const Hash32& fingerprint);

// Fingerprints of every device of the roster, whatever its state.
std::set<Hash32> fingerprint_set(const VerifiedRoster& roster);

std::size_t count_active_devices(const std::map<Uuid, VerifiedDevice>& devices);

}  // namespace quorvel::trust
