#pragma once
// The two ways a call begins on this device: starting one in the selected direct
// conversation, and answering the peer's offer from the message window. Both prepare the
// call state on the GUI thread and hand the call to one worker thread, which delivers the
// offer (or the answer), runs the call session until it ends, and posts how the call ended.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/content_records.hpp"
#include "quorvel/records/content.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kCallNeedsSelectionStatus = "Сначала выберите прямой чат";
inline constexpr std::string_view kCallNeedsSelectionDetail =
    "Для звонка нужен выбранный прямой чат";
inline constexpr std::string_view kCallNeedsDirectStatus = "Для звонка нужен прямой чат";
inline constexpr std::string_view kCallNoPeerDetail = "UUID собеседника недоступен";
inline constexpr std::string_view kCallKeyFailedStatus = "Не удалось создать ключ звонка";
inline constexpr std::string_view kCallKeyFailedDetail = "Не удалось подготовить E2EE-ключ звонка";
inline constexpr std::string_view kDialingStateText = "Вызываем собеседника…";
inline constexpr std::string_view kDialingDetailText = "Отправляем защищённое приглашение";
inline constexpr std::string_view kDialingStatusText = "Защищённый звонок · ожидаем собеседника";
inline constexpr std::string_view kBrokenOfferStatus = "Повреждённое приглашение на звонок";
inline constexpr std::string_view kExpiredOfferStatus = "Приглашение на звонок уже истекло";
inline constexpr std::string_view kAnsweredStateText = "Соединение установлено";
inline constexpr std::string_view kAnsweredDetailText = "Аудиопоток защищён отдельным E2EE-ключом";
inline constexpr std::string_view kAnsweringStatusText = "Защищённый звонок подключается…";
inline constexpr std::string_view kNoCallStateText = "Нет активного звонка";
inline constexpr std::string_view kCallEndedDetailText = "Защищённый аудиоканал закрыт";
inline constexpr std::string_view kCallEndedStatusText = "Звонок завершён";
inline constexpr std::string_view kCallMissedDetailText = "Собеседник не ответил или недоступен";
inline constexpr std::string_view kCallMissedStatusText = "Не удалось дозвониться";
inline constexpr std::string_view kCallFailedStatusPrefix = "Ошибка звонка: ";

// Everything one call's worker needs, copied on the GUI thread when the call begins.
struct CallWorkerInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    Uuid peer_device_id;
    crypto::CallSecret secret;
    // The worker's own handles to the call's flags; an outgoing call reads `connected`
    // once its session has ended.
    CallFlags flags;
    QtThreadHandle hand_back;
};

// How a call ended, as the window shows it.
struct CallWorkerResult {
    std::string phase;
    std::string detail;
    std::string status;
};

// The result of a worker's outcome. An outgoing call that ended without anyone answering
// was missed; an answered call was connected from its start.
CallWorkerResult outgoing_call_result(const Status& outcome, bool connected);
CallWorkerResult answered_call_result(const Status& outcome);

// toggle_call while no call runs: a call in the selected direct conversation.
void start_call(ChatBackend& backend);

// The worker bodies: deliver the offer (or the answer), run the session, post the result.
void start_call_worker(CallWorkerInputs inputs);
void answer_call_worker(CallWorkerInputs inputs);

// The worker tasks on the worker's runtime; success or the failure's outermost message.
Status start_call_task(ClientRuntime& runtime, const CallWorkerInputs& inputs);
Status answer_call_task(ClientRuntime& runtime, const CallWorkerInputs& inputs);

// The result closures (GUI thread): the call state cleared and the ending shown. Only an
// outgoing call's result rebuilds the lists.
void apply_start_call_result(ChatBackend& backend, const CallWorkerResult& result);
void apply_answer_call_result(ChatBackend& backend, const CallWorkerResult& result);

// The action of the newest control record (an answer, rejection or hang-up from either
// side) that follows the offer's own row in the window and names the same call: what became
// of the call. None while the offer stands alone. An offer row missing from the window is
// compared with every row.
std::optional<records::CallAction> last_call_control(const std::vector<MessageRow>& window,
                                                     const MessageRow& offer_row,
                                                     const records::CallOfferContent& offer);

// Whether this process answered the call. An offer is answered at most once.
bool call_was_answered(const Uuid& call_id);

// Declining is remembered for the life of the process, like answering.
void remember_declined_call(const Uuid& call_id);

// Whether this process answered or declined the call: such an offer never rings again.
bool call_was_settled_here(const Uuid& call_id);

}  // namespace quorvel::app
