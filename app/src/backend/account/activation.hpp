#pragma once
// Bringing this client onto its server: activation with an invite, which creates the
// device of a new account and keeps its session and account, and the server's health
// check. Both invokables (account.hpp) start a worker; its one result closure updates
// the window's state on the GUI thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/worker.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/session.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kActivationInputMissingText = "Введите приглашение и имя";
inline constexpr std::string_view kActivatingText = "Активируем устройство…";
inline constexpr std::string_view kActivatedText = "Устройство активировано · запускается E2EE";
inline constexpr std::string_view kSessionNotSavedText =
    "Устройство активировано, но сессию сохранить не удалось";
inline constexpr std::string_view kNoLocalDatabaseWarningText =
    "Устройство активировано, но локальная база недоступна";
inline constexpr std::string_view kProfileNotSavedText =
    "Устройство активировано, но профиль сохранить не удалось";
// A display name the local account could not keep is refused before the invite is spent;
// the store's own reason follows.
inline constexpr std::string_view kNameNotStorableText = "Имя не подходит для профиля: ";
inline constexpr std::string_view kServerConnectedText = "Сервер подключён";
inline constexpr std::string_view kServerUnavailableText = "Сервер недоступен";

// Owned copies of what one activation needs, taken on the GUI thread.
struct ActivateInputs {
    std::string invite;
    std::string display_name;
    std::optional<std::filesystem::path> store_path;
    QtThreadHandle hand_back;
};

// A successful activation as the GUI thread applies it. The E2EE store key is read from the
// secret store by the worker, so the GUI thread never waits for D-Bus; `key_error` is the
// secret store's text when it could not be had.
struct ActivationSuccess {
    std::string access_token;
    Uuid user_id;
    Uuid device_id;
    std::string display_name;
    std::optional<std::string> warning;
    std::optional<std::array<std::uint8_t, 32>> e2ee_store_key;
    std::string key_error;
};

// The failure's message is the status text to show.
using ActivationOutcome = Result<ActivationSuccess>;

// Keeps what a successful activation returned: the session in the secret store, then the
// local account in the store. The warning to show when part of it could not be kept.
std::optional<std::string> save_activation_result(
    const std::optional<std::filesystem::path>& store_path,
    const records::ActivateResponse& response, const std::string& display_name);

// Worker bodies: build the runtime, run the task, post the result closure.
void activate_worker(ActivateInputs inputs);
void check_server_worker(QtThreadHandle hand_back);

// The closures on the GUI thread. A health result is whether the server answered healthy;
// every failure counts as not.
void apply_activation_result(ChatBackend& backend, ActivationOutcome outcome);
void apply_check_server_result(ChatBackend& backend, bool healthy);

}  // namespace quorvel::app
