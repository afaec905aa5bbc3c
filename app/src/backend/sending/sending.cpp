#include "backend/sending/sending_internal.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/session_gate.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/sending.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/handed_over.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/sync/services.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

using TaskResult = SendOutcome;

// The turns of QueueTurn: the number of the next turn and, per conversation, the turns not
// yet done.
struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next = 0;
    std::map<Uuid, std::set<std::uint64_t>> open;
};

Turns& turns() {
    static Turns shared;
    return shared;
}

// A flush that leaves this device's item behind an earlier item of its conversation that
// another flush is sending waits this long at most for its turn before reporting the item
// as queued.
constexpr std::chrono::milliseconds kWaitForEarlierItems{store::kOutboxLeaseMs};
constexpr std::chrono::milliseconds kEarlierItemPoll{50};

std::string text_of(std::string_view text) { return std::string(text); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The text without Unicode white space at either end. Text from the window is always
// well-formed UTF-8; anything else counts as blank.
std::string_view trimmed(std::string_view text) {
    const auto result = trim_white_space(text);
    return result ? *result : std::string_view();
}

// The stored recipients of a new send: the peer device of a direct conversation, else more
// than two stored members (this device and at least two others). Absent when neither holds
// or the store cannot say.
std::optional<SendRecipients> stored_send_recipients(const store::ClientStore& store,
                                                     const Uuid& conversation_id) {
    if (auto peer = store::load_conversation_peer_device(store, conversation_id); peer && *peer) {
        return DirectRecipient{**peer};
    }
    auto members = store::load_conversation_members(store, conversation_id);
    if (!members || members->size() <= 2) return std::nullopt;
    GroupRecipients group;
    group.member_device_ids.reserve(members->size());
    for (const std::string& text : *members) {
        auto member = Uuid::parse(text);
        if (!member) return std::nullopt;
        group.member_device_ids.push_back(*member);
    }
    return group;
}

// The base address, the E2EE client context and the delivery of what was queued: a flush of
// the outbox, then a look at the item itself. Only an item the server accepted counts as
// sent; one that was refused, could not be sent or is still in the hands of another flush
// stays in the outbox and is reported as such, whether or not the flush ran to its end.
struct Clients {
    std::string base_url;
    api::DeviceApiClient core;
};

std::optional<Clients> open_e2ee_context(const std::filesystem::path& store_path,
                                         const std::string& access_token, const Uuid& device_id,
                                         const std::array<std::uint8_t, 32>& key) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) return std::nullopt;
    auto core =
        api::new_long_api_client(store_path.string(), *base_url, access_token, device_id, key);
    if (!core) return std::nullopt;
    return Clients{std::move(*base_url), std::move(*core)};
}

// Flushes the outbox and looks at the item itself: only an item the server accepted counts
// as sent. One the server refused for good is set aside and reported as not delivered, with
// the refusal (`not_delivered` followed by it). One that could not be sent or waits behind
// an earlier item of its conversation stays in the outbox and is reported as such. While
// another flush is sending it or an earlier item of its conversation, its turn is near: the
// flush is tried again when that one is done (two quick sends, the second finding the first
// in flight).
asio::awaitable<std::optional<std::string>> flush_and_confirm(
    const Clients& clients, const std::filesystem::path& store_path,
    const std::string& access_token, const Uuid& client_event_id, std::string_view left_queued,
    std::string_view not_delivered) {
    auto client = api::new_api_client(store_path.string(), clients.base_url, access_token);
    if (!client) co_return text_of(kSyncStartFailedText);
    // A refusal for out-of-date roster boundaries is sealed anew here as the sync loop would,
    // instead of waiting for its back-off.
    const outbox::OutboxResealer reseal =
        outbox::resealer_for(clients.core, sync::verified_roster_fetcher());
    const store::ClientStore store{store_path.string()};
    const auto give_up = std::chrono::steady_clock::now() + kWaitForEarlierItems;
    // The item stays queued for the sync loop when the session is not known to be ours.
    auto held = co_await wait_for_own_session(access_token, clients.core.device_id, give_up);
    if (held) co_return std::move(held);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        // A flush that ends early (on another item's reply, say) may have sent this one
        // before: the item's own state decides.
        auto flushed = co_await outbox::flush_outbox(*client, now_unix_ms(), reseal);
        auto row = store::load_outbox_row(store, client_event_id);
        if (row && *row && (*row)->state == store::OutboxState::sent) co_return std::nullopt;
        if (row && *row && store::outbox_row_set_aside(**row)) {
            co_return text_of(not_delivered) + (*row)->last_error.value_or(std::string());
        }
        if (!flushed || std::chrono::steady_clock::now() >= give_up) break;
        auto in_progress = store::outbox_item_in_progress(store, client_event_id, now_unix_ms());
        if (!in_progress || !*in_progress) break;
        pause.expires_after(kEarlierItemPoll);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return text_of(left_queued);
}

asio::awaitable<TaskResult> send_message_task(const SendInputs& in) {
    auto clients =
        open_e2ee_context(in.store_path, in.access_token, in.device_id, in.e2ee_store_key);
    if (!clients) co_return TaskResult{text_of(kE2eeStartFailedText), false};

    const outbox::OutgoingContent content{in.conversation_id, in.client_event_id, "text",
                                          bytes_of(in.text), now_unix_ms()};
    Status queued;
    if (const auto* direct = std::get_if<DirectRecipient>(&in.recipients)) {
        queued = co_await sync::select_peer_devices(clients->core, content, direct->peer_device_id);
    } else {
        queued = co_await sync::check_group_membership(
            clients->core, content, std::get<GroupRecipients>(in.recipients).member_device_ids);
    }
    in.turn.finish();
    if (!queued) co_return TaskResult{text_of(kSendNotPreparedText) + queued.error().full(), false};
    // The outbox holds the message now; should this fail, the next start finds it there and
    // drops the entry itself.
    (void)store::drop_handed_over_text(store::ClientStore{in.store_path}, in.client_event_id);

    // The message is stored: the window shows it as pending while it goes out.
    queue_on_qt_thread(in.hand_back, [](ChatBackend& backend) { apply_sending_progress(backend); });
    // (The awaited value is named first: GCC 12 mishandles a co_await inside braces.)
    auto failure =
        co_await flush_and_confirm(*clients, in.store_path, in.access_token,
                                   content.client_event_id, kLeftInOutboxText, kNotDeliveredText);
    co_return TaskResult{std::move(failure), true};
}

asio::awaitable<TaskResult> edit_message_task(const EditInputs& in) {
    const std::int64_t created_at_ms = now_unix_ms();
    auto clients =
        open_e2ee_context(in.store_path, in.access_token, in.device_id, in.e2ee_store_key);
    if (!clients) co_return TaskResult{text_of(kE2eeStartFailedText), false};

    const outbox::OutgoingContent content{in.conversation_id, Uuid::new_v4(), "edit",
                                          bytes_of(in.body), created_at_ms};
    Status queued;
    if (in.recipients.size() == 1) {
        queued = co_await sync::select_peer_devices(clients->core, content, in.recipients.front());
    } else {
        queued = co_await sync::check_group_membership(clients->core, content, in.recipients);
    }
    in.turn.finish();
    if (!queued) co_return TaskResult{text_of(kEditNotSealedText) + queued.error().full(), false};
    auto failure =
        co_await flush_and_confirm(*clients, in.store_path, in.access_token,
                                   content.client_event_id, kEditQueuedText, kEditNotDeliveredText);
    co_return TaskResult{std::move(failure), true};
}

// Waits for the inputs' turn, then runs the task in a runtime of its own.
template <class Inputs, class Task>
TaskResult run_task(const Inputs& inputs, Task task) {
    inputs.turn.wait();
    auto runtime = build_client_runtime();
    if (!runtime) return TaskResult{runtime.error().message(), false};
    return run_to_completion(*runtime, [&] { return task(inputs); });
}

// The device id property as a UUID.
std::optional<Uuid> own_device_id(const ChatBackendState& state) {
    auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Keeps what the user wrote in a conversation for the window to take back.
void return_message(ChatBackend& backend, std::optional<Uuid> conversation_id, std::string typed,
                    std::optional<Uuid> kept_as = std::nullopt) {
    backend_state_mut(backend).returned_messages.push_back(
        {conversation_id, std::move(typed), kept_as});
}

// How long the GUI thread waits for the database when it keeps a handed-over text: other
// writers hold it for a moment only, and the window must not freeze behind a long one (the
// worker then keeps the text instead, a moment later).
constexpr int kHandOverBusyMs = 250;

// The connection the GUI thread keeps handed-over texts on, opened at its first use. Its
// commits are not flushed to the disk: the entry has to outlive the process, not the
// machine, and the outbox that takes the message over syncs as always. It never checkpoints
// the journal either; the other connections do.
Result<store::Connection> open_hand_over_connection(const ChatBackendState& state) {
    if (!state.store_path) return Error("no local database");
    auto opened = store::open_store_connection(store::ClientStore{*state.store_path});
    if (!opened) return opened;
    const std::string pragmas = "PRAGMA busy_timeout = " + std::to_string(kHandOverBusyMs) +
                                "; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;";
    if (auto set = opened->execute(pragmas); !set) return std::move(set).error();
    return opened;
}

// One quick write on that connection. One that the write finds broken is opened again and
// the write runs once more on the new one; a write that still fails is left to a worker.
bool on_hand_over_connection(ChatBackendState& state,
                             const std::function<Status(store::Connection&)>& write) {
    return store::run_on_kept_connection(
               state.hand_over_connection, [&] { return open_hand_over_connection(state); }, write)
        .ok();
}

// Keeps the text in the store at once, before the composer lets go of it: one small write
// at Return, so that no moment passes in which a killed process would take the text along.
bool keep_handed_over(ChatBackendState& state, const store::HandedOverText& text) {
    return on_hand_over_connection(state, [&](store::Connection& connection) {
        return store::keep_handed_over_text_in(connection, text);
    });
}

// Drops the entry of a text that is back in the user's hands. Should the database be busy,
// a worker drops it; if even that fails, the text comes back once more at the next start,
// which loses nothing.
void drop_handed_over(ChatBackendState& state, const Uuid& client_event_id) {
    if (on_hand_over_connection(state, [&](store::Connection& connection) {
            return store::drop_handed_over_text_in(connection, client_event_id);
        })) {
        return;
    }
    if (!state.store_path) return;
    (void)spawn_worker([where = store::ClientStore{*state.store_path}, client_event_id] {
        (void)store::drop_handed_over_text(where, client_event_id);
    });
}
void return_edit(ChatBackend& backend, std::optional<Uuid> conversation_id, const Uuid& target,
                 std::string typed) {
    backend_state_mut(backend).returned_edits.push_back(
        {conversation_id, target, std::move(typed)});
}

// The oldest of `returned` written in the conversation shown now (or where none was
// selected), taken out of the queue.
template <typename Returned>
std::optional<Returned> take_shown(std::deque<Returned>& returned,
                                   const std::optional<Uuid>& shown) {
    const auto found = std::find_if(returned.begin(), returned.end(), [&](const Returned& item) {
        return !item.conversation_id || item.conversation_id == shown;
    });
    if (found == returned.end()) return std::nullopt;
    Returned item = std::move(*found);
    returned.erase(found);
    return item;
}

}  // namespace

QueueTurn QueueTurn::take(const Uuid& conversation_id) {
    Turns& shared = turns();
    std::lock_guard lock(shared.mutex);
    const std::uint64_t number = shared.next++;
    shared.open[conversation_id].insert(number);
    return QueueTurn(conversation_id, number);
}

QueueTurn::QueueTurn(QueueTurn&& other) noexcept
    : conversation_id_(other.conversation_id_), number_(other.number_), open_(other.open_) {
    other.open_ = false;
}

QueueTurn::~QueueTurn() { finish(); }

void QueueTurn::wait() const {
    if (!open_) return;
    Turns& shared = turns();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return *shared.open.at(conversation_id_).begin() == number_; });
}

void QueueTurn::finish() const {
    if (!open_) return;
    open_ = false;
    Turns& shared = turns();
    {
        std::lock_guard lock(shared.mutex);
        auto turns_of = shared.open.find(conversation_id_);
        turns_of->second.erase(number_);
        if (turns_of->second.empty()) shared.open.erase(turns_of);
    }
    shared.changed.notify_all();
}

std::vector<Uuid> load_conversation_recipients(const std::filesystem::path& store_path,
                                               const Uuid& conversation_id,
                                               const Uuid& own_device_id) {
    const store::ClientStore store{store_path.string()};
    auto peer = store::load_conversation_peer_device(store, conversation_id);
    if (!peer) return {};
    if (*peer) return {**peer};
    auto members = store::load_conversation_members(store, conversation_id);
    if (!members) return {};
    std::vector<Uuid> recipients;
    for (const std::string& text : *members) {
        auto member = Uuid::parse(text);
        // A stored id that does not read is no device anyone can receive on.
        if (!member || *member == own_device_id) continue;
        recipients.push_back(*member);
    }
    return recipients;
}

std::string edit_body(const Uuid& target, std::string_view text) {
    std::string body = "{\"target\":";
    json::append_string(body, target.to_string());
    body += ",\"text\":";
    json::append_string(body, text);
    body += '}';
    return body;
}

void send_message_worker(SendInputs inputs) {
    if (!inputs.kept) {
        (void)store::keep_handed_over_text(store::ClientStore{inputs.store_path},
                                           {inputs.client_event_id, inputs.conversation_id,
                                            inputs.typed, inputs.handed_over_at_ms});
    }
    TaskResult result = run_task(inputs, send_message_task);
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result), conversation = inputs.conversation_id,
                        event = inputs.client_event_id,
                        typed = std::move(inputs.typed)](ChatBackend& backend) mutable {
                           apply_send_message_result(backend, std::move(result), conversation,
                                                     event, std::move(typed));
                       });
}

void edit_message_worker(EditInputs inputs) {
    TaskResult result = run_task(inputs, edit_message_task);
    queue_on_qt_thread(
        inputs.hand_back,
        [result = std::move(result), conversation = inputs.conversation_id, target = inputs.target,
         typed = std::move(inputs.typed)](ChatBackend& backend) mutable {
            apply_edit_result(backend, std::move(result), conversation, target, std::move(typed));
        });
}

void apply_sending_progress(ChatBackend& backend) {
    set_status(backend, qstring_from_utf8(kSendingText));
    refresh_views(backend);
}

void apply_send_message_result(ChatBackend& backend, SendOutcome outcome,
                               const Uuid& conversation_id, const Uuid& client_event_id,
                               std::string typed) {
    std::erase_if(backend_state_mut(backend).handing_over,
                  [&](const ChatBackendState::HandingOver& text) {
                      return text.client_event_id == client_event_id;
                  });
    if (!outcome.stored) {
        return_message(backend, conversation_id, std::move(typed), client_event_id);
    }
    set_busy(backend, false);
    set_status(backend,
               qstring_from_utf8(outcome.failure ? *outcome.failure : text_of(kMessageSentText)));
    refresh_views(backend);
}

void apply_edit_result(ChatBackend& backend, SendOutcome outcome, const Uuid& conversation_id,
                       const Uuid& target, std::string typed) {
    if (!outcome.stored) return_edit(backend, conversation_id, target, std::move(typed));
    set_busy(backend, false);
    set_status(backend,
               qstring_from_utf8(outcome.failure ? *outcome.failure : text_of(kEditSavedText)));
    refresh_views(backend);
}

std::string take_returned_message(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    auto taken = take_shown(state.returned_messages, state.selected_conversation);
    if (!taken) return {};
    if (taken->kept_as) drop_handed_over(state, *taken->kept_as);
    return std::move(taken->text);
}

std::optional<std::pair<Uuid, std::string>> take_returned_edit(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    auto taken = take_shown(state.returned_edits, state.selected_conversation);
    if (!taken) return std::nullopt;
    return std::pair(taken->target, std::move(taken->text));
}

// Sends may overlap each other and other operations: `busy` is not looked at. A send that
// does not start its worker hands the typed text back at once (a blank one aside), with the
// status saying why where there is something to say.
void send_message(ChatBackend& backend, std::string text) {
    ChatBackendState& state = backend_state_mut(backend);
    const std::string_view message = trimmed(text);
    if (message.empty()) return;
    auto refuse = [&](std::string_view status) {
        return_message(backend, state.selected_conversation, text);
        if (!status.empty()) set_status(backend, qstring_from_utf8(status));
    };
    if (message.size() > kMaxMessageBytes) return refuse(kMessageTooLongText);
    if (!state.selected_conversation) return refuse(kNoConversationText);
    if (!state.store_path) return refuse({});
    auto recipients = stored_send_recipients(store::ClientStore{state.store_path->string()},
                                             *state.selected_conversation);
    if (!recipients) return refuse(kGroupMembersMissingText);
    if (!state.access_token) return refuse({});
    if (!state.e2ee_store_key) return refuse(kSendingForbiddenText);
    const auto device_id = own_device_id(state);
    if (!device_id) return refuse({});
    if (state.session_elsewhere) return refuse(sync::kStatusSessionElsewhere);

    const Uuid conversation_id = *state.selected_conversation;
    const store::HandedOverText handed_over{Uuid::new_v4(), conversation_id, text, now_unix_ms()};
    const bool kept = keep_handed_over(state, handed_over);
    SendInputs inputs{*state.store_path,
                      std::string(message),
                      *state.access_token,
                      conversation_id,
                      std::move(*recipients),
                      *device_id,
                      *state.e2ee_store_key,
                      clone_qt_thread_handle(backend),
                      text,
                      QueueTurn::take(conversation_id),
                      handed_over.client_event_id,
                      handed_over.created_at_ms,
                      kept};
    set_busy(backend, true);
    set_status(backend, qstring_from_utf8(kEncryptingText));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { send_message_worker(std::move(inputs)); });
    if (!started) {
        return_message(backend, conversation_id, std::move(text),
                       kept ? std::optional(handed_over.client_event_id) : std::nullopt);
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
        return;
    }
    state.handing_over.push_back({handed_over.client_event_id, conversation_id,
                                  std::string(message), handed_over.created_at_ms});
    refresh_views(backend);
}

void edit_message(ChatBackend& backend, std::int32_t index, std::string text) {
    ChatBackendState& state = backend_state_mut(backend);
    const std::string_view edited = trimmed(text);
    const std::size_t row_index = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row_index >= state.messages.size()) return;
    const MessageRow& row = state.messages[row_index];
    const Uuid target = row.client_event_id;
    // An edit that does not start its worker hands the typed text back at once (a blank
    // one aside), with the status saying why where there is something to say.
    auto refuse = [&](std::string_view status) {
        if (!edited.empty()) return_edit(backend, state.selected_conversation, target, text);
        if (!status.empty()) set_status(backend, qstring_from_utf8(status));
    };
    if (edited.empty() || edited.size() > kMaxMessageBytes || !row.is_own ||
        row.content_kind != "text") {
        return refuse(kEditRefusedText);
    }
    if (!state.selected_conversation || !state.store_path || !state.access_token ||
        !state.e2ee_store_key) {
        return refuse({});
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return refuse({});
    auto recipients =
        load_conversation_recipients(*state.store_path, *state.selected_conversation, *device_id);
    if (recipients.empty()) return refuse(kNoRecipientsText);
    if (state.session_elsewhere) return refuse(sync::kStatusSessionElsewhere);

    EditInputs inputs{*state.store_path,
                      *state.access_token,
                      *device_id,
                      *state.e2ee_store_key,
                      std::move(recipients),
                      *state.selected_conversation,
                      edit_body(target, edited),
                      clone_qt_thread_handle(backend),
                      target,
                      text,
                      QueueTurn::take(*state.selected_conversation)};
    set_busy(backend, true);
    set_status(backend, qstring_from_utf8(kSavingEditText));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { edit_message_worker(std::move(inputs)); });
    if (!started) {
        return_edit(backend, state.selected_conversation, target, std::move(text));
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

void edit_message_by_id(ChatBackend& backend, std::string event_id, std::string text) {
    auto target = Uuid::parse(event_id);
    if (!target) return;
    const auto& rows = backend_state(backend).messages;
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const MessageRow& row) {
        return row.client_event_id == *target;
    });
    if (found == rows.end()) {
        if (!trimmed(text).empty()) {
            return_edit(backend, backend_state(backend).selected_conversation, *target,
                        std::move(text));
        }
        set_status(backend, qstring_from_utf8(kEditGoneText));
        return;
    }
    edit_message(backend, static_cast<std::int32_t>(found - rows.begin()), std::move(text));
}

}  // namespace quorvel::app
