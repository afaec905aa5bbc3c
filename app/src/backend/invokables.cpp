#include "backend/invokables.hpp"

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/sync/sync_start.hpp"

namespace quorvel::app {

void set_app_visible(ChatBackend& backend, bool visible) {
    ChatBackendState& state = backend_state_mut(backend);
    state.app_visible = visible;
    state.visibility_flag->store(visible, std::memory_order_relaxed);
}

// The row accessors are in accessors.cpp; search, selection and reading position in
// selection.cpp; the list rebuild in views.cpp; the rendered Markdown and the link check in
// markdown.cpp; sending and editing in sending.cpp; creating and renaming conversations in
// conversations.cpp; the settings in settings.cpp, the peer's presence in presence.cpp,
// activation and the server check in activation.cpp, the account device list in devices.cpp,
// the issuer side of a device link in device_link.cpp, transcription in transcribe.cpp,
// attachments in attachments.cpp, voice notes and sounds in voice.cpp.

// Calls: starting and answering are in call_start.cpp; hang-up, rejection, muting, the call
// poll and its feedback in calls.cpp.

// Session and sync.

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

    SyncWorkerInputs inputs{
        *state.access_token,   *state.store_path,     *device_id,
        *state.e2ee_store_key, state.visibility_flag, clone_qt_thread_handle(backend)};
    state.sync_started = true;
    if (auto started = sync_hooks().start_worker(std::move(inputs)); !started) {
        apply_sync_status(backend, qstring_from_utf8(started.error().message()));
    }
}

}  // namespace quorvel::app
