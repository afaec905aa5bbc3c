#pragma once
// Trusted-device envelopes: content bound to its conversation, event and both
// devices, sealed for one recipient device with an Olm 1:1 session.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/canonical.hpp"

namespace quorvel::crypto {

// The Olm plaintext of every envelope.
struct BoundContent {
    std::uint8_t version = 1;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid recipient_device_id;
    Uuid client_event_id;
    std::string content_kind;
    std::vector<std::uint8_t> body;

    friend bool operator==(const BoundContent&, const BoundContent&) = default;
};

struct OlmEnvelope {
    std::uint8_t version = 1;
    Uuid sender_device_id;
    std::string sender_curve25519;
    Uuid recipient_device_id;
    std::string recipient_curve25519;
    records::OlmWireMessage olm_message;  // type 0 pre-key, 1 normal; the message bytes

    friend bool operator==(const OlmEnvelope&, const OlmEnvelope&) = default;
};

std::string encode_bound_content(const BoundContent& content);
std::string encode_olm_envelope(const OlmEnvelope& envelope);
// Record readers (object or array form). The envelope reader also refuses a message
// type other than 0 or 1 and a body that is not an Olm message of that type.
Result<BoundContent> read_bound_content(std::string_view json);
Result<OlmEnvelope> read_olm_envelope(std::string_view json);

// Seals `body` for one recipient device and returns the OlmEnvelope JSON text. The
// identity gains an outbound session when it had none for that device.
Result<std::string> seal_trusted_device_content(
    E2eeIdentity& identity, const trust::DeliveryKeyBundle& recipient, const Uuid& conversation_id,
    const Uuid& client_event_id, std::string_view content_kind, std::span<const std::uint8_t> body);

// Opens one envelope from `sender`, checking that it names both devices and keys and
// that its content belongs to the expected conversation and event. Sessions created
// or advanced stay in the identity even when a later check fails.
Result<BoundContent> open_trusted_device_envelope(E2eeIdentity& identity,
                                                  const trust::DeliveryKeyBundle& sender,
                                                  std::string_view envelope_text,
                                                  const Uuid& conversation_id,
                                                  const Uuid& client_event_id);

// Decrypts one Olm message from a peer device: stored sessions newest first; a
// pre-key message that none of them can decrypt and that none of them was made
// from opens a new inbound session.
Result<std::vector<std::uint8_t>> olm_decrypt_from_device(E2eeIdentity& identity,
                                                          const Uuid& sender_device_id,
                                                          std::string_view sender_curve25519,
                                                          const records::OlmWireMessage& message);

// The parsed key bundle of one delivery roster device (unpadded base64url text).
Result<trust::DeliveryKeyBundle> decode_sender_delivery_bundle(const Uuid& device_id,
                                                               std::string_view key_bundle);
inline Result<trust::DeliveryKeyBundle> decode_sender_delivery_bundle(
    const records::DeliveryDevice& device) {
    return decode_sender_delivery_bundle(device.device_id, device.key_bundle);
}

}  // namespace quorvel::crypto
