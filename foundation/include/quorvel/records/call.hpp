#pragma once
// ICE configuration and call signaling records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"

namespace quorvel::records {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;    // no default: null in the array form
    std::optional<std::string> credential;  // no default: null in the array form

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Reply of GET /v1/calls/ice-config.
struct IceConfigResponse {
    std::vector<IceServer> ice_servers;
    std::uint64_t ttl_seconds = 0;

    friend bool operator==(const IceConfigResponse&, const IceConfigResponse&) = default;
};

// The payload of both signaling records, an internally tagged value with one
// variant: {"kind":"opaque","ciphertext":"<standard base64 with padding>"}.
struct RtcSignalPayload {
    std::string ciphertext;

    friend bool operator==(const RtcSignalPayload&, const RtcSignalPayload&) = default;
};

// Sent on the signaling websocket, one per text frame.
struct RtcSignalRequest {
    std::string type = "webrtc";
    std::uint8_t version = 1;
    Uuid call_id;
    Uuid conversation_id;
    Uuid target_device_id;
    RtcSignalPayload payload;

    friend bool operator==(const RtcSignalRequest&, const RtcSignalRequest&) = default;
};

// Received on the signaling websocket, one per text frame.
struct RtcSignalEnvelope {
    std::string type;
    std::uint8_t version = 0;
    Uuid call_id;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid target_device_id;
    RtcSignalPayload payload;

    friend bool operator==(const RtcSignalEnvelope&, const RtcSignalEnvelope&) = default;
};

}  // namespace quorvel::records
