/*
 * Carries a new message or an edit from the window to the outbox and on to the server. On the GUI
 * thread an entry point checks the input, copies what the job needs into an inputs value, sets
 * `busy` and starts a worker. The worker runs a coroutine that opens the E2EE client, has the
 * content sealed and queued, flushes the outbox and reads the item's stored state. The outcome
 * goes back through the `hand_back` handle and is applied on the GUI thread, where `busy` is
 * cleared and the views are rebuilt. An absent `TaskResult` means success; a string is the failure
 * text to show.
 */
#include "backend/sending.hpp"

#include <algorithm>
#include <utility>

#include "backend/invokables.hpp"
#include "backend/properties.hpp"
#include "backend/qt_text.hpp"
#include "backend/runtime.hpp"
#include "backend/state.hpp"
#include "backend/views.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/sync/services.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

using TaskResult = std::optional<std::string>;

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
    // A failed lookup and a conversation without a peer are treated alike here: both go on to the
    // member list, which then decides.
    if (auto peer = store::load_conversation_peer_device(store, conversation_id); peer && *peer) {
        return DirectRecipient{**peer};
    }
    auto members = store::load_conversation_members(store, conversation_id);
    // Three stored members, this device included, are the smallest group that passes; with two and
    // no stored peer device the send is refused.
    if (!members || members->size() <= 2) return std::nullopt;
    GroupRecipients group;
    group.member_device_ids.reserve(members->size());
    for (const std::string& text : *members) {
        auto member = Uuid::parse(text);
        // One unreadable id refuses the whole send, so a message is not prepared for an incomplete
        // group. Edits differ: `load_conversation_recipients` skips such an id.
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
    // Kept beside the client because `flush_and_confirm` builds a second client from the same
    // address.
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
    // The address is moved out only now, after the client has been built from it.
    return Clients{std::move(*base_url), std::move(*core)};
}

// The parameters are references and a view, so they must outlive the coroutine. Both callers await
// it at once with arguments that live in their own frame, in the inputs or in constants.
asio::awaitable<TaskResult> flush_and_confirm(const Clients& clients,
                                              const std::filesystem::path& store_path,
                                              const std::string& access_token,
                                              const Uuid& client_event_id,
                                              std::string_view left_queued) {
    auto client = api::new_api_client(store_path.string(), clients.base_url, access_token);
    if (!client) co_return text_of(kSyncStartFailedText);
    // A refusal for out-of-date roster boundaries is sealed anew here as the sync loop would,
    // instead of waiting for its back-off.
    const outbox::OutboxResealer reseal =
        outbox::resealer_for(clients.core, sync::verified_roster_fetcher());
    // A flush that ends early (on another item's reply, say) may have sent this one before:
    // the item's own state decides.
    (void)co_await outbox::flush_outbox(*client, now_unix_ms(), reseal);
    // A load that fails, a row that is not there and a state other than `sent` all give
    // `left_queued`; success needs positive proof from the store.
    auto row = store::load_outbox_row(store::ClientStore{store_path.string()}, client_event_id);
    if (!row || !*row || (*row)->state != store::OutboxState::sent) co_return text_of(left_queued);
    co_return std::nullopt;
}

// `in` is held by reference across every suspension; `run_task` keeps the inputs alive until the
// coroutine has finished.
asio::awaitable<TaskResult> send_message_task(const SendInputs& in) {
    auto clients =
        open_e2ee_context(in.store_path, in.access_token, in.device_id, in.e2ee_store_key);
    if (!clients) co_return text_of(kE2eeStartFailedText);

    // The new event id serves twice: it names the message, and `flush_and_confirm` later finds the
    // outbox row by it.
    const outbox::OutgoingContent content{in.conversation_id, Uuid::new_v4(), "text",
                                          bytes_of(in.text), now_unix_ms()};
    Status queued;
    if (const auto* direct = std::get_if<DirectRecipient>(&in.recipients)) {
        queued = co_await sync::select_peer_devices(clients->core, content, direct->peer_device_id);
    } else {
        queued = co_await sync::check_group_membership(
            clients->core, content, std::get<GroupRecipients>(in.recipients).member_device_ids);
    }
    // Ends here without a flush when sealing or queueing fails; the status shows the fixed text
    // followed by the error's own details.
    if (!queued) co_return text_of(kSendNotPreparedText) + queued.error().full();

    // The message is stored: the window shows it as pending while it goes out.
    queue_on_qt_thread(in.hand_back, [](ChatBackend& backend) { apply_sending_progress(backend); });
    co_return co_await flush_and_confirm(*clients, in.store_path, in.access_token,
                                         content.client_event_id, kLeftInOutboxText);
}

asio::awaitable<TaskResult> edit_message_task(const EditInputs& in) {
    // Taken before the E2EE client is opened, so the time that takes does not shift the edit's
    // timestamp.
    const std::int64_t created_at_ms = now_unix_ms();
    auto clients =
        open_e2ee_context(in.store_path, in.access_token, in.device_id, in.e2ee_store_key);
    if (!clients) co_return text_of(kE2eeStartFailedText);

    const outbox::OutgoingContent content{in.conversation_id, Uuid::new_v4(), "edit",
                                          bytes_of(in.body), created_at_ms};
    Status queued;
    // The kind of conversation is not passed along, the count decides: one recipient takes the
    // direct route, two or more the group check. A member list with this device and one other
    // therefore goes the direct way as well.
    if (in.recipients.size() == 1) {
        queued = co_await sync::select_peer_devices(clients->core, content, in.recipients.front());
    } else {
        queued = co_await sync::check_group_membership(clients->core, content, in.recipients);
    }
    if (!queued) co_return text_of(kEditNotSealedText) + queued.error().full();
    co_return co_await flush_and_confirm(*clients, in.store_path, in.access_token,
                                         content.client_event_id, kEditQueuedText);
}

// Runs the coroutine to its end on the calling thread, which is why the lambda may capture
// `inputs` and `task` by reference. A runtime that cannot be built is reported like a failure of
// the task itself.
template <class Inputs, class Task>
TaskResult run_task(const Inputs& inputs, Task task) {
    auto runtime = build_client_runtime();
    if (!runtime) return runtime.error().message();
    return run_to_completion(*runtime, [&] { return task(inputs); });
}

// The device id property as a UUID.
std::optional<Uuid> own_device_id(const ChatBackendState& state) {
    auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace

// The devices an edit goes to: the stored peer alone, else the stored members without this device.
// A store failure gives an empty list, just as a conversation with nobody else does, and
// `edit_message` refuses both with the same text.
std::vector<Uuid> load_conversation_recipients(const std::filesystem::path& store_path,
                                               const Uuid& conversation_id,
                                               const Uuid& own_device_id) {
    const store::ClientStore store{store_path.string()};
    auto peer = store::load_conversation_peer_device(store, conversation_id);
    // A failed lookup stops here; a successful one that found no peer goes on to the members.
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

// Builds the JSON content of an edit. `append_string` supplies the quotes, so the pieces around it
// carry none: the text hi ends the body with ,"text":"hi"}.
std::string edit_body(const Uuid& target, std::string_view text) {
    std::string body = "{\"target\":";
    json::append_string(body, target.to_string());
    body += ",\"text\":";
    json::append_string(body, text);
    body += '}';
    return body;
}

// Owns the inputs for the whole run, since the task refers to them. The result is queued on
// success and on failure alike, because applying it is what clears `busy`.
void send_message_worker(SendInputs inputs) {
    TaskResult result = run_task(inputs, send_message_task);
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result)](ChatBackend& backend) mutable {
                           apply_send_message_result(backend, std::move(result));
                       });
}

void edit_message_worker(EditInputs inputs) {
    TaskResult result = run_task(inputs, edit_message_task);
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result)](ChatBackend& backend) mutable {
                           apply_edit_result(backend, std::move(result));
                       });
}

// Leaves `busy` set, as the flush is still under way; the final result clears it.
void apply_sending_progress(ChatBackend& backend) {
    set_status(backend, qstring_from_utf8(kSendingText));
    refresh_views(backend);
}

// The views are rebuilt after a failure too: the message may be stored in the outbox and has to
// show as pending.
void apply_send_message_result(ChatBackend& backend, std::optional<std::string> failure) {
    set_busy(backend, false);
    set_status(backend, qstring_from_utf8(failure ? *failure : text_of(kMessageSentText)));
    refresh_views(backend);
}

void apply_edit_result(ChatBackend& backend, std::optional<std::string> failure) {
    set_busy(backend, false);
    set_status(backend, qstring_from_utf8(failure ? *failure : text_of(kEditSavedText)));
    refresh_views(backend);
}

// Sends may overlap each other and other operations: `busy` is not looked at. Every check
// that refuses does so before `busy` is set, which tells the window to keep the text.
void send_message(ChatBackend& backend, std::string text) {
    ChatBackendState& state = backend_state_mut(backend);
    // A view into `text`, which must stay unchanged until the inputs have copied it.
    const std::string_view message = trimmed(text);
    if (message.empty()) return;
    // The limit counts UTF-8 bytes after trimming, not characters: a Cyrillic letter uses two.
    if (message.size() > kMaxMessageBytes) {
        set_status(backend, qstring_from_utf8(kMessageTooLongText));
        return;
    }
    if (!state.selected_conversation) {
        set_status(backend, qstring_from_utf8(kNoConversationText));
        return;
    }
    if (!state.store_path) return;
    auto recipients = stored_send_recipients(store::ClientStore{state.store_path->string()},
                                             *state.selected_conversation);
    if (!recipients) {
        set_status(backend, qstring_from_utf8(kGroupMembersMissingText));
        return;
    }
    if (!state.access_token) return;
    if (!state.e2ee_store_key) {
        set_status(backend, qstring_from_utf8(kSendingForbiddenText));
        return;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return;

    // Everything is copied before `busy` and the status change, so the worker reads nothing from
    // the backend state, and a later change of selection does not redirect the message.
    SendInputs inputs{*state.store_path,      std::string(message),
                      *state.access_token,    *state.selected_conversation,
                      std::move(*recipients), *device_id,
                      *state.e2ee_store_key,  clone_qt_thread_handle(backend)};
    set_busy(backend, true);
    set_status(backend, qstring_from_utf8(kEncryptingText));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { send_message_worker(std::move(inputs)); });
    // Without a thread no result will ever arrive, so `busy` has to be cleared here.
    if (!started) {
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

// `index` counts the rows shown, which a message search may have narrowed. A negative one is taken
// as 0, and one past the end returns without a status.
void edit_message(ChatBackend& backend, std::int32_t index, std::string text) {
    ChatBackendState& state = backend_state_mut(backend);
    const std::string_view edited = trimmed(text);
    const std::size_t row_index = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row_index >= state.messages.size()) return;
    const MessageRow& row = state.messages[row_index];
    // One text answers all four refusals: a blank edit, one over the byte limit, another device's
    // row and a row that is not plain text.
    if (edited.empty() || edited.size() > kMaxMessageBytes || !row.is_own ||
        row.content_kind != "text") {
        set_status(backend, qstring_from_utf8(kEditRefusedText));
        return;
    }
    if (!state.selected_conversation || !state.store_path || !state.access_token ||
        !state.e2ee_store_key) {
        return;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return;
    auto recipients =
        load_conversation_recipients(*state.store_path, *state.selected_conversation, *device_id);
    if (recipients.empty()) {
        set_status(backend, qstring_from_utf8(kNoRecipientsText));
        return;
    }

    // `row` points into `state.messages`, which a rebuild replaces. The body is therefore built
    // before the property setters below, whose signal handlers may rebuild the views.
    EditInputs inputs{*state.store_path,
                      *state.access_token,
                      *device_id,
                      *state.e2ee_store_key,
                      std::move(recipients),
                      *state.selected_conversation,
                      edit_body(row.client_event_id, edited),
                      clone_qt_thread_handle(backend)};
    set_busy(backend, true);
    set_status(backend, qstring_from_utf8(kSavingEditText));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { edit_message_worker(std::move(inputs)); });
    if (!started) {
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

// Finds the row by its event id at the moment of the edit, since rebuilds can move rows. An id
// that does not parse is ignored silently; a row that is not shown, for instance one a search
// hides, gives the "gone" text.
void edit_message_by_id(ChatBackend& backend, std::string event_id, std::string text) {
    auto target = Uuid::parse(event_id);
    if (!target) return;
    const auto& rows = backend_state(backend).messages;
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const MessageRow& row) {
        return row.client_event_id == *target;
    });
    if (found == rows.end()) {
        set_status(backend, qstring_from_utf8(kEditGoneText));
        return;
    }
    // The position is used at once, before any rebuild can shift it, and `edit_message` makes all
    // its checks on that row.
    edit_message(backend, static_cast<std::int32_t>(found - rows.begin()), std::move(text));
}

}  // namespace quorvel::app
