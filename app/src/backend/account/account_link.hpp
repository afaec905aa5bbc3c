#pragma once
// Linking this device to an account another device of it already uses: the link code and
// name are checked on the GUI thread, a worker runs the Noise handshake with the trusted
// device through the server's relay, and its one result closure shows the words to
// compare. The invokables themselves are declared in account.hpp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/devices/devices.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/trust/link_code.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kLinkNameMissingText = "Введите имя этого устройства";
inline constexpr std::string_view kLinkCodeBrokenText = "Код подключения повреждён или неполный";
inline constexpr std::string_view kLinkCodeOtherServerText =
    "Код выпущен другим сервером и не может быть использован";
inline constexpr std::string_view kLocalStoreUnavailableText = "Локальное хранилище недоступно";
inline constexpr std::string_view kAccountAlreadyActivatedText =
    "На этом устройстве уже активирован аккаунт";
inline constexpr std::string_view kLinkCodeExpiredText = "Код подключения истёк";
inline constexpr std::string_view kCompareWordsText = "Сверьте слова на обоих устройствах";
// Confirming the words ends at kPresenceCheckRequiredText (devices.hpp): the approval on the
// trusted device needs a presence check this client does not offer.

// The longest device name, in Unicode scalar values.
inline constexpr std::size_t kLinkNameMaxScalars = 80;

// Owned copies of what one link attempt needs, taken on the GUI thread.
struct AccountLinkInputs {
    std::filesystem::path store_path;
    trust::ManualLinkCode code;
    std::string display_name;
};

// The pause between two polls of the relay while the trusted device has not answered.
inline constexpr std::chrono::milliseconds kLinkPollInterval{250};

using AccountLinkOutcome = Result<PendingTargetLink>;

// The task on the worker's runtime, up to the words; the error is the outermost text.
AccountLinkOutcome run_existing_account_link(const AccountLinkInputs& inputs);

// Worker body: runs the task and posts the result closure.
void connect_existing_account_worker(AccountLinkInputs inputs, QtThreadHandle hand_back);

// The closure on the GUI thread.
void apply_existing_account_link_result(ChatBackend& backend, AccountLinkOutcome outcome);

}  // namespace quorvel::app
