#pragma once
// Delivery roster, account device, trust chain and device-link records.
// Binary values in these records are URL-safe unpadded base64 texts, kept as
// texts here; their users decode and check them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"

namespace quorvel::records {

struct DeliveryBoundary {
    std::uint64_t sequence = 0;
    std::string head_hash;
    std::uint64_t revocation_epoch = 0;

    friend bool operator==(const DeliveryBoundary&, const DeliveryBoundary&) = default;
};

struct DeliveryDevice {
    Uuid device_id;
    std::string key_bundle;

    friend bool operator==(const DeliveryDevice&, const DeliveryDevice&) = default;
};

struct DeliveryAccount {
    Uuid account_id;
    DeliveryBoundary boundary;
    std::vector<DeliveryDevice> devices;

    friend bool operator==(const DeliveryAccount&, const DeliveryAccount&) = default;
};

// Reply of GET /v2/conversations/{id}/delivery-roster.
struct DeliveryRoster {
    Uuid conversation_id;
    std::vector<DeliveryAccount> accounts;

    friend bool operator==(const DeliveryRoster&, const DeliveryRoster&) = default;
};

struct TrustSummary {
    std::uint64_t sequence = 0;
    std::string head_hash;
    std::uint64_t revocation_epoch = 0;

    friend bool operator==(const TrustSummary&, const TrustSummary&) = default;
};

// One device of the account. "created_at" is also read for added_at_ms and
// "last_seen_at" for last_seen_at_ms; both take an integer of milliseconds or
// an RFC 3339 text. Written with all seven members under their first keys.
struct AccountDevice {
    Uuid device_id;
    std::string name;
    std::string platform;
    DeviceState state = DeviceState::active;
    std::int64_t added_at_ms = 0;
    std::optional<std::int64_t> last_seen_at_ms;  // defaults to absent
    bool current = false;                         // defaults to false

    friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
};

// Reply of GET /v2/account/devices.
struct DevicesResponse {
    Uuid account_id;
    Uuid current_device_id;
    TrustSummary trust;
    std::vector<AccountDevice> devices;

    friend bool operator==(const DevicesResponse&, const DevicesResponse&) = default;
};

// Reply of POST /v2/account/trust/genesis.
struct Response {
    Uuid account_id;
    TrustSummary trust;

    friend bool operator==(const Response&, const Response&) = default;
};

struct TrustTransitionWire {
    std::string signed_bytes;
    std::string signature;

    friend bool operator==(const TrustTransitionWire&, const TrustTransitionWire&) = default;
};

// Reply of GET /v2/account/trust.
struct TrustResponse {
    Uuid account_id;
    std::uint64_t sequence = 0;
    std::string head_hash;
    std::uint64_t revocation_epoch = 0;
    std::vector<TrustTransitionWire> transitions;

    friend bool operator==(const TrustResponse&, const TrustResponse&) = default;
};

// Reply of GET /v2/device-links/{id} (read only). "expires_at" is also read
// for expires_at_ms. Only link_id, state and expires_at_ms are required.
struct DeviceLinkSummary {
    Uuid link_id;
    LinkState state = LinkState::pending;
    std::int64_t expires_at_ms = 0;
    std::string target_name;
    std::string target_platform;
    std::string sas;
    std::optional<Uuid> target_device_id;
    std::optional<std::string> target_bundle;
    std::optional<std::string> transcript_hash;
    std::optional<std::string> target_pop;

    friend bool operator==(const DeviceLinkSummary&, const DeviceLinkSummary&) = default;
};

// One relayed Noise message; also the body of the relay post.
struct NoiseRelayFrame {
    std::string sender_role;  // "issuer" or "target"
    std::uint16_t frame_sequence = 0;
    std::string frame;

    friend bool operator==(const NoiseRelayFrame&, const NoiseRelayFrame&) = default;
};

struct NoiseRelayResponse {
    std::uint16_t protocol_version = 0;
    std::string capability_hash;
    std::string origin_hash;
    std::string expires_at;  // RFC 3339 text, parsed by the relay client
    std::vector<NoiseRelayFrame> peer_frames;

    friend bool operator==(const NoiseRelayResponse&, const NoiseRelayResponse&) = default;
};

}  // namespace quorvel::records
