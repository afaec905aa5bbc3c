/*
 * Looks up whether the selected peer is online and turns the answer into the header's text.
 * refresh_presence numbers each request and starts a worker, which asks the server and queues the
 * reply back to apply_presence_result on the GUI thread. Requests may overlap, so the peer and
 * number travel with each one and decide whether its answer is still shown. The pending count goes
 * up once per request and down once per answer, failed starts included.
 */
#include "backend/presence/presence_internal.hpp"

#include <limits>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/presence/presence.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;

// Holds the inputs by reference, so they must live until the coroutine ends; run_presence_task
// waits for it while its caller owns them.
asio::awaitable<Result<api::PresenceReply>> presence_task(const PresenceInputs& in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return std::move(base_url).error();
    auto session = api::open_server_session(*base_url, in.access_token);
    if (!session) co_return std::move(session).error();
    co_return co_await api::fetch_presence(std::move(*session), in.peer_device_id,
                                           api::kPresenceTimeouts);
}

Result<api::PresenceReply> run_presence_task(const PresenceInputs& inputs) {
    auto runtime = build_client_runtime();
    if (!runtime) return std::move(runtime).error();
    return run_to_completion(*runtime, [&] { return presence_task(inputs); });
}

}  // namespace

std::string format_last_seen(std::int64_t last_seen_ms, std::int64_t now_ms) {
    std::int64_t age = 0;
    // Signed overflow would be undefined behaviour, so a difference too large for 64 bits, as with
    // a hugely negative last_seen_ms, counts as the greatest age.
    if (__builtin_sub_overflow(now_ms, last_seen_ms, &age)) {
        age = std::numeric_limits<std::int64_t>::max();
    }
    // A last-seen time ahead of this clock gives a negative age and also lands here.
    if (age < kMinuteMs) return "только что";
    if (age < kHourMs) return std::to_string(age / kMinuteMs) + " мин. назад";
    // Division drops the remainder: an age of 3,599,999 ms still reads as 59 minutes, 3,600,000 as
    // 1 hour, and 7,199,999 also as 1 hour.
    if (age < kDayMs) return std::to_string(age / kHourMs) + " ч. назад";
    return std::to_string(age / kDayMs) + " дн. назад";
}

std::string format_last_seen(std::int64_t last_seen_ms) {
    return format_last_seen(last_seen_ms, now_unix_ms());
}

std::string presence_text(const api::PresenceReply& reply, std::int64_t now_ms) {
    if (reply.online) return std::string(kPeerOnlineText);
    // Zero or a negative time is treated as no known time, so the text leaves out the age instead
    // of counting days from 1970.
    if (reply.last_seen_ms < 1) return std::string(kPeerOfflineText);
    return std::string(kPeerLastSeenText) + format_last_seen(reply.last_seen_ms, now_ms);
}

void presence_worker(PresenceInputs inputs) {
    Result<api::PresenceReply> reply = run_presence_task(inputs);
    queue_on_qt_thread(inputs.hand_back, [peer = inputs.peer_device_id, request = inputs.request,
                                          reply = std::move(reply)](ChatBackend& backend) mutable {
        apply_presence_result(backend, peer, request, std::move(reply));
    });
}

// Only the answer for the peer still selected, and only when no request started later
// has been answered already: a slow answer must not overwrite a newer one, nor put one
// peer's presence under another's name.
void apply_presence_result(ChatBackend& backend, const Uuid& peer_device_id, std::uint64_t request,
                           Result<api::PresenceReply> reply) {
    ChatBackendState& state = backend_state_mut(backend);
    // Counted down before the checks below, because a dropped answer has arrived too; the test
    // keeps the count from passing zero.
    if (state.presence_answers_pending > 0) --state.presence_answers_pending;
    // If request 5 is shown first, the mark is 5 and a late answer to request 4 stops here.
    if (request <= state.presence_request_shown) return;
    const auto selected = Uuid::parse(utf8_from_qstring(state.properties.selected_peer_id));
    if (!selected || *selected != peer_device_id) return;
    // The mark moves only for the selected peer. A dropped answer to request 7 for another peer
    // thus leaves request 6 for this one free to be shown.
    state.presence_request_shown = request;

    if (!reply) {
        // The cause is not shown: the header only says that the status could not be had.
        set_peer_online(backend, false);
        set_peer_presence(backend, qstring_from_utf8(kPresenceUnavailableText));
        return;
    }
    set_peer_online(backend, reply->online);
    set_peer_presence(backend, qstring_from_utf8(presence_text(*reply, now_unix_ms())));
}

void refresh_presence(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.access_token) return;
    const auto peer = Uuid::parse(utf8_from_qstring(state.properties.selected_peer_id));
    // Without a valid peer the header is reset at once; answers still on their way are then
    // dropped, as they match no selection.
    if (!peer) {
        set_peer_online(backend, false);
        set_peer_presence(backend, qstring_from_utf8(kPresenceUnknownText));
        return;
    }
    PresenceInputs inputs{*state.access_token, *peer, ++state.presence_requests_started,
                          clone_qt_thread_handle(backend)};
    // Raised before the start, since a failed start also goes through apply_presence_result, which
    // lowers it again.
    ++state.presence_answers_pending;
    // Kept aside because inputs is moved into the worker below, while the failure path still needs
    // the number.
    const std::uint64_t request = inputs.request;
    // Presence is a quiet background look-up: `busy` and `status` stay as they are. A
    // worker that cannot be started ends as a failed look-up would.
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { presence_worker(std::move(inputs)); });
    if (!started) apply_presence_result(backend, *peer, request, std::move(started).error());
}

}  // namespace quorvel::app
