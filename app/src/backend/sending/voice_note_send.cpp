/*
 * Turns a recorded voice note into an item of the hand-over queue, and later turns that kept item
 * into outbox content. The item first carries a provisional record with sizes and waveform but no
 * blob; sealing then encrypts the sound, uploads the ciphertext and delivers a final record under
 * the same event id. Sealing and the closing status text both read the duration back from the
 * provisional record. Each sealing failure is sorted into held, to be tried again, or never.
 */
#include "backend/sending/voice_note_send.hpp"

#include <utility>

#include <charconv>

#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kKeysCheckFailed = "Не удалось проверить ключи E2EE";
constexpr std::string_view kNotSentPrefix = "Не удалось отправить голосовое: ";
constexpr std::string_view kSyncStartFailed = "Не удалось запустить синхронизацию";
constexpr std::string_view kLeftInOutbox = "Голосовое осталось в outbox";
// Followed by the refusal recorded on the note, which is set aside as not delivered.
constexpr std::string_view kNotDelivered = "Голосовое не доставлено: ";
constexpr std::string_view kNoRecipients = "voice note has no recipient devices";
constexpr std::string_view kSoundMissing = "recorded sound is missing";

}  // namespace

// Rounds to one decimal: 12345 ms becomes 12.345 and then "12.3 с". Even the largest 32-bit
// duration has seven digits before the point, so the 32-byte buffer cannot overflow and the error
// code is not looked at.
std::string voice_sent_status(std::uint32_t duration_ms) {
    const float seconds = static_cast<float>(duration_ms) / 1000.0f;
    char digits[32];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 1);
    return std::string(kVoiceSentPrefix) + std::string(digits, written.ptr) + " с";
}

store::HandedOver voice_note_hand_over(const Uuid& conversation_id, const Uuid& client_event_id,
                                       const Bytes& wav, std::uint32_t duration_ms,
                                       std::int64_t created_at_ms) {
    records::VoiceNoteContent shown;
    shown.version = 1;
    shown.conversation_id = conversation_id;
    shown.client_event_id = client_event_id;
    shown.mime = std::string(crypto::kVoiceNoteMime);
    shown.duration_ms = duration_ms;
    shown.waveform = crypto::voice_note_waveform(wav);
    shown.plaintext_size = wav.size();
    // Computed before anything is encrypted, from the fixed overhead that sealing adds to the
    // sound.
    shown.ciphertext_size = wav.size() + crypto::kVoiceNoteSealOverhead;
    store::HandedOver item;
    item.client_event_id = client_event_id;
    item.conversation_id = conversation_id;
    item.created_at_ms = created_at_ms;
    item.kind = store::HandOverKind::voice;
    item.mime = shown.mime;
    records::serialize_voice_note_content(shown, item.shown_body);
    return item;
}

// The client, item and sound are held by reference across every co_await, so the caller must keep
// them alive until the coroutine ends.
asio::awaitable<SealOutcome> seal_kept_voice_note(const api::DeviceApiClient& client,
                                                  const store::HandedOver& item, const Bytes& wav,
                                                  std::vector<Uuid> recipients) {
    if (wav.empty()) {
        co_return SealOutcome::never(std::string(kNotSentPrefix) + std::string(kSoundMissing));
    }
    // Done before the empty check, so a list holding just this device counts as having no
    // recipients.
    std::erase(recipients, client.device_id);
    if (recipients.empty()) {
        co_return SealOutcome::never(std::string(kNotSentPrefix) + std::string(kNoRecipients));
    }
    if (auto published = co_await blobs::ensure_e2ee_identity_published(client); !published) {
        co_return SealOutcome::held(std::string(kKeysCheckFailed));
    }
    // An unreadable record costs the note its duration, which becomes 0, but does not stop the
    // sending.
    const auto shown = json::read<records::VoiceNoteContent>(as_text(item.shown_body));
    const std::uint32_t duration_ms = shown ? shown->duration_ms : 0;
    auto sealed =
        crypto::encrypt_voice_note(wav, item.conversation_id, item.client_event_id, duration_ms);
    if (!sealed) {
        co_return SealOutcome::never(std::string(kNotSentPrefix) + sealed.error().message());
    }
    // The upload comes before the record is built, because the record needs the blob id, and
    // before `sealed` is moved from.
    auto blob_id = co_await upload_sealed_blob(client, item.conversation_id, sealed->ciphertext);
    if (!blob_id) {
        co_return SealOutcome::held(std::string(kNotSentPrefix) + blob_id.error().message());
    }
    const records::VoiceNoteContent record =
        crypto::prepare_voice_note(std::move(*sealed), *blob_id);
    // Keeps the hand-over time, so a note sealed on a later attempt is not dated by that attempt.
    outbox::OutgoingContent content{
        item.conversation_id, item.client_event_id, "voice", {}, item.created_at_ms};
    content.body.reserve(128);
    records::serialize_voice_note_content(record, content.body);
    auto queued = co_await deliver_to_recipients(client, content, std::move(recipients),
                                                 client.device_id, kNoRecipients);
    if (!queued) {
        // Held, unless the roster refuses the recipients for good.
        co_return delivery_failure(queued.error(),
                                   std::string(kNotSentPrefix) + queued.error().message());
    }
    co_return SealOutcome::stored();
}

std::string voice_note_flush_text(const FlushReport& flushed, const store::HandedOver& item) {
    switch (flushed.outcome) {
        case FlushOutcome::no_client:
            return std::string(kSyncStartFailed);
        case FlushOutcome::failed:
        case FlushOutcome::left_queued:
            return std::string(kLeftInOutbox);
        case FlushOutcome::set_aside:
            return std::string(kNotDelivered) + flushed.error;
        case FlushOutcome::accepted:
            // Acceptance alone leaves the switch, to report the duration sent.
            break;
    }
    const auto shown = json::read<records::VoiceNoteContent>(as_text(item.shown_body));
    return voice_sent_status(shown ? shown->duration_ms : 0);
}

}  // namespace quorvel::app
