#pragma once
// A recorded voice note handed over for sending: its sound is kept with it until its turn
// comes, then sealed under the event id it was handed over with, uploaded, and its record
// queued for every recipient device. The hand-over runner (sending/hand_over.hpp) drives it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/blob_send.hpp"
#include "backend/sending/hand_over.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/handed_over.hpp"

namespace quorvel::app {

inline constexpr std::string_view kVoiceSentPrefix = "E2EE-голосовое отправлено · ";

// The status text of a sent note: the prefix, then duration_ms / 1000 with one decimal
// (exact ties to even) and " с".
std::string voice_sent_status(std::uint32_t duration_ms);

// The kept item of a recorded note: the record the window shows while it waits (its
// duration and waveform; blob and key follow the upload).
store::HandedOver voice_note_hand_over(const Uuid& conversation_id, const Uuid& client_event_id,
                                       const Bytes& wav, std::uint32_t duration_ms,
                                       std::int64_t created_at_ms);

// Seals, uploads and queues the note's sound for `recipients` (this device left out), after
// checking that this device's keys are published. A note without its sound, or a
// conversation whose roster has none of the recipients, can never be sent; an upload or a
// roster that fails now is held.
boost::asio::awaitable<SealOutcome> seal_kept_voice_note(const api::DeviceApiClient& client,
                                                         const store::HandedOver& item,
                                                         const Bytes& wav,
                                                         std::vector<Uuid> recipients);

// The status a sent note ends with after the flush that followed its sealing.
std::string voice_note_flush_text(const FlushReport& flushed, const store::HandedOver& item);

}  // namespace quorvel::app
