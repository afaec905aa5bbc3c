// Search, selection, read marking and the reading position: the invokables that change
// what the list rebuild shows and then rebuild it. Store failures here are silent: a
// setting is not read or not written, the read state stays as it was.

#include <algorithm>
#include <limits>
#include <string>

#include "backend/core/properties.hpp"
#include "backend/core/state.hpp"
#include "backend/presence/presence.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"

namespace quorvel::app {

namespace {

// Stored in place of an event id when the reader was at the bottom.
constexpr std::string_view kAnchorAtEnd = "end";
// The window a conversation opens with.
constexpr std::uint64_t kOpeningWindow = 50;

bool query_is_blank(std::string_view query) {
    const auto trimmed = trim_white_space(query);
    return trimmed ? trimmed->empty() : query.empty();
}

}  // namespace

void search_conversations(ChatBackend& backend, std::string query) {
    backend_state_mut(backend).conversation_query = std::move(query);
    refresh_views(backend);
}

void search_messages(ChatBackend& backend, std::string query, bool fuzzy) {
    ChatBackendState& state = backend_state_mut(backend);
    const bool active = !query_is_blank(query);
    state.message_query = std::move(query);
    state.message_search_fuzzy = fuzzy;
    set_message_search_active(backend, active);
    refresh_views(backend);
}

void clear_message_search(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    state.message_query.clear();
    state.message_search_fuzzy = false;
    set_message_search_active(backend, false);
    refresh_views(backend);
}

void select_conversation(ChatBackend& backend, std::int32_t index) {
    ChatBackendState& state = backend_state_mut(backend);
    const auto i = static_cast<std::size_t>(std::max<std::int32_t>(index, 0));
    if (i >= state.conversations.size()) return;
    const Uuid conversation = state.conversations[i].conversation_id;
    state.message_window = kOpeningWindow;

    // The conversation opens where the reader left it: the window reaches back to the
    // remembered row (and a little before it).
    std::optional<Uuid> anchor;
    if (state.store_path) {
        const store::ClientStore store{*state.store_path};
        auto stored = store::get_client_metadata(store, store::chat_anchor_key(conversation));
        if (stored && *stored) {
            if (auto parsed = Uuid::parse(**stored)) anchor = *parsed;
        }
        if (anchor) {
            auto counted = store::count_messages_from_anchor(store, conversation, *anchor);
            if (counted && *counted) {
                state.message_window = std::max(**counted, kOpeningWindow);
            }
        }
    }
    state.saved_message_position = anchor;
    state.selected_conversation = conversation;
    refresh_views(backend);
    refresh_presence(backend);
}

void save_message_position(ChatBackend& backend, std::int32_t index, bool at_bottom) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.selected_conversation) return;
    const auto i = static_cast<std::size_t>(std::max<std::int32_t>(index, 0));
    std::optional<Uuid> event;
    if (!at_bottom && i < state.messages.size()) event = state.messages[i].client_event_id;
    const std::string value = event ? event->to_string() : std::string(kAnchorAtEnd);
    if (state.store_path) {
        (void)store::set_client_metadata(store::ClientStore{*state.store_path},
                                         store::chat_anchor_key(*state.selected_conversation),
                                         value);
    }
    state.saved_message_position = event;
}

std::string selected_conversation_id(const ChatBackend& backend) {
    const auto& selected = backend_state(backend).selected_conversation;
    return selected ? selected->to_string() : std::string();
}

std::int32_t restore_message_index(const ChatBackend& backend) {
    const ChatBackendState& state = backend_state(backend);
    if (!state.saved_message_position) return -1;
    const auto& rows = state.messages;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].client_event_id == *state.saved_message_position) {
            return static_cast<std::int32_t>(
                std::min<std::size_t>(i, std::numeric_limits<std::int32_t>::max()));
        }
    }
    return -1;
}

// Marks the shown conversation read up to its newest stored row, but only for a reader
// who can see it: the window visible and active, no search narrowing the rows, and the
// view resting on the last row.
void mark_selected_read_through(ChatBackend& backend, std::string event_id, bool at_tail) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!at_tail || !state.app_visible) return;
    if (state.properties.message_search_active || !state.store_path ||
        !state.selected_conversation) {
        return;
    }
    const auto event = Uuid::parse(event_id);
    if (!event) return;
    if (state.messages.empty() || state.messages.back().client_event_id != *event) return;

    // Rows still in the outbox have no place in the server's order yet.
    const auto anchor = std::find_if(state.messages.rbegin(), state.messages.rend(),
                                     [](const MessageRow& row) { return row.server_sequence; });
    if (anchor == state.messages.rend()) return;

    auto advanced = store::mark_conversation_read(store::ClientStore{*state.store_path},
                                                  *state.selected_conversation,
                                                  anchor->client_event_id, now_unix_ms());
    if (advanced && *advanced) refresh_views(backend);
}

}  // namespace quorvel::app
