#pragma once
// The GUI side of a running call that needs no call session of its own: the answer,
// rejection and hang-up records sent to the peer's devices through the outbox, muting,
// and the poll that mirrors the call's shared flags and the peer's records into the
// window's call properties.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kHangingUpStateText = "Завершаем звонок…";
inline constexpr std::string_view kHangingUpDetailText = "Завершаем защищённый аудиоканал";
inline constexpr std::string_view kRejectedDetailText = "Вы отклонили входящий звонок";
inline constexpr std::string_view kRejectedStatusText = "Звонок отклонён";
inline constexpr std::string_view kMicOffText = "Микрофон выключен";
inline constexpr std::string_view kMicOnText = "Микрофон включён";

inline constexpr std::string_view kConnectedStateText = "Соединение установлено";
inline constexpr std::string_view kConnectedDetailText = "Защищённый аудиоканал активен";
inline constexpr std::string_view kMissedStateText = "Не удалось дозвониться";
inline constexpr std::string_view kMissedDetailText = "Собеседник не ответил в течение минуты";
inline constexpr std::string_view kPeerAnsweredDetailText =
    "Собеседник ответил · аудиоканал защищён";
inline constexpr std::string_view kPeerRejectedStateText = "Собеседник отклонил звонок";
inline constexpr std::string_view kPeerRejectedDetailText = "Собеседник отклонил вызов";
inline constexpr std::string_view kPeerHungUpStateText = "Собеседник завершил звонок";
inline constexpr std::string_view kPeerHungUpDetailText = "Собеседник завершил защищённый звонок";

// Owned copies of everything one control record needs, taken on the GUI thread.
struct CallControlInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    Uuid peer_device_id;
    CallRecord call;
    records::CallAction action = records::CallAction::hangup;
};

// Seals the record for the peer's devices, queues it and flushes the outbox. No text on
// success, else the error's outermost message. Blocking: a worker thread only.
std::optional<std::string> send_call_control(const CallControlInputs& inputs);

// Starts the background sending of a rejection or hang-up. Missing session data, an own
// device id that is not a UUID or a conversation without a peer device send nothing; a
// worker that cannot start is reported on the status line.
void spawn_call_control(ChatBackend& backend, const CallRecord& call, records::CallAction action);

// Call work that tells the peer something: a call's worker (the delivery of its offer or
// answer, then its session up to its last "hangup" signal) and the sending of a control
// record. Each such worker holds one of these for as long as it runs, so that a closing
// window can wait for what is still on its way to the peer. Move-only; a moved-from one
// counts for nothing.
class CallWork {
  public:
    CallWork();
    ~CallWork();
    CallWork(CallWork&& other) noexcept;
    CallWork& operator=(CallWork&&) = delete;
    CallWork(const CallWork&) = delete;
    CallWork& operator=(const CallWork&) = delete;

  private:
    bool counted_ = true;
};

// Waits until no call work runs or `until` has passed; true when none runs.
bool wait_for_call_work(std::chrono::steady_clock::time_point until);

// Body of that background thread; its result is dropped.
void call_control_worker(CallControlInputs inputs);

// The hang-up half of toggle_call.
void hang_up_call(ChatBackend& backend);

}  // namespace quorvel::app
