/*
 * Writes an identity to a snapshot record and rebuilds it, with the account and sessions as
 * pickles under the caller's key. Restoring verifies the bundle and compares its keys with those
 * of the unpickled account before it takes over sessions and pins. Sessions are unpickled at once,
 * or kept as dormant pickles with a copy of the key until wake_peer_sessions moves a peer's into
 * the live map. Encoding merges both sets, so sleeping sessions need not be woken to be saved.
 */
#include "quorvel/crypto/snapshot.hpp"

#include <sodium.h>

#include <algorithm>
#include <iterator>

#include "olm_support.hpp"

namespace quorvel::crypto {

Result<std::string> encode_encrypted_snapshot(const E2eeIdentity& identity, PickleKey key) {
    EncryptedSnapshot snapshot;
    snapshot.version = 1;
    snapshot.device_id = identity.device_id;
    // Peers in id order, each list oldest first: the dormant sessions as they were read,
    // then the live ones.
    static const std::map<Uuid, std::vector<std::string>> kNone;
    const auto& dormant = identity.dormant ? identity.dormant->pickles : kNone;
    auto live = identity.sessions.begin();
    auto asleep = dormant.begin();
    while (live != identity.sessions.end() || asleep != dormant.end()) {
        // A merge of two sorted maps. When a peer is in both, both flags are true and its dormant
        // pickles go first, as the older ones. With dormant {A, C} and live {B, C} the order is A,
        // B, C dormant, C live.
        const bool take_asleep = asleep != dormant.end() &&
                                 (live == identity.sessions.end() || asleep->first <= live->first);
        const bool take_live = live != identity.sessions.end() &&
                               (asleep == dormant.end() || live->first <= asleep->first);
        const Uuid peer = take_asleep ? asleep->first : live->first;
        if (take_asleep) {
            // Copied without being encrypted again, so these stay under the key they were read
            // with; `key` has to be that same key for the snapshot to restore.
            for (const auto& pickle : asleep->second) snapshot.sessions.push_back({peer, pickle});
            ++asleep;
        }
        if (take_live) {
            for (const auto& session : live->second) {
                auto pickle = detail::pickle_session(session.get(), key);
                if (!pickle)
                    return std::move(pickle).error().context("encode encrypted crypto snapshot");
                snapshot.sessions.push_back({peer, std::move(*pickle)});
            }
            ++live;
        }
    }
    snapshot.public_bundle = identity.public_bundle;
    auto account = detail::pickle_account(identity.account.get(), key);
    if (!account) return std::move(account).error().context("encode encrypted crypto snapshot");
    snapshot.account_pickle = std::move(*account);
    // The map key is not written, as restoring takes it from the bundle's own device_id.
    for (const auto& [id, bundle] : identity.peer_pins) snapshot.peer_pins.push_back(bundle);
    return write_encrypted_snapshot_record(snapshot);
}

Result<E2eeIdentity> restore_encrypted_snapshot(std::string_view text, PickleKey key,
                                                SessionLoading loading) {
    auto snapshot = read_encrypted_snapshot_record(text);
    if (!snapshot) return std::move(snapshot).error().context("decode encrypted crypto snapshot");
    if (snapshot->version != 1) return Error("unsupported crypto snapshot version");
    if (auto st = verify_device_key_bundle(snapshot->public_bundle, snapshot->device_id); !st) {
        return std::move(st).error();
    }

    E2eeIdentity identity;
    auto account = detail::unpickle_account(snapshot->account_pickle, key);
    if (!account) return std::move(account).error().context("decrypt Olm account");
    identity.account = std::move(*account);

    auto keys = detail::read_identity_keys(identity.account.get());
    if (!keys) return std::move(keys).error().context("crypto snapshot public identity mismatch");
    // Ties the readable bundle to the encrypted account: a validly signed bundle of a different
    // account is refused here.
    if (keys->curve25519 != snapshot->public_bundle.curve25519 ||
        keys->ed25519 != snapshot->public_bundle.ed25519) {
        return Error("crypto snapshot public identity mismatch");
    }

    // Pickles are not opened in this mode, so a damaged one is first reported by
    // wake_peer_sessions.
    if (loading == SessionLoading::on_demand) {
        identity.dormant = std::make_unique<DormantSessions>();
        std::copy(key.begin(), key.end(), identity.dormant->key.begin());
        for (auto& entry : snapshot->sessions) {
            identity.dormant->pickles[entry.peer_device_id].push_back(std::move(entry.pickle));
        }
    } else {
        for (const auto& entry : snapshot->sessions) {
            auto session = detail::unpickle_session(entry.pickle, key);
            if (!session) return std::move(session).error().context("decrypt Olm session");
            identity.sessions[entry.peer_device_id].push_back(std::move(*session));
        }
    }
    for (auto& pin : snapshot->peer_pins) {
        if (auto st = verify_device_key_bundle(pin, pin.device_id); !st)
            return std::move(st).error();
        // Copied out first because the pin is moved in the same call that uses its id as the key.
        const Uuid id = pin.device_id;
        if (!identity.peer_pins.emplace(id, std::move(pin)).second) {
            return Error("duplicate peer key pin");
        }
    }
    identity.public_bundle = std::move(snapshot->public_bundle);
    identity.device_id = snapshot->device_id;
    return identity;
}

DormantSessions::~DormantSessions() { sodium_memzero(key.data(), key.size()); }

// Has to run before a peer's sessions are looked up in identity.sessions. A peer with nothing
// dormant is a success, so repeated calls do no harm.
Status wake_peer_sessions(E2eeIdentity& identity, const Uuid& peer) {
    if (!identity.dormant) return {};
    auto found = identity.dormant->pickles.find(peer);
    if (found == identity.dormant->pickles.end()) return {};
    std::vector<OlmSessionPtr> woken;
    woken.reserve(found->second.size());
    for (const auto& pickle : found->second) {
        auto session = detail::unpickle_session(pickle, identity.dormant->key);
        // Nothing in the identity has changed yet, so a failure on one pickle leaves the peer's
        // whole list dormant.
        if (!session) return std::move(session).error().context("decrypt Olm session");
        woken.push_back(std::move(*session));
    }
    auto& list = identity.sessions[peer];
    // Inserted at the front, since sessions added while these slept are newer and the list runs
    // oldest first.
    list.insert(list.begin(), std::make_move_iterator(woken.begin()),
                std::make_move_iterator(woken.end()));
    // Without this the next snapshot would hold these sessions twice, once dormant and once live.
    identity.dormant->pickles.erase(found);
    return {};
}

}  // namespace quorvel::crypto
