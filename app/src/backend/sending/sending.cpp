#include <algorithm>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/hand_over.hpp"
#include "backend/sending/sending.hpp"
#include "backend/sending/sending_internal.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/sync/sync_loop.hpp"

namespace quorvel::app {

namespace {

// The text without Unicode white space at either end. Text from the window is always
// well-formed UTF-8; anything else counts as blank.
std::string_view trimmed(std::string_view text) {
    const auto result = trim_white_space(text);
    return result ? *result : std::string_view();
}

// The device id property as a UUID.
std::optional<Uuid> own_device_id(const ChatBackendState& state) {
    auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Keeps what the user wrote in a conversation for the window to take back.
void return_message(ChatBackend& backend, std::optional<Uuid> conversation_id, std::string typed) {
    backend_state_mut(backend).returned_messages.push_back({conversation_id, std::move(typed)});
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

std::optional<SendRecipients> stored_send_recipients(const std::filesystem::path& store_path,
                                                     const Uuid& conversation_id) {
    const store::ClientStore store{store_path.string()};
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

std::string take_returned_message(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    auto taken = take_shown(state.returned_messages, state.selected_conversation);
    return taken ? std::move(taken->text) : std::string();
}

std::optional<std::pair<Uuid, std::string>> take_returned_edit(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    auto taken = take_shown(state.returned_edits, state.selected_conversation);
    if (!taken) return std::nullopt;
    return std::pair(taken->target, std::move(taken->text));
}

// Sends may overlap each other and other operations: `busy` is not looked at. A text that
// cannot be handed over (too long, no conversation or recipients, no E2EE key) is given back
// at once (a blank one aside), with the status saying why where there is something to say.
// One that is handed over is the queue's: whatever happens later, it is sent, once.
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
    if (!stored_send_recipients(*state.store_path, *state.selected_conversation)) {
        return refuse(kGroupMembersMissingText);
    }
    if (!state.access_token) return refuse({});
    if (!state.e2ee_store_key) return refuse(kSendingForbiddenText);
    if (!own_device_id(state)) return refuse({});

    store::HandedOver item;
    item.client_event_id = Uuid::new_v4();
    item.conversation_id = *state.selected_conversation;
    item.typed = std::move(text);
    item.created_at_ms = now_unix_ms();
    item.kind = store::HandOverKind::text;
    // While the stored session is another device's nothing goes out: the text waits in its
    // conversation, and its row says why.
    if (!state.session_elsewhere) set_busy(backend, true);
    set_status(backend, qstring_from_utf8(state.session_elsewhere
                                              ? std::string_view(sync::kStatusSessionElsewhere)
                                              : kEncryptingText));
    hand_over(backend, std::move(item));
}

void edit_message(ChatBackend& backend, std::int32_t index, std::string text) {
    ChatBackendState& state = backend_state_mut(backend);
    const std::string_view edited = trimmed(text);
    const std::size_t row_index = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row_index >= state.messages.size()) return;
    const MessageRow& row = state.messages[row_index];
    const Uuid target = row.client_event_id;
    // An edit that cannot be handed over gives the typed text back at once (a blank one
    // aside), with the status saying why where there is something to say.
    auto refuse = [&](std::string_view status) {
        if (!edited.empty()) return_edit(backend, state.selected_conversation, target, text);
        if (!status.empty()) set_status(backend, qstring_from_utf8(status));
    };
    if (edited.empty() || edited.size() > kMaxMessageBytes || !row.is_own ||
        row.content_kind != "text") {
        return refuse(kEditRefusedText);
    }
    if (row.is_failed) return refuse(kEditOfUndeliveredText);
    if (!state.selected_conversation || !state.store_path || !state.access_token ||
        !state.e2ee_store_key) {
        return refuse({});
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return refuse({});
    if (load_conversation_recipients(*state.store_path, *state.selected_conversation, *device_id)
            .empty()) {
        return refuse(kNoRecipientsText);
    }

    store::HandedOver item;
    item.client_event_id = Uuid::new_v4();
    item.conversation_id = *state.selected_conversation;
    item.typed = std::move(text);
    item.created_at_ms = now_unix_ms();
    item.kind = store::HandOverKind::edit;
    item.target = target;
    if (!state.session_elsewhere) set_busy(backend, true);
    set_status(backend, qstring_from_utf8(state.session_elsewhere
                                              ? std::string_view(sync::kStatusSessionElsewhere)
                                              : kSavingEditText));
    hand_over(backend, std::move(item));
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
