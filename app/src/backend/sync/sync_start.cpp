/*
 * Runs one sync loop on a worker thread and brings its results back to the window. start_sync
 * copies the needed state on the GUI thread and hands it to the worker, which drives the loop with
 * a sink; the sink posts closures that run the apply functions on the GUI thread. Copies and one
 * shared visibility flag are what crosses between the threads, so the backend state itself takes
 * no lock here. The sync_started flag keeps a second loop from starting: it is set before a worker
 * starts and cleared when a loop ends or its session is replaced.
 */
#include "backend/sync/sync_start.hpp"

#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/sending/hand_over.hpp"
#include "backend/sync/sync.hpp"
#include "backend/voice_notes/voice.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/notifications/notifications.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"

namespace quorvel::app {

namespace {

// Used from the loop's thread. It holds a hand-back handle and no ChatBackend pointer, so a window
// that closes meanwhile leaves nothing dangling here.
class BackendSyncSink final : public sync::SyncSink {
  public:
    explicit BackendSyncSink(QtThreadHandle hand_back) : hand_back_(std::move(hand_back)) {}

    bool apply_sync_progress(bool online, std::string status) override {
        // The text is moved into the closure because the closure may run after this call has
        // returned.
        const QueueOutcome outcome =
            queue_on_qt_thread(hand_back_, [online, status = std::move(status)](ChatBackend& b) {
                app::apply_sync_progress(b, online, qstring_from_utf8(status));
            });
        // Only a vanished window ends the loop; it keeps the store up to date otherwise.
        return outcome != QueueOutcome::object_gone;
    }
    void apply_e2ee_ready() override {
        queue_on_qt_thread(hand_back_, [](ChatBackend& b) { app::apply_e2ee_ready(b); });
    }
    void apply_e2ee_failure() override {
        queue_on_qt_thread(hand_back_, [](ChatBackend& b) { app::apply_e2ee_failure(b); });
    }
    void apply_trust_unavailable() override {
        queue_on_qt_thread(hand_back_, [](ChatBackend& b) { app::apply_trust_unavailable(b); });
    }
    void apply_refreshed_session(std::string access_token) override {
        // The lambda is mutable so that the token can be moved onward; captures of a plain lambda
        // are const and would be copied instead.
        queue_on_qt_thread(hand_back_, [token = std::move(access_token)](ChatBackend& b) mutable {
            app::apply_refreshed_session(b, std::move(token));
        });
    }
    void apply_sync_status(std::string status) override {
        queue_on_qt_thread(hand_back_, [status = std::move(status)](ChatBackend& b) {
            app::apply_sync_status(b, qstring_from_utf8(status));
        });
    }
    // The refresh spent the old refresh token and the server may already refuse the old
    // access token: the other operations of the window must use the new one too.
    void apply_session_token(std::string access_token) override {
        queue_on_qt_thread(hand_back_, [token = std::move(access_token)](ChatBackend& b) mutable {
            app::apply_session_token(b, std::move(token));
        });
    }
    void apply_session_owner(bool this_device) override {
        queue_on_qt_thread(hand_back_, [this_device](ChatBackend& b) {
            app::apply_session_owner(b, this_device);
        });
    }
    bool apply_session_unchecked() override {
        const QueueOutcome outcome =
            queue_on_qt_thread(hand_back_, [](ChatBackend& b) { app::apply_session_unchecked(b); });
        return outcome != QueueOutcome::object_gone;
    }
    void notify(std::string title, std::string text, bool call_offer) override {
        // Goes out straight from the calling thread, since it needs nothing of the backend.
        notifications::spawn_desktop_notification(std::move(title), std::move(text), call_offer);
    }
    // Each sound plays on a thread of its own; the loop does not wait for it.
    void play_sound(std::string name) override { play_embedded_sound(name); }

  private:
    QtThreadHandle hand_back_;
};

}  // namespace

// One static object, built at the first call and returned by reference, so a replaced hook stays
// in force for later calls.
SyncHooks& sync_hooks() {
    static SyncHooks hooks{spawn_sync_worker, refresh_views};
    return hooks;
}

std::unique_ptr<sync::SyncSink> make_backend_sync_sink(QtThreadHandle hand_back) {
    return std::make_unique<BackendSyncSink>(std::move(hand_back));
}

void sync_worker(SyncWorkerInputs inputs) {
    // Made before anything can fail, so that both early exits below can already report to the
    // window.
    const auto sink = make_backend_sync_sink(inputs.hand_back);
    auto runtime = build_client_runtime();
    if (!runtime) {
        sink->apply_sync_status(runtime.error().message());
        return;
    }
    auto base_url = api::configured_server_base_url();
    if (!base_url) {
        sink->apply_sync_status(base_url.error().message());
        return;
    }
    sync::SyncInputs loop_inputs;
    loop_inputs.access_token = std::move(inputs.access_token);
    loop_inputs.store_path = inputs.store_path.string();
    loop_inputs.base_url = std::move(*base_url);
    loop_inputs.device_id = inputs.device_id;
    loop_inputs.e2ee_store_key = inputs.e2ee_store_key;
    loop_inputs.app_visible = std::move(inputs.app_visible);
    // The loop works on a reference to the sink, a local of this function, so this call must not
    // return before the loop has ended.
    run_to_completion(*runtime, [&] {
        return sync::run_sync_loop(std::move(loop_inputs), *sink, sync::default_sync_services());
    });
}

Status spawn_sync_worker(SyncWorkerInputs inputs) {
    return spawn_worker([inputs = std::move(inputs)]() mutable { sync_worker(std::move(inputs)); });
}

void apply_sync_progress(ChatBackend& backend, bool online, const QString& status) {
    set_online(backend, online);
    set_status(backend, status);
    sync_hooks().refresh_views(backend);
    // What was handed over and could not go yet is tried again with each cycle.
    resume_hand_overs(backend);
}

void apply_sync_status(ChatBackend& backend, const QString& status) {
    ChatBackendState& state = backend_state_mut(backend);
    // Lets start_sync start another loop; while the flag is set, its first check refuses.
    state.sync_started = false;
    state.session_unchecked = false;  // no loop waits to ask again
    set_online(backend, false);
    set_status(backend, status);
}

void apply_e2ee_ready(ChatBackend& backend) {
    set_e2ee_ready(backend, true);
    set_status(backend, qstring_from_utf8(kE2eeReadyText));
    resume_hand_overs(backend);
}

void apply_e2ee_failure(ChatBackend& backend) {
    set_e2ee_ready(backend, false);
    set_status(backend, qstring_from_utf8(kE2eeFailedText));
}

// The reason stays out of sight and the status line keeps its text.
void apply_trust_unavailable(ChatBackend& backend) {
    set_device_trust_state(backend, qstring_from_utf8(kTrustUnavailableState));
    set_online(backend, false);
}

void apply_refreshed_session(ChatBackend& backend, std::string access_token) {
    ChatBackendState& state = backend_state_mut(backend);
    // Order matters: start_sync copies the token from the state and returns at once while
    // sync_started is set, so both are put right before the call.
    state.access_token = std::move(access_token);
    state.sync_started = false;
    start_sync(backend);
}

void apply_session_owner(ChatBackend& backend, bool this_device) {
    ChatBackendState& state = backend_state_mut(backend);
    state.session_elsewhere = !this_device;
    state.session_unchecked = false;
    if (!this_device) {
        // Also clears sync_started, so a later start_sync can start a new loop.
        apply_sync_status(backend, qstring_from_utf8(sync::kStatusSessionElsewhere));
        // The rows of what waits in the outbox say why.
        sync_hooks().refresh_views(backend);
        return;
    }
    resume_hand_overs(backend);
}

void apply_session_unchecked(ChatBackend& backend) {
    // The flag is set first because apply_sync_progress rebuilds the views and resumes the
    // hand-overs, and both should find it in place.
    backend_state_mut(backend).session_unchecked = true;
    apply_sync_progress(backend, false, qstring_from_utf8(sync::kStatusSessionUnchecked));
}

void apply_session_token(ChatBackend& backend, std::string access_token) {
    // Unlike in apply_refreshed_session, sync_started stays as it is, because the loop that sent
    // this token keeps running.
    backend_state_mut(backend).access_token = std::move(access_token);
}

void set_app_visible(ChatBackend& backend, bool visible) {
    ChatBackendState& state = backend_state_mut(backend);
    state.app_visible = visible;
    // The running loop shares this flag across threads. Relaxed order is enough, as no other data
    // is published through it.
    state.visibility_flag->store(visible, std::memory_order_relaxed);
}

// Starts the one sync loop when none runs and everything it needs is at hand. Missing
// state refuses silently; only a missing E2EE store key is worth telling the user.
void start_sync(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.sync_started) return;
    if (!state.access_token) return;
    if (!state.store_path) return;
    if (!state.e2ee_store_key) {
        set_status(backend, qstring_from_utf8(kE2eeStoreMissingText));
        return;
    }
    auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!device_id) return;

    // The visibility flag is a shared pointer: copying it leaves both sides on one flag, so later
    // calls of set_app_visible reach a loop that is already running.
    SyncWorkerInputs inputs{
        *state.access_token,   *state.store_path,     *device_id,
        *state.e2ee_store_key, state.visibility_flag, clone_qt_thread_handle(backend)};
    // Set ahead of the start, so that a failed start can be undone by apply_sync_status, which
    // clears it and shows the error.
    state.sync_started = true;
    if (auto started = sync_hooks().start_worker(std::move(inputs)); !started) {
        apply_sync_status(backend, qstring_from_utf8(started.error().message()));
    }
}

}  // namespace quorvel::app
