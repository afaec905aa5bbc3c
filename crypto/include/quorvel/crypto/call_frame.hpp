#pragma once
// Call keys and call frames: every signaling payload of a call is sealed under the
// call's own key with XChaCha20-Poly1305 behind an explicit sequence number.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/content_records.hpp"

namespace quorvel::crypto {

inline constexpr std::string_view kCallNonceLabel = "quorvel-call-nonce-v1";
inline constexpr std::int64_t kCallSecretLifetimeMs = 60000;

// A fresh call secret for `conversation_id`, issued now and valid for 60 s.
Result<CallSecret> new_call_secret(const Uuid& conversation_id);
// The same with an explicit issue time (tests and clocks of the caller's choosing).
Result<CallSecret> new_call_secret_at(const Uuid& conversation_id, std::int64_t now_ms);

std::string encode_call_frame_aad(std::uint64_t version, const Uuid& call_id,
                                  const Uuid& conversation_id, const Uuid& sender_device_id,
                                  std::uint64_t sequence);

// 8-byte big-endian sequence number, ciphertext, 16-byte tag. A sequence number
// that this process already used under the call id (or a lower one) is refused, so
// a nonce is never used twice under one call key.
Result<std::vector<std::uint8_t>> encrypt_call_frame(const CallSecret& secret,
                                                     const Uuid& sender_device_id,
                                                     std::uint64_t sequence,
                                                     std::span<const std::uint8_t> payload);

// The highest sequence number this process sealed under `call_id` (0: none yet); a
// call session that starts again under the same key continues above it.
std::uint64_t last_sealed_call_frame_sequence(const Uuid& call_id);

struct OpenedCallFrame {
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

// Opens one frame that claims to come from `sender_device_id`. Stateless: order and
// replay are judged by InboundCallFrames.
Result<OpenedCallFrame> decrypt_call_frame(const CallSecret& secret, const Uuid& sender_device_id,
                                           std::span<const std::uint8_t> frame);

// The receiving side of one call: accepts only frames whose sequence number is above
// the last accepted one, so a replayed or reordered frame is dropped.
class InboundCallFrames {
  public:
    InboundCallFrames(CallSecret secret, Uuid sender_device_id);

    // The payload, or an error for a frame that does not open ("authenticate call
    // frame", ...) or that is not newer than the last accepted frame
    // ("stale or replayed call frame").
    Result<OpenedCallFrame> open(std::span<const std::uint8_t> frame);
    std::optional<std::uint64_t> last_accepted() const { return last_accepted_; }

  private:
    CallSecret secret_;
    Uuid sender_;
    std::optional<std::uint64_t> last_accepted_;
};

}  // namespace quorvel::crypto
