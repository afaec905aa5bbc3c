#include "backend/calls/calls_internal.hpp"

#include "backend/calls/call_delivery.hpp"
#include "backend/calls/call_start.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include "backend/calls/calls.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/session_gate.hpp"
#include "backend/core/worker.hpp"
#include "call/call_state.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/sync/services.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

std::string_view as_text(const std::vector<std::uint8_t>& body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

void set_texts(ChatBackend& backend, std::string_view call_state, std::string_view phase,
               std::string_view detail) {
    set_call_state(backend, qstring_from_utf8(call_state));
    set_call_phase(backend, qstring_from_utf8(phase));
    set_call_detail(backend, qstring_from_utf8(detail));
}

bool flag_value(const SharedFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// The offer in the row that rings in, if that row still holds one.
std::optional<records::CallOfferContent> ringing_offer(const ChatBackendState& state) {
    if (!state.incoming_call_index) return std::nullopt;
    const auto index = *state.incoming_call_index;
    if (index < 0 || static_cast<std::size_t>(index) >= state.messages.size()) return std::nullopt;
    auto offer = json::read<records::CallOfferContent>(
        as_text(state.messages[static_cast<std::size_t>(index)].body));
    if (!offer) return std::nullopt;
    return std::move(*offer);
}

void store_flag(const SharedFlag& flag, bool value) {
    if (flag) flag->store(value, std::memory_order_relaxed);
}

// The peer's decision about the active call: the newest row of the loaded window (not a
// search result) that is the peer's control record for this call.
std::optional<records::CallAction> peer_call_decision(const std::vector<MessageRow>& rows,
                                                      const CallRecord& call) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->is_own) continue;
        if (!records::call_action_from_content_kind(it->content_kind)) continue;
        auto record = json::read<records::CallControlContent>(as_text(it->body));
        if (!record) continue;
        if (record->call_id != call.call_id || record->conversation_id != call.conversation_id) {
            continue;
        }
        return record->action;
    }
    return std::nullopt;
}

// The error of a call record the server did not take, followed by the recorded failure.
constexpr std::string_view kCallRecordNotSent = "call record was not sent: ";
constexpr std::string_view kCallRecordMissing = "call record is not in the outbox";

// How long a record that another flush is sending may keep its sender waiting for the
// outcome, and how often the sender looks.
constexpr std::chrono::milliseconds kWaitForOtherFlush{store::kOutboxLeaseMs};
constexpr std::chrono::milliseconds kOtherFlushPoll{50};

// Flushes the outbox until the server has taken the record, or it is known not to be taken
// now: refused, set aside, or waiting for a back-off. With `withdraw`, a record that did
// not go out is set aside, so that it never reaches the peer after its sender reported it as
// not sent. While another flush has the record in hand, its outcome is awaited. No text
// when the record was posted, else why it was not.
asio::awaitable<std::optional<std::string>> post_call_record(const api::ApiClient& flusher,
                                                             const outbox::OutboxResealer& reseal,
                                                             const Uuid& client_event_id,
                                                             bool withdraw) {
    const store::ClientStore store{flusher.store_path};
    const auto give_up = std::chrono::steady_clock::now() + kWaitForOtherFlush;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        // A failure of the flush itself ends the delivery: the record may be claimed, and the
        // claim's owner decides what becomes of it.
        auto flushed = co_await outbox::flush_outbox(flusher, now_unix_ms(), reseal);
        if (!flushed) co_return flushed.error().message();
        auto row = store::load_outbox_row(store, client_event_id);
        if (!row) co_return row.error().message();
        if (!*row) co_return std::string(kCallRecordMissing);
        const store::OutboxRow& record = **row;
        if (record.state == store::OutboxState::sent) co_return std::nullopt;
        const std::string reason =
            std::string(kCallRecordNotSent) + record.last_error.value_or("not posted");
        if (store::outbox_row_set_aside(record)) co_return reason;
        auto in_progress = store::outbox_item_in_progress(store, client_event_id, now_unix_ms());
        if (in_progress && *in_progress && std::chrono::steady_clock::now() < give_up) {
            pause.expires_after(kOtherFlushPoll);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        if (!withdraw) co_return reason;
        auto withdrawn = store::withdraw_outbox_item(store, client_event_id, std::nullopt);
        if (!withdrawn) co_return withdrawn.error().message();
        // Not withdrawn: a flush claimed it meanwhile, and may send it now.
        if (*withdrawn || std::chrono::steady_clock::now() >= give_up) co_return reason;
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> deliver_call_record(const CallRecordDelivery& in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return base_url.error().message();
    auto client = api::new_long_api_client(in.store_path.string(), *base_url, in.access_token,
                                           in.device_id, in.e2ee_store_key);
    if (!client) co_return client.error().message();
    if (auto published = co_await blobs::ensure_e2ee_identity_published(*client); !published) {
        co_return published.error().message();
    }

    outbox::OutgoingContent content{
        in.conversation_id, Uuid::new_v4(), std::string(in.content_kind), {}, now_unix_ms()};
    content.body = in.body;
    if (auto queued = co_await sync::select_peer_devices(*client, content, in.peer_device_id);
        !queued) {
        co_return queued.error().message();
    }

    // Not posted while the session is not known to be ours: the record waits in the outbox,
    // unless it is one that must not reach the peer late.
    if (auto held = co_await wait_for_own_session(
            in.access_token, in.device_id, std::chrono::steady_clock::now() + kOwnSessionWait)) {
        if (in.withdraw_unsent) {
            (void)store::withdraw_outbox_item(store::ClientStore{in.store_path.string()},
                                              content.client_event_id, std::nullopt);
        }
        co_return held;
    }
    // The record counts as delivered only once the server has taken it.
    auto flusher = api::new_api_client(in.store_path.string(), *base_url, in.access_token);
    if (!flusher) co_return flusher.error().message();
    const outbox::OutboxResealer reseal =
        outbox::resealer_for(*client, sync::verified_roster_fetcher());
    co_return co_await post_call_record(*flusher, reseal, content.client_event_id,
                                        in.withdraw_unsent);
}

asio::awaitable<std::optional<std::string>> send_call_control_task(const CallControlInputs& in) {
    const records::CallControlContent record{1, in.call.call_id, in.call.conversation_id,
                                             in.action};
    CallRecordDelivery delivery{in.store_path,
                                in.access_token,
                                in.device_id,
                                in.e2ee_store_key,
                                in.peer_device_id,
                                in.call.conversation_id,
                                records::content_kind_of(in.action),
                                {},
                                // The caller must not see an answer from a callee whose
                                // call already failed; a rejection or hang-up that arrives
                                // late still ends the call on the other side.
                                in.action == records::CallAction::answer};
    records::serialize_call_control_content(record, delivery.body);
    co_return co_await deliver_call_record(delivery);
}

std::optional<std::string> send_call_control(const CallControlInputs& inputs) {
    auto runtime = build_client_runtime();
    if (!runtime) return runtime.error().message();
    return run_to_completion(*runtime, [&] { return send_call_control_task(inputs); });
}

void call_control_worker(CallControlInputs inputs) {
    // Nobody waits for a control record: a failed one is dropped, and the peer's ring limit
    // or its own session ends the call on that side.
    (void)send_call_control(inputs);
}

namespace {

// The call work running in this process (see CallWork).
struct CallWorkCount {
    std::mutex m;
    std::condition_variable none;
    std::size_t running = 0;
};

CallWorkCount& call_work_count() {
    // Never destroyed: call workers may still end while the process exits.
    static auto* count = new CallWorkCount;
    return *count;
}

// Starts the sending of a control record; what spawn_worker gives back. Nothing is started
// when the session data or the conversation's peer device is missing.
Status start_call_control(const ChatBackendState& state, const CallRecord& call,
                          records::CallAction action) {
    if (!state.store_path || !state.access_token || !state.e2ee_store_key) return {};
    auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!device_id) return {};
    auto peer = store::load_conversation_peer_device(store::ClientStore{state.store_path->string()},
                                                     call.conversation_id);
    if (!peer || !*peer) return {};
    CallControlInputs inputs{*state.store_path,
                             *state.access_token,
                             *device_id,
                             *state.e2ee_store_key,
                             **peer,
                             call,
                             action};
    return spawn_worker([inputs = std::move(inputs), work = CallWork()]() mutable {
        call_control_worker(std::move(inputs));
    });
}

}  // namespace

CallWork::CallWork() {
    CallWorkCount& count = call_work_count();
    std::lock_guard lock(count.m);
    ++count.running;
}

CallWork::CallWork(CallWork&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}

CallWork::~CallWork() {
    if (!counted_) return;
    CallWorkCount& count = call_work_count();
    std::lock_guard lock(count.m);
    if (--count.running == 0) count.none.notify_all();
}

bool wait_for_call_work(std::chrono::steady_clock::time_point until) {
    CallWorkCount& count = call_work_count();
    std::unique_lock lock(count.m);
    return count.none.wait_until(lock, until, [&] { return count.running == 0; });
}

void spawn_call_control(ChatBackend& backend, const CallRecord& call, records::CallAction action) {
    // The texts of the hang-up or rejection stay; a record that could not go out is
    // reported like every other worker that cannot start.
    if (auto started = start_call_control(backend_state(backend), call, action); !started)
        set_status(backend, qstring_from_utf8(started.error().message()));
}

void hang_up_call(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.call_flags) store_flag(state.call_flags->running, false);
    if (state.active_call_offer) {
        const CallRecord call = *state.active_call_offer;
        spawn_call_control(backend, call, records::CallAction::hangup);
    }
    set_texts(backend, kHangingUpStateText, call::kPhaseEnding, kHangingUpDetailText);
    set_status(backend, qstring_from_utf8(kHangingUpStateText));
}

void hang_up_as_the_window_closes(ChatBackend& backend) {
    const auto until = std::chrono::steady_clock::now() + kHangUpAsTheWindowClosesBound;
    const ChatBackendState& state = backend_state(backend);
    // A call that is still running is hung up as the button does, without the texts: the
    // session sends its last signal and the record goes to the peer's devices. One that is
    // already stopping (hung up, or ended by the peer) has told the peer, or is telling it.
    if (state.properties.call_active && state.call_flags && flag_value(state.call_flags->running)) {
        store_flag(state.call_flags->running, false);
        if (state.active_call_offer)
            (void)start_call_control(state, *state.active_call_offer, records::CallAction::hangup);
    }
    (void)wait_for_call_work(until);
}

void toggle_call(ChatBackend& backend) {
    if (backend_state(backend).properties.call_active) {
        hang_up_call(backend);
    } else {
        start_call(backend);
    }
}

void reject_incoming_call(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    const auto offer = ringing_offer(state);
    if (!offer) return;
    state.incoming_call_index.reset();
    set_incoming_call(backend, false);
    set_call_phase(backend, qstring_from_utf8(call::kPhaseDeclined));
    set_call_detail(backend, qstring_from_utf8(kRejectedDetailText));
    set_status(backend, qstring_from_utf8(kRejectedStatusText));
    remember_declined_call(offer->call_id);
    const CallRecord call{offer->call_id, offer->conversation_id, offer->issued_at_ms,
                          offer->expires_at_ms};
    spawn_call_control(backend, call, records::CallAction::reject);
}

void toggle_call_mute(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.properties.call_active) return;
    const bool muted = !state.properties.call_muted;
    if (state.call_flags) store_flag(state.call_flags->muted, muted);
    set_call_muted(backend, muted);
    set_status(backend, qstring_from_utf8(muted ? kMicOffText : kMicOnText));
}

namespace {

// An offer ringing in can expire without anything rebuilding the lists (a caller whose
// program died sends no hang-up); the window polls while it rings, and an expired offer
// stops ringing here.
void end_expired_ringing(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.properties.incoming_call) return;
    const auto offer = ringing_offer(state);
    if (!offer || call::call_offer_is_current(*offer, call::call_clock_now_ms())) return;
    state.incoming_call_index.reset();
    set_incoming_call(backend, false);
    if (state.properties.call_phase == qstring_from_utf8(call::kPhaseIncoming)) {
        set_call_phase(backend, qstring_from_utf8(call::kPhaseIdle));
        set_call_detail(backend, QString());
    }
}

}  // namespace

void refresh_call_state(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.properties.call_active) {
        end_expired_ringing(backend);
        return;
    }
    const std::optional<CallFlags> flags = state.call_flags;
    set_call_peer_speaking(backend, flags && flag_value(flags->peer_speaking));
    set_call_peer_muted(backend, flags && flag_value(flags->peer_muted));
    // Once the call is stopping (our hang-up, the peer's reject or hang-up, the ring
    // limit), the phase that said why stays until the session reports its end; the
    // connected texts below would otherwise replace "ending" or "ended" at every poll.
    if (flags && flags->running && !flag_value(flags->running)) return;
    const bool connected = flags && flag_value(flags->connected);
    if (connected)
        set_texts(backend, kConnectedStateText, call::kPhaseConnected, kConnectedDetailText);
    if (!state.active_call_offer) return;
    const CallRecord call = *state.active_call_offer;

    records::CallOfferContent offer;
    offer.version = 1;
    offer.call_id = call.call_id;
    offer.conversation_id = call.conversation_id;
    offer.issued_at_ms = call.issued_at_ms;
    offer.expires_at_ms = call.expires_at_ms;
    if (!connected && !call::call_offer_is_current(offer, call::call_clock_now_ms())) {
        if (flags) store_flag(flags->running, false);
        set_texts(backend, kMissedStateText, call::kPhaseMissed, kMissedDetailText);
        return;
    }

    const auto decision = peer_call_decision(state.unfiltered_messages, call);
    if (!decision) return;
    switch (*decision) {
        case records::CallAction::answer:
            if (flags) store_flag(flags->connected, true);
            set_texts(backend, kConnectedStateText, call::kPhaseConnected, kPeerAnsweredDetailText);
            break;
        case records::CallAction::reject:
            if (flags) store_flag(flags->running, false);
            set_texts(backend, kPeerRejectedStateText, call::kPhaseDeclined,
                      kPeerRejectedDetailText);
            break;
        case records::CallAction::hangup:
            if (flags) store_flag(flags->running, false);
            set_texts(backend, kPeerHungUpStateText, call::kPhaseEnded, kPeerHungUpDetailText);
            break;
    }
}

void dismiss_call_feedback(ChatBackend& backend) {
    const ChatBackendState& state = backend_state(backend);
    if (state.properties.call_active || state.properties.incoming_call) return;
    set_call_phase(backend, qstring_from_utf8(call::kPhaseIdle));
    set_call_detail(backend, QString());
}

}  // namespace quorvel::app
