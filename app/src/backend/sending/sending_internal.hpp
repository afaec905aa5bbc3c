#pragma once
// Sending and editing text messages. The invokables (sending.hpp) check their input on
// the GUI thread and hand the work to a worker thread: it seals one copy per device of the
// conversation's verified delivery roster into the outbox, then flushes the outbox. The
// result comes back to the GUI thread as one closure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/core/worker.hpp"
#include "backend/sending/sending.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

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

// The sends and edits of one conversation are queued in the order the user made them. Each
// takes a turn on the GUI thread; its worker stores its item only after every earlier turn
// of the conversation has stored its item or given up, so the outbox (and with it the
// server) gets them in that order. A turn dropped unfinished (a worker that never started,
// a task that ended early) counts as done. Other conversations do not wait.
class QueueTurn {
  public:
    static QueueTurn take(const Uuid& conversation_id);  // GUI thread
    QueueTurn(QueueTurn&& other) noexcept;
    QueueTurn& operator=(QueueTurn&&) = delete;
    QueueTurn(const QueueTurn&) = delete;
    QueueTurn& operator=(const QueueTurn&) = delete;
    ~QueueTurn();

    // Blocks until every earlier turn of the conversation is done.
    void wait() const;
    // This turn is done: the next may store its item.
    void finish() const;

  private:
    QueueTurn(const Uuid& conversation_id, std::uint64_t number)
        : conversation_id_(conversation_id), number_(number) {}
    Uuid conversation_id_;
    std::uint64_t number_ = 0;
    mutable bool open_ = true;
};

// Where a send goes: the peer device of a direct conversation, or the stored members of a
// group (this device included, as stored).
struct DirectRecipient {
    Uuid peer_device_id;
};
struct GroupRecipients {
    std::vector<Uuid> member_device_ids;
};
using SendRecipients = std::variant<DirectRecipient, GroupRecipients>;

// Owned copies of everything one send needs, taken on the GUI thread. `typed` is the text
// as the user typed it, handed back when the message is never stored. The message goes out
// as `client_event_id`, under which the store keeps the typed text until the outbox holds
// the message; `kept` says whether the GUI thread could keep it there already (else the
// worker does, before anything else).
struct SendInputs {
    std::filesystem::path store_path;
    std::string text;
    std::string access_token;
    Uuid conversation_id;
    SendRecipients recipients;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    QtThreadHandle hand_back;
    std::string typed;
    QueueTurn turn;
    Uuid client_event_id;
    std::int64_t handed_over_at_ms = 0;
    bool kept = false;
};

// Owned copies of everything one edit needs; `target` and `typed` (the new text as typed)
// are handed back when the edit is never stored.
struct EditInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    std::vector<Uuid> recipients;
    Uuid conversation_id;
    std::string body;
    QtThreadHandle hand_back;
    Uuid target;
    std::string typed;
    QueueTurn turn;
};

// What a send or edit worker reports: absent `failure` on success, else its text; and
// whether its item was stored in the outbox (a failure before that hands the text back).
struct SendOutcome {
    std::optional<std::string> failure;
    bool stored = false;
};

// The body of an edit: {"target":"<event id>","text":"<new text>"}, compact.
std::string edit_body(const Uuid& target, std::string_view text);

// Worker bodies: build the runtime, run the task, post the result closure. The tasks give
// no text on success, else the failure text.
void send_message_worker(SendInputs inputs);
void edit_message_worker(EditInputs inputs);

// The closures on the GUI thread. A result whose item was not stored hands the typed text
// back (take_returned_message, take_returned_edit of sending.hpp) before anything
// else changes.
void apply_sending_progress(ChatBackend& backend);
void apply_send_message_result(ChatBackend& backend, SendOutcome outcome,
                               const Uuid& conversation_id, const Uuid& client_event_id,
                               std::string typed);
void apply_edit_result(ChatBackend& backend, SendOutcome outcome, const Uuid& conversation_id,
                       const Uuid& target, std::string typed);

}  // namespace quorvel::app
