/*
 * Begins calls and shows how they ended. On the GUI thread, start_call and answer_call check the
 * conversation and session data, create the shared flags, fill the backend's call state and pass
 * copies to a worker thread. The worker delivers the offer or answer, runs the call session, and
 * queues the outcome back to the GUI thread as texts, where the call state is cleared. The flags
 * link the two threads while the call lasts, so a hang-up also reaches a delivery still under way.
 * Two mutex-guarded sets remember answered and declined call ids, so a settled offer is not taken
 * up again.
 */
#include "backend/calls/call_start.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "backend/calls/call_delivery.hpp"
#include "backend/calls/calls.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/reading/views.hpp"
#include "call/call_session.hpp"
#include "call/call_state.hpp"
#include "call/stop_watch.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/store/conversations.hpp"

namespace quorvel::app {

namespace {

void show_call_texts(ChatBackend& backend, std::string_view call_state, std::string_view phase,
                     std::string_view detail, std::string_view status) {
    set_call_state(backend, qstring_from_utf8(call_state));
    set_call_phase(backend, qstring_from_utf8(phase));
    set_call_detail(backend, qstring_from_utf8(detail));
    set_status(backend, qstring_from_utf8(status));
}

// Used before any call state is set up, so there is nothing to clear: the call state text and the
// active property stay as they were.
void show_refusal(ChatBackend& backend, std::string_view status, std::string_view detail) {
    set_status(backend, qstring_from_utf8(status));
    set_call_phase(backend, qstring_from_utf8(call::kPhasePrivacyError));
    set_call_detail(backend, qstring_from_utf8(detail));
}

// Keeps the ids and the two times, which is what the GUI thread needs later to address a hang-up
// and to check the ring limit. answer_call passes a parsed offer here as well.
CallRecord record_of(const crypto::CallSecret& secret) {
    return {secret.call_id, secret.conversation_id, secret.issued_at_ms, secret.expires_at_ms};
}

// Copies the handles, not the values: the session and the GUI thread go on sharing the same flags.
// The fields are matched by position, so the order here must follow CallSessionFlags.
call::CallSessionFlags session_flags(const CallFlags& flags) {
    return {flags.running, flags.muted, flags.connected, flags.peer_speaking, flags.peer_muted};
}

// The phase and detail come from classifying the error, while the status line carries the raw
// text: an error "x" is shown as "Ошибка звонка: x".
CallWorkerResult failure_result(std::string_view error_text) {
    call::CallFailure failure = call::classify_call_failure(error_text);
    return {std::move(failure.phase), std::move(failure.detail),
            std::string(kCallFailedStatusPrefix) + std::string(error_text)};
}

CallWorkerResult ended_result() {
    return {std::string(call::kPhaseEnded), std::string(kCallEndedDetailText),
            std::string(kCallEndedStatusText)};
}

// The call ids this process has answered. A call key must carry one call only, so an
// offer is answered at most once, whatever the window shows later.
std::mutex answered_calls_lock;
std::set<Uuid> answered_calls;

// Checks and records the id under one lock, so of two claims for the same call only the first gets
// true.
bool claim_call_answer(const Uuid& call_id) {
    std::lock_guard lock(answered_calls_lock);
    return answered_calls.insert(call_id).second;
}

// Meant for an answer whose worker never started. Once the worker runs, the claim stays even if
// the delivery fails, because the answer may already have reached the peer.
void release_call_answer(const Uuid& call_id) {
    std::lock_guard lock(answered_calls_lock);
    answered_calls.erase(call_id);
}

// Runs one call's task on a runtime of its own; a runtime that cannot be built fails the
// call like the task would. The session has cleared `running` when it returns; a delivery
// that failed before it clears it here, so nothing that holds the flags sees a live call.
template <class Task>
Status run_call_task(const CallWorkerInputs& inputs, Task task) {
    Status outcome;
    if (auto runtime = build_client_runtime()) {
        outcome = task(*runtime, inputs);
    } else {
        outcome = Status(std::move(runtime).error());
    }
    // Relaxed order is enough, since the flag publishes no other data: the outcome travels back as
    // the return value.
    inputs.flags.running->store(false, std::memory_order_relaxed);
    return outcome;
}

Status run_session(const CallWorkerInputs& in, call::PeerRole role) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) return Status(std::move(base_url).error());
    return call::run_call_worker(in.access_token, in.secret, std::move(*base_url),
                                 session_flags(in.flags), in.device_id, in.peer_device_id, role);
}

}  // namespace

// An error wins even over a call that was connected. Success without a connection counts as
// missed, and that includes a hang-up while the offer was still being delivered, because
// start_call_task returns success for it.
CallWorkerResult outgoing_call_result(const Status& outcome, bool connected) {
    if (!outcome) return failure_result(outcome.error().message());
    if (connected) return ended_result();
    return {std::string(call::kPhaseMissed), std::string(kCallMissedDetailText),
            std::string(kCallMissedStatusText)};
}

CallWorkerResult answered_call_result(const Status& outcome) {
    if (!outcome) return failure_result(outcome.error().message());
    return ended_result();
}

// The empty braces hold the place of the body, filled in below, and the final true is
// withdraw_unsent: an offer that could not be posted now must not ring later.
Status start_call_task(ClientRuntime& runtime, const CallWorkerInputs& in) {
    CallRecordDelivery offer{in.store_path,
                             in.access_token,
                             in.device_id,
                             in.e2ee_store_key,
                             in.peer_device_id,
                             in.secret.conversation_id,
                             "call_offer",
                             {},
                             true};
    records::serialize_call_offer_content(in.secret, offer.body);
    // A hang-up while the offer is being delivered ends the call at once: the delivery is
    // abandoned rather than waited for, and no session starts.
    auto delivered = run_to_completion(runtime, [&] {
        return call::unless_stopped(deliver_call_record(offer), in.flags.running);
    });
    // Two layers to tell apart: an empty outer optional means the call was stopped, which is no
    // error; a filled inner one holds the text of a delivery failure; an empty inner one means the
    // server took the offer.
    if (!delivered) return Status{};
    if (*delivered) return make_error(std::move(**delivered));
    return run_session(in, call::PeerRole::caller);
}

Status answer_call_task(ClientRuntime& runtime, const CallWorkerInputs& in) {
    // No withdraw flag is set here because send_call_control_task derives it from the action, and
    // for an answer it is true.
    const CallControlInputs answer{in.store_path,
                                   in.access_token,
                                   in.device_id,
                                   in.e2ee_store_key,
                                   in.peer_device_id,
                                   record_of(in.secret),
                                   records::CallAction::answer};
    // As for the offer: a hang-up does not wait for the answer's delivery.
    auto delivered = run_to_completion(runtime, [&] {
        return call::unless_stopped(send_call_control_task(answer), in.flags.running);
    });
    if (!delivered) return Status{};
    if (*delivered) return make_error(std::move(**delivered));
    return run_session(in, call::PeerRole::callee);
}

void start_call_worker(CallWorkerInputs inputs) {
    const Status outcome = run_call_task(inputs, start_call_task);
    // Read only after the task has returned. Besides the session's own handle, refresh_call_state
    // can set this flag when it finds the peer's answer record, and either way the call then ends
    // as "ended" rather than "missed".
    const bool connected = inputs.flags.connected->load(std::memory_order_relaxed);
    CallWorkerResult result = outgoing_call_result(outcome, connected);
    queue_on_qt_thread(inputs.hand_back, [result = std::move(result)](ChatBackend& backend) {
        apply_start_call_result(backend, result);
    });
}

void answer_call_worker(CallWorkerInputs inputs) {
    const Status outcome = run_call_task(inputs, answer_call_task);
    CallWorkerResult result = answered_call_result(outcome);
    queue_on_qt_thread(inputs.hand_back, [result = std::move(result)](ChatBackend& backend) {
        apply_answer_call_result(backend, result);
    });
}

namespace {

// Dropping the flags here does not affect a worker, which holds its own handles. The phase and
// detail of the ending stay visible until dismiss_call_feedback or another call replaces them.
void clear_call_state(ChatBackend& backend, const CallWorkerResult& result) {
    ChatBackendState& state = backend_state_mut(backend);
    state.call_flags.reset();
    state.active_call_offer.reset();
    state.active_call_peer.reset();
    set_call_active(backend, false);
    set_call_muted(backend, false);
    set_call_peer_speaking(backend, false);
    set_call_peer_muted(backend, false);
    show_call_texts(backend, kNoCallStateText, result.phase, result.detail, result.status);
}

}  // namespace

void apply_start_call_result(ChatBackend& backend, const CallWorkerResult& result) {
    clear_call_state(backend, result);
    refresh_views(backend);
}

void apply_answer_call_result(ChatBackend& backend, const CallWorkerResult& result) {
    clear_call_state(backend, result);
}

// Expects that no call is running, which toggle_call checks. Otherwise the flags stored below
// would replace those of the running call, and a hang-up could no longer stop it.
void start_call(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.selected_conversation) {
        show_refusal(backend, kCallNeedsSelectionStatus, kCallNeedsSelectionDetail);
        return;
    }
    if (!state.store_path || !state.access_token || !state.e2ee_store_key) return;
    const Uuid conversation = *state.selected_conversation;
    auto peer = store::load_conversation_peer_device(store::ClientStore{state.store_path->string()},
                                                     conversation);
    // A failed lookup and a conversation without a peer device get the same refusal.
    if (!peer || !*peer) {
        show_refusal(backend, kCallNeedsDirectStatus, kCallNoPeerDetail);
        return;
    }
    auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!device_id) return;
    auto secret = crypto::new_call_secret(conversation);
    if (!secret) {
        show_refusal(backend, kCallKeyFailedStatus, kCallKeyFailedDetail);
        return;
    }

    // Running, but not yet connected: until the connected flag is set, refresh_call_state applies
    // the offer's expiry time as the ring limit.
    const CallFlags flags = make_call_flags(true, false);
    state.call_flags = flags;
    // Has to be taken before the secret is moved into the inputs below.
    state.active_call_offer = record_of(*secret);
    state.active_call_peer = **peer;
    CallWorkerInputs inputs{*state.store_path,
                            *state.access_token,
                            *device_id,
                            *state.e2ee_store_key,
                            **peer,
                            std::move(*secret),
                            flags,
                            clone_qt_thread_handle(backend)};
    // The properties are set before the thread is started, so that the failure path at the end can
    // undo them; set afterwards, they would show a call that has no worker.
    set_call_active(backend, true);
    set_call_muted(backend, false);
    show_call_texts(backend, kDialingStateText, call::kPhaseDialing, kDialingDetailText,
                    kDialingStatusText);

    // The CallWork token is created on this thread, before the worker exists, so
    // wait_for_call_work already counts the call when the window closes right after this.
    auto started = spawn_worker([inputs = std::move(inputs), work = CallWork()]() mutable {
        start_call_worker(std::move(inputs));
    });
    // No thread, no call: the state is cleared as if the call had failed at once.
    if (!started) apply_start_call_result(backend, failure_result(started.error().message()));
}

void answer_call(ChatBackend& backend, std::int32_t index) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.call_active) return;
    // A negative index is taken as row 0; with an empty list even that row fails the size check
    // below.
    const std::size_t row = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row >= state.messages.size() || state.messages[row].content_kind != "call_offer") return;
    const MessageRow offer_row = state.messages[row];
    auto offer = json::read<records::CallOfferContent>(as_text(offer_row.body));
    if (!offer) {
        set_status(backend, qstring_from_utf8(kBrokenOfferStatus));
        return;
    }
    // An offer this process answered or declined already, or one that a later control
    // record closed, is over like an expired one: answering it again would start a second
    // call under the same call key, or one the caller was told is declined.
    if (!call::call_offer_is_current(*offer, call::call_clock_now_ms()) ||
        call_was_settled_here(offer->call_id) ||
        last_call_control(state.unfiltered_messages, offer_row, *offer).has_value()) {
        // One text serves all the cases above: expired, settled in this process, or closed by a
        // later control record. The ringing is ended too, so the window stops offering the call.
        set_status(backend, qstring_from_utf8(kExpiredOfferStatus));
        state.incoming_call_index.reset();
        set_incoming_call(backend, false);
        return;
    }

    // The conversation id comes from the message body, so it is compared with the open chat before
    // it is used to find the peer who gets the answer.
    if (!state.selected_conversation || offer->conversation_id != *state.selected_conversation)
        return;
    if (!state.store_path || !state.e2ee_store_key) return;
    auto peer = store::load_conversation_peer_device(store::ClientStore{state.store_path->string()},
                                                     offer->conversation_id);
    if (!peer || !*peer) return;
    if (!state.access_token) return;
    auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!device_id) return;
    // Kept as the last check: a return after a successful claim would leave the offer marked as
    // answered although nothing was sent. From here on only a thread that fails to start gives the
    // claim back.
    if (!claim_call_answer(offer->call_id)) return;

    // Connected from the start, so refresh_call_state does not end this call as missed when the
    // offer's expiry time passes during the conversation.
    const CallFlags flags = make_call_flags(true, true);
    state.call_flags = flags;
    state.active_call_offer = record_of(*offer);
    state.active_call_peer = **peer;
    state.incoming_call_index.reset();
    // Copied because the offer is moved into the inputs below, while the failure path still needs
    // the id. The moved offer serves as the call secret, which gives both sides the same one.
    const Uuid call_id = offer->call_id;
    CallWorkerInputs inputs{*state.store_path,
                            *state.access_token,
                            *device_id,
                            *state.e2ee_store_key,
                            **peer,
                            std::move(*offer),
                            flags,
                            clone_qt_thread_handle(backend)};
    set_call_active(backend, true);
    set_call_muted(backend, false);
    set_incoming_call(backend, false);
    show_call_texts(backend, kAnsweredStateText, call::kPhaseConnected, kAnsweredDetailText,
                    kAnsweringStatusText);

    auto started = spawn_worker([inputs = std::move(inputs), work = CallWork()]() mutable {
        answer_call_worker(std::move(inputs));
    });
    if (!started) {
        // Nothing was sent: the offer may still be answered once a thread can start.
        release_call_answer(call_id);
        apply_answer_call_result(backend, failure_result(started.error().message()));
    }
}

// Does nothing when no offer is ringing. The index is passed by value, so answer_call may reset
// the stored one.
void answer_incoming_call(ChatBackend& backend) {
    if (const auto index = backend_state(backend).incoming_call_index) answer_call(backend, *index);
}

namespace {
// The call ids this process declined. The window keeps showing the offer until the
// rejection record is stored, and a rebuild in between must not ring it again.
std::mutex declined_calls_lock;
std::set<Uuid> declined_calls;
}  // namespace

// Finds the offer's row first, then searches backwards from the newest row, so the first match is
// the latest decision. The row is located by its ids and not by position, because answer_call
// takes it from the displayed list but searches the unfiltered one.
std::optional<records::CallAction> last_call_control(const std::vector<MessageRow>& window,
                                                     const MessageRow& offer_row,
                                                     const records::CallOfferContent& offer) {
    std::size_t first_later = 0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (window[i].client_event_id == offer_row.client_event_id &&
            window[i].sender_device_id == offer_row.sender_device_id) {
            first_later = i + 1;
            break;
        }
    }
    // With 6 rows and the offer in row 3, first_later is 4 and the loop visits rows 5 and 4. The
    // comparison comes before the decrement, so an empty window or a first_later of 0 ends the
    // loop without a wrapped index being used.
    for (std::size_t i = window.size(); i-- > first_later;) {
        // The content kind is not consulted: a row counts when its body reads as a control record
        // and both ids match, so rows of other kinds are passed over.
        auto control = json::read<records::CallControlContent>(as_text(window[i].body));
        if (control && control->call_id == offer.call_id &&
            control->conversation_id == offer.conversation_id) {
            return control->action;
        }
    }
    return std::nullopt;
}

bool call_was_answered(const Uuid& call_id) {
    std::lock_guard lock(answered_calls_lock);
    return answered_calls.contains(call_id);
}

void remember_declined_call(const Uuid& call_id) {
    std::lock_guard lock(declined_calls_lock);
    declined_calls.insert(call_id);
}

// The two locks are taken one after the other and never held together, so they need no common
// locking order.
bool call_was_settled_here(const Uuid& call_id) {
    if (call_was_answered(call_id)) return true;
    std::lock_guard lock(declined_calls_lock);
    return declined_calls.contains(call_id);
}

}  // namespace quorvel::app
