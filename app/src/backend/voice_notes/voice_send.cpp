/*
 * Turns one recording into an outbox entry and reports the outcome as a variant: the duration once
 * the note is accepted, otherwise a text to show. The task sets up a client and has the device's
 * identity published before anything is sealed. One event id and one creation time then run
 * through sealing, queueing and the flush. A failure up to queueing ends the send, while later
 * texts say how far delivery got.
 */
#include "backend/voice_notes/voice_send.hpp"

#include <utility>

#include "backend/core/blob_send.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "quorvel/records/content.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kE2eeStartFailed = "Не удалось запустить E2EE";
constexpr std::string_view kKeysCheckFailed = "Не удалось проверить ключи E2EE";
constexpr std::string_view kNotSentPrefix = "Не удалось отправить голосовое: ";
constexpr std::string_view kSyncStartFailed = "Не удалось запустить синхронизацию";
constexpr std::string_view kLeftInOutbox = "Голосовое осталось в outbox";
// Followed by the refusal recorded on the note, which is set aside as not delivered.
constexpr std::string_view kNotDelivered = "Голосовое не доставлено: ";
// Goes to deliver_to_recipients as its error text, so if it comes back it is shown after
// kNotSentPrefix.
constexpr std::string_view kNoRecipients = "voice note has no recipient devices";

// Seals, uploads and queues the note; the failure's outermost text otherwise.
asio::awaitable<Status> seal_upload_and_queue(const api::DeviceApiClient& client,
                                              const VoiceNoteSendInputs& in,
                                              const Uuid& client_event_id,
                                              std::int64_t created_at_ms) {
    auto sealed =
        crypto::encrypt_voice_note(in.wav, in.conversation_id, client_event_id, in.duration_ms);
    if (!sealed) co_return std::move(sealed).error();
    auto blob_id = co_await upload_sealed_blob(client, in.conversation_id, sealed->ciphertext);
    if (!blob_id) co_return std::move(blob_id).error();
    // The record needs the blob id, so the upload has to come first. This moves from sealed, which
    // must not be read afterwards.
    const records::VoiceNoteContent record =
        crypto::prepare_voice_note(std::move(*sealed), *blob_id);
    outbox::OutgoingContent content{
        in.conversation_id, client_event_id, "voice", {}, created_at_ms};
    // Only a starting capacity: a longer record makes the body grow.
    content.body.reserve(128);
    records::serialize_voice_note_content(record, content.body);
    co_return co_await deliver_to_recipients(client, content, in.recipient_device_ids, in.device_id,
                                             kNoRecipients);
}

}  // namespace

// Taking the inputs by value keeps them in the coroutine frame, so the references handed to the
// helper stay valid across every suspension.
asio::awaitable<VoiceNoteSendResult> send_voice_note_task(VoiceNoteSendInputs in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return std::string(kE2eeStartFailed);
    auto client = api::new_long_api_client(in.store_path.string(), *base_url, in.access_token,
                                           in.device_id, in.e2ee_store_key);
    if (!client) co_return std::string(kE2eeStartFailed);
    if (auto published = co_await blobs::ensure_e2ee_identity_published(*client); !published) {
        co_return std::string(kKeysCheckFailed);
    }

    // Made once per call, so running the task again for the same recording queues a separate note.
    const Uuid client_event_id = Uuid::new_v4();
    const std::int64_t created_at_ms = now_unix_ms();
    if (auto queued = co_await seal_upload_and_queue(*client, in, client_event_id, created_at_ms);
        !queued) {
        co_return std::string(kNotSentPrefix) + queued.error().message();
    }

    // The note is in the outbox now: whatever the flush does, the sync loop's later flushes
    // deliver it if this one does not.
    const FlushReport flushed = co_await flush_once(
        *client, *base_url, in.store_path, in.access_token, client_event_id, created_at_ms);
    switch (flushed.outcome) {
        case FlushOutcome::no_client:
            co_return std::string(kSyncStartFailed);
        // Both outcomes share one text because the note is still queued either way.
        case FlushOutcome::failed:
        case FlushOutcome::left_queued:
            co_return std::string(kLeftInOutbox);
        case FlushOutcome::set_aside:
            co_return std::string(kNotDelivered) + flushed.error;
        case FlushOutcome::accepted:
            break;
    }
    // Only an accepted note gets here, and the number selects the variant's success alternative.
    co_return in.duration_ms;
}

}  // namespace quorvel::app
