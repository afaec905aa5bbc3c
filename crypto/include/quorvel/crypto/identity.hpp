#pragma once
// This device's end-to-end identity: its Olm account, the signed public key bundle
// that peers and the server see, its Olm sessions and the peer bundles it pinned.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

struct OlmAccount;
struct OlmSession;

namespace quorvel::crypto {

struct OlmAccountDeleter {
    void operator()(::OlmAccount* account) const noexcept;
};
struct OlmSessionDeleter {
    void operator()(::OlmSession* session) const noexcept;
};
// Owned libolm objects; their memory is wiped when they are released.
using OlmAccountPtr = std::unique_ptr<::OlmAccount, OlmAccountDeleter>;
using OlmSessionPtr = std::unique_ptr<::OlmSession, OlmSessionDeleter>;

// The five signed fields of a device key bundle.
struct UnsignedKeyBundle {
    std::uint8_t version = 1;
    Uuid device_id;
    std::string curve25519;    // unpadded standard base64, 32 bytes
    std::string ed25519;       // unpadded standard base64, 32 bytes
    std::string fallback_key;  // unpadded standard base64, 32 bytes
};

// A device's public keys signed with its own Ed25519 key.
struct DeviceKeyBundle {
    std::uint8_t version = 1;
    Uuid device_id;
    std::string curve25519;
    std::string ed25519;
    std::string fallback_key;
    std::string signature;  // unpadded standard base64, 64 bytes

    friend bool operator==(const DeviceKeyBundle&, const DeviceKeyBundle&) = default;
};

// Sessions of a restored snapshot that no operation has needed yet: their pickles as
// stored (per peer device, oldest first) and the key that opens them, wiped on release.
struct DormantSessions {
    DormantSessions() = default;
    DormantSessions(const DormantSessions&) = delete;
    DormantSessions& operator=(const DormantSessions&) = delete;
    ~DormantSessions();

    std::map<Uuid, std::vector<std::string>> pickles;
    std::array<std::uint8_t, 32> key{};
};

// The whole end-to-end state of this device while one worker task holds it.
struct E2eeIdentity {
    OlmAccountPtr account;
    DeviceKeyBundle public_bundle;
    // Per peer device, its sessions oldest first; a list that exists is never empty. A
    // peer's sessions may still be dormant (see wake_peer_sessions) after a restore that
    // loads them on demand.
    std::map<Uuid, std::vector<OlmSessionPtr>> sessions;
    std::map<Uuid, DeviceKeyBundle> peer_pins;
    Uuid device_id;
    std::unique_ptr<DormantSessions> dormant;
};

// Moves the dormant sessions of `peer`, if any, into `sessions`, ahead of any made since
// the restore ("decrypt Olm session" when one does not unpickle; nothing moves then).
Status wake_peer_sessions(E2eeIdentity& identity, const Uuid& peer);

// This device's own public keys as raw bytes.
struct LocalIdentityKeys {
    std::array<std::uint8_t, 32> ed25519{};
    std::array<std::uint8_t, 32> curve25519{};
    std::array<std::uint8_t, 32> fallback_key{};
    Uuid device_id;
};

// A new Olm account with one fallback key and its signed bundle for `device_id`.
Result<E2eeIdentity> create_device_identity(const Uuid& device_id);

// The exact bytes the bundle signature covers.
Result<std::string> encode_unsigned_key_bundle(const UnsignedKeyBundle& bundle);
// All six fields, compact, in order.
std::string encode_device_key_bundle(const DeviceKeyBundle& bundle);
// The identity's own bundle as compact JSON ("encode public device key bundle").
Result<std::string> encode_public_key_bundle(const E2eeIdentity& identity);
// The body of the key upload request: {"key_bundle":[...bytes of the bundle text...]}.
Result<std::string> encode_key_bundle_upload(const E2eeIdentity& identity);
// Reads a DeviceKeyBundle record (object or array form).
Result<DeviceKeyBundle> read_device_key_bundle(std::string_view json);

Status verify_device_key_bundle(const DeviceKeyBundle& bundle, const Uuid& expected_device_id);
Result<LocalIdentityKeys> parse_local_identity_keys(const E2eeIdentity& identity);
// Ed25519 signature of `message` with the account's signing key.
std::array<std::uint8_t, 64> sign_with_account(const E2eeIdentity& identity,
                                               std::span<const std::uint8_t> message);

// The account's own identity keys as libolm reports them (unpadded standard base64).
struct AccountIdentityKeys {
    std::string curve25519;
    std::string ed25519;
};
Result<AccountIdentityKeys> account_identity_keys(const E2eeIdentity& identity);

}  // namespace quorvel::crypto
