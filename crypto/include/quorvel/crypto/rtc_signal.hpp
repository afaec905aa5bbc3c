#pragma once
// Call signals: every WebRTC signaling message of a call is a small JSON value that travels
// as a call frame (length-prefixed, padded to an even length, sealed under the call key)
// inside the "opaque" payload of a websocket record. The server routes the records and
// sees only ciphertext.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/content_records.hpp"
#include "quorvel/json/tree.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/records/call.hpp"

namespace quorvel::crypto {

inline constexpr std::size_t kMaxRtcSignalJsonBytes = 30000;
inline constexpr std::string_view kRtcSignalTooLarge = "WebRTC signal слишком большой";
inline constexpr std::string_view kRtcSignalCorrupt = "Повреждённый WebRTC signal";

// The sequence numbers of one call session's outgoing frames. Each seal takes the next
// value with a single atomic increment, so concurrent senders never share one. A session
// for a call id that this process already sealed frames under continues above the highest
// number used, because the call key's nonces must never repeat.
class RtcSignalCounter {
  public:
    explicit RtcSignalCounter(std::uint64_t last_used = 0) : last_(last_used) {}
    // A counter for a new session of `call_id`.
    static std::uint64_t start_for(const Uuid& call_id);

    // Advances the counter and returns the new value.
    std::uint64_t next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint64_t last() const { return last_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> last_;
};

// Writes the signal as compact JSON with sorted keys, frames and seals it with the next
// sequence number of `counter`. An oversized signal fails with kRtcSignalTooLarge before
// the counter moves. Errors carry one text only.
Result<std::vector<std::uint8_t>> seal_rtc_signal(const CallSecret& secret,
                                                  const Uuid& own_device_id,
                                                  RtcSignalCounter& counter,
                                                  const json::Value& signal);

struct OpenedRtcSignal {
    std::uint64_t sequence = 0;
    json::JsonNode signal;
};

// Opens a frame sealed by `sender_device_id` and reads the JSON value inside it (any JSON
// type). Errors carry one text only.
Result<OpenedRtcSignal> open_rtc_signal_frame(const CallSecret& secret,
                                              const Uuid& sender_device_id,
                                              std::span<const std::uint8_t> frame);
// The same, the value alone.
Result<json::JsonNode> open_rtc_signal(const CallSecret& secret, const Uuid& sender_device_id,
                                       std::span<const std::uint8_t> frame);

// The websocket text of an RtcSignalRequest carrying `frame` to `target_device_id`.
std::string write_rtc_signal_request(const CallSecret& secret, const Uuid& target_device_id,
                                     std::span<const std::uint8_t> frame);

// Seals the signal and writes the request text in one step.
Result<std::string> seal_rtc_signal_request(const CallSecret& secret, const Uuid& own_device_id,
                                            const Uuid& peer_device_id, RtcSignalCounter& counter,
                                            const json::Value& signal);

// Reads the text of one websocket message as an RtcSignalEnvelope.
Result<records::RtcSignalEnvelope> read_rtc_signal_envelope(std::string_view text);

// An envelope belongs to the running call when its type is exactly "webrtc", its version
// 1, its call and conversation are the call's, it comes from the peer and is meant for
// this device.
bool rtc_envelope_belongs_to_call(const records::RtcSignalEnvelope& envelope,
                                  const CallSecret& secret, const Uuid& own_device_id,
                                  const Uuid& peer_device_id);

// The receiving side of one call session: checks, decodes and opens each incoming message
// and keeps the highest sequence number accepted from the peer.
class RtcSignalInbox {
  public:
    RtcSignalInbox(CallSecret secret, Uuid own_device_id, Uuid peer_device_id);

    struct Outcome {
        enum class Kind {
            ignored,  // not for this call, unreadable, or a replayed/older frame: dropped
            signal,   // a fresh signal from the peer
            failed,   // the message is for this call but cannot be opened: `error`
        };
        Kind kind = Kind::ignored;
        json::JsonNode signal;
        std::uint64_t sequence = 0;
        std::string error;
    };

    Outcome receive(std::string_view text);
    std::optional<std::uint64_t> last_accepted() const { return last_accepted_; }

  private:
    CallSecret secret_;
    Uuid own_;
    Uuid peer_;
    std::optional<std::uint64_t> last_accepted_;
};

}  // namespace quorvel::crypto
