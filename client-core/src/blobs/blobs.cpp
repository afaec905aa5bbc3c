#include "quorvel/blobs/blobs.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/store/account.hpp"

namespace quorvel::blobs {

namespace asio = boost::asio;

std::chrono::milliseconds blob_retry_delay(int attempt) {
    if (attempt < 0) attempt = 0;
    if (attempt >= 5) return std::chrono::milliseconds(10'000);
    return std::chrono::milliseconds(std::min<std::int64_t>(500LL << attempt, 10'000));
}

asio::awaitable<Result<records::UploadBlobResponse>> upload_blob(
    const api::ApiClient& client, const Uuid& conversation_id,
    std::span<const std::uint8_t> ciphertext) {
    std::optional<Error> last;
    for (int attempt = 0; attempt < kBlobUploadAttempts; ++attempt) {
        auto outcome = co_await api::post_blob(
            client, records::make_upload_blob_request(conversation_id, ciphertext));
        if (outcome.status == api::BlobUploadStatus::uploaded)
            co_return std::move(*outcome.response);
        if (outcome.status == api::BlobUploadStatus::failed) co_return std::move(outcome.error);
        last = std::move(outcome.error);
        if (attempt + 1 < kBlobUploadAttempts) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(blob_retry_delay(attempt));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    if (last) co_return std::move(*last);
    co_return Error("blob upload failed");
}

asio::awaitable<Result<std::vector<std::uint8_t>>> download_voice_note(
    const api::ApiClient& client, std::string_view content_json,
    const Uuid& expected_conversation_id, const Uuid& expected_client_event_id) {
    auto content = json::read<records::VoiceNoteContent>(content_json);
    if (!content) co_return std::move(content).error().context("decode E2EE voice-note metadata");
    auto blob = co_await api::download_blob(client, content->blob_id);
    if (!blob) co_return std::move(blob).error();
    const auto* data = reinterpret_cast<const std::uint8_t*>(blob->data());
    co_return crypto::decrypt_voice_note(*content,
                                         std::span<const std::uint8_t>(data, blob->size()),
                                         expected_conversation_id, expected_client_event_id);
}

asio::awaitable<Status> ensure_e2ee_identity_published(const api::DeviceApiClient& client) {
    const store::ClientStore store{client.store_path};
    // Creation (or the stored identity, checked against this device) under the crypto
    // lock; a newly stored identity clears the published marker in the same transaction.
    auto identity = crypto_state::ensure_e2ee_identity(
        store, crypto::PickleKey(client.e2ee_store_key), client.device_id);
    if (!identity) co_return std::move(identity).error();
    auto marker = store::get_client_metadata(store, store::metadata_key::kIdentityPublished);
    if (!marker) co_return std::move(marker).error();
    if (*marker && **marker == "1") co_return Status{};

    auto bundle = crypto::encode_public_key_bundle(*identity);
    if (!bundle) co_return std::move(bundle).error();
    records::KeyBundleUpload upload;
    upload.key_bundle.assign(bundle->begin(), bundle->end());
    auto sent = co_await api::upload_key_bundle(client, client.device_id, upload);
    if (!sent) co_return std::move(sent).error();
    co_return store::set_client_metadata(store, store::metadata_key::kIdentityPublished, "1");
}

}  // namespace quorvel::blobs
