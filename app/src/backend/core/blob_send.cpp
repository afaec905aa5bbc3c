/*
 * Takes sealed bytes the rest of the way to other devices in three steps: store the ciphertext on
 * the server, queue the content record for the recipients, then push the outbox and report on one
 * item. The steps share no state and return failures as values. Because they are coroutines that
 * take clients, ids and spans by reference, the caller must keep those arguments alive until the
 * awaited step has finished.
 */
#include "backend/core/blob_send.hpp"

#include <algorithm>
#include <utility>

#include "backend/core/session_gate.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/sync/services.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

asio::awaitable<Result<Uuid>> upload_sealed_blob(const api::ApiClient& client,
                                                 const Uuid& conversation_id,
                                                 std::span<const std::uint8_t> ciphertext) {
    auto uploaded = co_await blobs::upload_blob(client, conversation_id, ciphertext);
    if (!uploaded) co_return std::move(uploaded).error();
    // The blob id is withheld on a mismatch: if 1000 bytes were sent and 998 acknowledged, the
    // caller gets the error and has no id to put into a message.
    if (uploaded->ciphertext_size != ciphertext.size()) {
        co_return Error("server blob size acknowledgement mismatch");
    }
    co_return uploaded->blob_id;
}

asio::awaitable<Status> deliver_to_recipients(const api::DeviceApiClient& client,
                                              const outbox::OutgoingContent& content,
                                              std::vector<Uuid> recipients,
                                              const Uuid& own_device_id,
                                              std::string_view none_left) {
    // Removing this device first makes the counts below count the others: {own, A} takes the peer
    // path with A, {own, A, B} the group path, and {own} alone ends in the error. The list is a
    // by-value copy, so the caller's own stays as it was.
    std::erase(recipients, own_device_id);
    if (recipients.empty()) co_return Error(std::string(none_left));
    if (recipients.size() == 1) {
        co_return co_await sync::select_peer_devices(client, content, recipients.front());
    }
    co_return co_await sync::check_group_membership(client, content, recipients);
}

asio::awaitable<FlushReport> flush_once(const api::DeviceApiClient& core, std::string_view base_url,
                                        const std::filesystem::path& store_path,
                                        const std::string& access_token,
                                        const Uuid& client_event_id, std::int64_t now_ms) {
    // The item stays queued for the sync loop when the session is not known to be ours.
    auto held = co_await wait_for_own_session(access_token, core.device_id,
                                              std::chrono::steady_clock::now() + kOwnSessionWait);
    if (held) co_return FlushReport{FlushOutcome::failed, std::move(*held)};
    auto client = api::new_api_client(store_path.string(), base_url, access_token);
    if (!client) co_return FlushReport{FlushOutcome::no_client, client.error().message()};
    const outbox::OutboxResealer reseal =
        outbox::resealer_for(core, sync::verified_roster_fetcher());
    auto flushed = co_await outbox::flush_outbox(*client, now_ms, reseal);
    if (!flushed) co_return FlushReport{FlushOutcome::failed, flushed.error().message()};
    // A flush that succeeds says nothing about this one item, so its row is read back from the
    // store.
    auto row = store::load_outbox_row(store::ClientStore{store_path.string()}, client_event_id);
    // Tested before the state check below, which would report a refused item that is not marked
    // sent as merely left queued.
    if (row && *row && store::outbox_row_set_aside(**row)) {
        co_return FlushReport{FlushOutcome::set_aside, (*row)->last_error.value_or(std::string())};
    }
    // A failed read or a missing row also counts as left queued, so acceptance is reported only
    // for a row seen as sent.
    if (!row || !*row || (*row)->state != store::OutboxState::sent) {
        co_return FlushReport{FlushOutcome::left_queued, {}};
    }
    co_return FlushReport{FlushOutcome::accepted, {}};
}

}  // namespace quorvel::app
