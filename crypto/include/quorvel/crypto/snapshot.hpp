#pragma once
// The encrypted crypto snapshot: the whole E2EE identity as one JSON text, with the
// Olm account and sessions pickled by libolm under the 32-byte pickle key.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/identity.hpp"

namespace quorvel::crypto {

inline constexpr std::size_t kPickleKeySize = 32;
using PickleKey = std::span<const std::uint8_t, kPickleKeySize>;

struct EncryptedSession {
    Uuid peer_device_id;
    std::string pickle;

    friend bool operator==(const EncryptedSession&, const EncryptedSession&) = default;
};

struct EncryptedSnapshot {
    std::uint8_t version = 1;
    Uuid device_id;
    DeviceKeyBundle public_bundle;
    std::string account_pickle;
    std::vector<EncryptedSession> sessions;
    std::vector<DeviceKeyBundle> peer_pins;

    friend bool operator==(const EncryptedSnapshot&, const EncryptedSnapshot&) = default;
};

std::string write_encrypted_snapshot_record(const EncryptedSnapshot& snapshot);
Result<EncryptedSnapshot> read_encrypted_snapshot_record(std::string_view json);

// The snapshot JSON text of `identity` ("encode encrypted crypto snapshot").
Result<std::string> encode_encrypted_snapshot(const E2eeIdentity& identity, PickleKey key);
enum class SessionLoading {
    all,        // every session is unpickled now
    on_demand,  // sessions stay dormant until an operation on their peer wakes them
};

// The identity back from its snapshot, with every bundle and pin verified. Loaded on
// demand, a session that does not unpickle fails only the operations on its own peer, and
// the sessions never woken are written back by encode_encrypted_snapshot as they were
// read: the cost of a transaction then follows the peers it touches, not every peer ever
// talked to.
Result<E2eeIdentity> restore_encrypted_snapshot(std::string_view snapshot, PickleKey key,
                                                SessionLoading loading = SessionLoading::all);

}  // namespace quorvel::crypto
