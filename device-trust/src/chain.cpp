/*
 * Replays signed trust transitions into a device roster, either a whole chain from its genesis or
 * a suffix that continues a roster verified earlier. An element has its signature checked first,
 * then its place after the previous head, and only then does it change the device map through the
 * add and revoke helpers. Those helpers edit maps and sets in place and can fail halfway, so both
 * entry points work on a local roster and return it only when every element has passed. The
 * checkpoint taken from the last element is what later calls and pins are compared with.
 */
#include "quorvel/trust/chain.hpp"

#include <limits>
#include <string>

namespace quorvel::trust {
namespace {

constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Texts that differ between a full verification and a suffix.
struct RuleTexts {
    const char* revoked_readmitted;
    // Also picks the key version rule in revoke, not just the wording.
    bool suffix;
};
constexpr RuleTexts kChainTexts{"revoked device identity cannot be admitted again", false};
constexpr RuleTexts kSuffixTexts{"revoked identity cannot be admitted by suffix", true};

bool is_active(const VerifiedDevice& d) { return d.state == DeviceState::active; }

// The lookup runs against the roster as it stood before this element, so a device revoked earlier
// in the chain can no longer act. Comparing the signing key ties the claimed actor id to the key
// recorded when that device was added.
Status check_actor(const std::map<Uuid, VerifiedDevice>& devices, const TrustTransition& t) {
    auto actor = devices.find(t.actor_device_id);
    if (actor == devices.end()) return Error("trust actor is unknown");
    if (!is_active(actor->second) || actor->second.signing_key != t.actor_signing_key) {
        return Error("trust actor is not active or key changed");
    }
    return {};
}

Status admit(std::map<Uuid, VerifiedDevice>& devices, std::set<Hash32>& admitted,
             const std::set<Hash32>& revoked, const TrustTransition& t, const Hash32& fingerprint,
             const RuleTexts& texts) {
    if (auto actor = check_actor(devices, t); !actor) return actor;
    // This has to run before add_roster_device. Revoked devices stay in the map and in the
    // admitted set, so the duplicate check would otherwise answer first with a less exact error.
    if (revoked.contains(fingerprint)) return Error(texts.revoked_readmitted);
    if (auto added = add_roster_device(devices, admitted, t, fingerprint); !added) return added;
    // Counted after the insert, so exactly kMaxActiveDevices active devices are accepted and one
    // more fails. The new device is already in the map at that point, and callers must drop the
    // roster on error.
    if (count_active_devices(devices) > kMaxActiveDevices) return Error("device limit exceeded");
    return {};
}

Status revoke(std::map<Uuid, VerifiedDevice>& devices, std::set<Hash32>& revoked,
              const TrustTransition& t, const Hash32& fingerprint, const RuleTexts& texts) {
    if (auto actor = check_actor(devices, t); !actor) return actor;
    // Taken before the state changes, so the count still includes the subject.
    std::size_t active = count_active_devices(devices);
    auto subject = devices.find(t.subject_device_id);
    if (subject == devices.end()) return Error("revocation subject is unknown");
    // A full chain compares the recorded key version with the one in the transition, while a
    // suffix accepts only a subject recorded with version 1.
    std::uint32_t expected_version = texts.suffix ? 1 : t.key_version;
    const VerifiedDevice& s = subject->second;
    if (!is_active(s) || s.signing_key != t.subject_signing_key || s.olm_key != t.subject_olm_key ||
        s.key_version != expected_version) {
        return Error("revocation subject identity mismatch");
    }
    // Removing oneself needs a second active device and the dedicated state code. With one active
    // device it fails even with that code. Revoking another device needs no count, because the
    // actor itself stays active.
    if (t.actor_device_id == t.subject_device_id &&
        (active < 2 || t.state_code != kSelfRevocationStateCode)) {
        return Error("last active device cannot remove itself");
    }
    // The entry is marked, not erased, so its id and keys remain taken and add_roster_device keeps
    // refusing them.
    subject->second.state = DeviceState::revoked;
    revoked.insert(fingerprint);
    return {};
}

TrustCheckpoint head_of(const TransitionElement& element) {
    return TrustCheckpoint{element.transition.account_id, element.transition.sequence,
                           hash_transition(element), element.transition.revocation_epoch};
}

// Compares a freshly verified chain with a checkpoint remembered from before. The head alone
// settles account changes, rollbacks and forks at equal height; a longer chain must also contain
// the pinned element at its old position.
Status check_pin(std::span<const TransitionElement> chain, const TrustCheckpoint& head,
                 const TrustCheckpoint& pin) {
    if (pin.account_id != head.account_id) return Error("trust account changed");
    if (head.sequence < pin.sequence || head.revocation_epoch < pin.revocation_epoch) {
        return Error("trust rollback detected");
    }
    if (head.sequence == pin.sequence && head.head_hash != pin.head_hash) {
        return Error("trust fork detected");
    }
    // Sequence n sits at index n - 1, so a pin at sequence 5 is looked up at index 4. A pin of 0
    // is mapped to index 0, because subtracting would wrap to a huge number.
    std::uint64_t position = pin.sequence == 0 ? 0 : pin.sequence - 1;
    if (position >= chain.size()) return Error("verified response skipped pinned checkpoint");
    if (hash_transition(chain[static_cast<std::size_t>(position)]) != pin.head_hash) {
        return Error("trust fork detected at pinned checkpoint");
    }
    return {};
}

}  // namespace

std::size_t count_active_devices(const std::map<Uuid, VerifiedDevice>& devices) {
    std::size_t n = 0;
    for (const auto& [id, device] : devices) {
        if (is_active(device)) ++n;
    }
    return n;
}

// Revoked devices are included, since they stay in the roster. This gives a suffix the same
// duplicate check that a full chain builds up while it replays.
std::set<Hash32> fingerprint_set(const VerifiedRoster& roster) {
    std::set<Hash32> out;
    for (const auto& [id, device] : roster.devices) {
        out.insert(device_fingerprint(device.signing_key, device.olm_key));
    }
    return out;
}

Status add_roster_device(std::map<Uuid, VerifiedDevice>& devices, std::set<Hash32>& admitted,
                         const TrustTransition& t, const Hash32& fingerprint) {
    if (devices.contains(t.subject_device_id)) return Error("duplicate device identity");
    // The insert is both test and update, so a failure in the key loop below leaves the
    // fingerprint in the set.
    if (!admitted.insert(fingerprint).second) return Error("duplicate device identity");
    // A fingerprint covers both keys together, so a device that reuses just one old key has a new
    // fingerprint and passes the test above. This loop catches it, against revoked devices too.
    for (const auto& [id, device] : devices) {
        if (device.signing_key == t.subject_signing_key || device.olm_key == t.subject_olm_key) {
            return Error("device identity key reuse");
        }
    }
    devices.emplace(t.subject_device_id,
                    VerifiedDevice{t.subject_device_id, t.subject_signing_key, t.subject_olm_key,
                                   t.key_version, DeviceState::active});
    return {};
}

Result<VerifiedRoster> verify_trust_chain(std::span<const TransitionElement> chain,
                                          const std::optional<TrustCheckpoint>& pinned) {
    if (chain.empty()) return Error("trust chain is empty");
    if (chain.front().transition.action != TransitionAction::Genesis) {
        return Error("trust chain does not start with genesis");
    }
    VerifiedRoster roster;
    std::set<Hash32> admitted;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const TransitionElement& element = chain[i];
        const TrustTransition& t = element.transition;
        if (auto ok = verify_transition(element); !ok) {
            return std::move(ok).error().context("trust transition signature invalid");
        }
        // The first element has no predecessor; the genesis test above stands in for this check.
        if (i > 0) {
            if (auto ok = check_transition_successor(t, chain[i - 1]); !ok) {
                return std::move(ok).error().context("invalid trust transition successor");
            }
        }
        Hash32 fingerprint = device_fingerprint(t.subject_signing_key, t.subject_olm_key);
        Status step;
        switch (t.action) {
            case TransitionAction::Genesis:
                if (i != 0 || !roster.devices.empty()) return Error("duplicate genesis");
                // Genesis bypasses admit, because the roster is still empty and no actor could be
                // found in it.
                step = add_roster_device(roster.devices, admitted, t, fingerprint);
                break;
            case TransitionAction::Add:
                step = admit(roster.devices, admitted, roster.revoked_fingerprints, t, fingerprint,
                             kChainTexts);
                break;
            case TransitionAction::Revoke:
                step = revoke(roster.devices, roster.revoked_fingerprints, t, fingerprint,
                              kChainTexts);
                break;
        }
        if (!step) return std::move(step).error();
    }
    roster.checkpoint = head_of(chain.back());
    // The pin is compared only after the full replay, so its hash is matched against elements that
    // have already been verified.
    if (pinned) {
        if (auto ok = check_pin(chain, roster.checkpoint, *pinned); !ok) {
            return std::move(ok).error();
        }
    }
    return roster;
}

// The base is taken as already verified and is not checked again. An empty suffix returns an
// unchanged copy of it.
Result<VerifiedRoster> verify_trust_suffix(const VerifiedRoster& base,
                                           std::span<const TransitionElement> suffix) {
    VerifiedRoster roster = base;
    for (const TransitionElement& element : suffix) {
        const TrustTransition& t = element.transition;
        // A reference into the roster, so its fields change once the checkpoint is replaced at the
        // end of the pass.
        const TrustCheckpoint& head = roster.checkpoint;
        if (auto ok = verify_transition(element); !ok) {
            return std::move(ok).error().context("trust suffix signature invalid");
        }
        // Only a revocation raises the epoch. From a head at sequence 7 and epoch 2, an add must
        // carry 8 and 2, a revocation 8 and 3.
        std::uint64_t expected_epoch = head.revocation_epoch;
        if (t.action == TransitionAction::Revoke) {
            if (head.revocation_epoch == kMaxU64) return Error("revocation epoch overflow");
            expected_epoch = head.revocation_epoch + 1;
        }
        // The maximum test stands before the addition, which would otherwise wrap to 0 and accept
        // a restarted sequence.
        if (t.action == TransitionAction::Genesis || t.account_id != head.account_id ||
            head.sequence == kMaxU64 || t.sequence != head.sequence + 1 ||
            t.parent_hash != head.head_hash || t.revocation_epoch != expected_epoch) {
            return Error("trust suffix is not the unique successor of the pinned head");
        }
        if (auto ok = check_transition_shape(t); !ok) {
            return std::move(ok).error().context("trust suffix action shape invalid");
        }
        Hash32 fingerprint = device_fingerprint(t.subject_signing_key, t.subject_olm_key);
        Status step;
        if (t.action == TransitionAction::Add) {
            // Rebuilt for each add, so it also holds devices added earlier in the same suffix.
            std::set<Hash32> admitted = fingerprint_set(roster);
            step = admit(roster.devices, admitted, roster.revoked_fingerprints, t, fingerprint,
                         kSuffixTexts);
        } else {
            // Genesis was refused above, so what is not an add is handled as a revocation.
            step =
                revoke(roster.devices, roster.revoked_fingerprints, t, fingerprint, kSuffixTexts);
        }
        if (!step) return std::move(step).error();
        // The next element must name this one as its parent, so the head has to move before the
        // loop goes on.
        roster.checkpoint = head_of(element);
    }
    return roster;
}

}  // namespace quorvel::trust
