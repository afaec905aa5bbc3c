#pragma once
// The GUI-thread side of the sync loop: the inputs a loop is started with, the worker
// that runs it, the sink that turns its results into closures for the GUI thread, and
// those closures. start_sync itself is an invokable (sync.hpp).

#include <QString>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/reading/views.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::sync {
class SyncSink;
}

namespace quorvel::app {

inline constexpr std::string_view kE2eeStoreMissingText = "Хранилище E2EE недоступно";
inline constexpr std::string_view kE2eeReadyText = "E2EE активировано";
inline constexpr std::string_view kE2eeFailedText = "Не удалось инициализировать E2EE";
inline constexpr std::string_view kTrustUnavailableState = "unavailable";

// Owned copies of everything one sync loop needs, taken on the GUI thread.
struct SyncWorkerInputs {
    std::string access_token;
    std::filesystem::path store_path;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    // A reference of its own to the shared visibility flag.
    SharedFlag app_visible;
    QtThreadHandle hand_back;
};

// Body of the sync worker thread: builds the runtime and runs the loop to its end. A
// runtime or server address that cannot be had ends it with apply_sync_status, so
// sync can be started again instead of staying stopped for the rest of the run.
void sync_worker(SyncWorkerInputs inputs);

// Starts sync_worker on a detached thread; the error when no thread could be started.
Status spawn_sync_worker(SyncWorkerInputs inputs);

// Where the GUI side of sync reaches out: starting a loop's worker and rebuilding the
// lists. Defaults: spawn_sync_worker and refresh_views. Tests replace them to watch a
// loop being started, or the lists being rebuilt, without running either. GUI thread.
struct SyncHooks {
    std::function<Status(SyncWorkerInputs)> start_worker;
    std::function<void(ChatBackend&)> refresh_views;
};
SyncHooks& sync_hooks();

// The loop's results as they are applied on the GUI thread. Every property changes
// through its setter, so an equal value emits nothing.
void apply_sync_progress(ChatBackend& backend, bool online, const QString& status);
void apply_sync_status(ChatBackend& backend, const QString& status);
void apply_e2ee_ready(ChatBackend& backend);
void apply_e2ee_failure(ChatBackend& backend);
void apply_trust_unavailable(ChatBackend& backend);
// Takes the new token and starts a fresh loop with it.
void apply_refreshed_session(ChatBackend& backend, std::string access_token);
// Takes the token of a session the running loop refreshed before its first cycle; the
// loop goes on.
void apply_session_token(ChatBackend& backend, std::string access_token);
// Whose session the loop holds: another device's stops sending and editing (their texts
// stay with the user) and, like a loop that ended, says so in the status line and goes
// offline; this device's lets them go again.
void apply_session_owner(ChatBackend& backend, bool this_device);
// The loop could not learn whose session it holds and asks again after a cycle's wait:
// offline, and the status line says why nothing goes out (also after a server check).
void apply_session_unchecked(ChatBackend& backend);

// The sink a loop reports to: each result becomes one closure posted to the GUI thread
// through `hand_back`, dropped if the ChatBackend is gone by then. Any thread.
std::unique_ptr<sync::SyncSink> make_backend_sync_sink(QtThreadHandle hand_back);

}  // namespace quorvel::app
