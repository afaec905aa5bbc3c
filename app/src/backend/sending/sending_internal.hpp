#pragma once
// Sending and editing text messages. The invokables (sending.hpp) check their input on
// the GUI thread and hand the text over to its conversation's queue (hand_over.hpp), whose
// runner seals one copy per device of the conversation's verified delivery roster into the
// outbox, then flushes the outbox.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/sending/sending.hpp"
#include "quorvel/base/uuid.hpp"

namespace quorvel::app {

inline constexpr std::size_t kMaxMessageBytes = 4096;

inline constexpr std::string_view kMessageTooLongText = "Сообщение длиннее 4096 байт";
inline constexpr std::string_view kGroupMembersMissingText = "Состав группы не сохранён локально";
inline constexpr std::string_view kSendingForbiddenText =
    "Хранилище E2EE недоступно · отправка запрещена";
inline constexpr std::string_view kEncryptingText = "Шифруем сообщение…";
inline constexpr std::string_view kSendingText = "Отправляем…";
inline constexpr std::string_view kMessageSentText = "E2EE-сообщение отправлено";
inline constexpr std::string_view kSendNotPreparedText = "E2EE-отправка не подготовлена: ";
inline constexpr std::string_view kSyncStartFailedText = "Не удалось запустить синхронизацию";
inline constexpr std::string_view kLeftInOutboxText = "Сообщение зашифровано и осталось в outbox";
// Followed by the refusal recorded on the item, which is set aside as not delivered.
inline constexpr std::string_view kNotDeliveredText = "Сообщение не доставлено: ";

inline constexpr std::string_view kEditRefusedText =
    "Можно изменить только своё текстовое сообщение";
inline constexpr std::string_view kEditGoneText = "Сообщение больше не доступно для редактирования";
inline constexpr std::string_view kSavingEditText = "Сохраняем изменение…";
inline constexpr std::string_view kEditSavedText = "Сообщение изменено";
inline constexpr std::string_view kEditNotSealedText = "Изменение не зашифровано: ";
inline constexpr std::string_view kEditQueuedText = "Изменение осталось в очереди";
inline constexpr std::string_view kEditNotDeliveredText = "Изменение не доставлено: ";
// A message that will never be delivered cannot be changed either: no peer could apply it.
inline constexpr std::string_view kEditOfUndeliveredText =
    "Недоставленное сообщение нельзя изменить";

// Where a send goes: the peer device of a direct conversation, or the stored members of a
// group (this device included, as stored).
struct DirectRecipient {
    Uuid peer_device_id;
};
struct GroupRecipients {
    std::vector<Uuid> member_device_ids;
};
using SendRecipients = std::variant<DirectRecipient, GroupRecipients>;

// The stored recipients of a new text: the peer device of a direct conversation, else more
// than two stored members (this device and at least two others). Absent when neither holds
// or the store cannot say. Any thread.
std::optional<SendRecipients> stored_send_recipients(const std::filesystem::path& store_path,
                                                     const Uuid& conversation_id);

}  // namespace quorvel::app
