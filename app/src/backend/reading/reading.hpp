#pragma once
// Reading: the rows of the message window and the conversation list, the selected
// conversation, its reading position, older pages, search, and the rendered Markdown.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

std::string message_at(const ChatBackend& backend, std::int32_t index);
std::string message_markdown_html(const ChatBackend& backend, std::int32_t index);
std::string message_plain_text(const ChatBackend& backend, std::int32_t index);
std::string message_markdown_source(const ChatBackend& backend, std::int32_t index);
bool is_safe_external_link(const ChatBackend& backend, std::string link);
bool message_is_own(const ChatBackend& backend, std::int32_t index);
bool message_is_pending(const ChatBackend& backend, std::int32_t index);
// An own message (or its edit) that the server refused or that cannot be sent: it will
// never be delivered.
bool message_is_failed(const ChatBackend& backend, std::int32_t index);
bool message_is_voice(const ChatBackend& backend, std::int32_t index);
bool message_is_attachment(const ChatBackend& backend, std::int32_t index);
std::string message_attachment_name(const ChatBackend& backend, std::int32_t index);
std::string message_attachment_size(const ChatBackend& backend, std::int32_t index);
bool message_is_call_offer(const ChatBackend& backend, std::int32_t index);
std::int32_t message_voice_peak(const ChatBackend& backend, std::int32_t index, std::int32_t bar);
std::string message_event_id(const ChatBackend& backend, std::int32_t index);
std::string message_transcript(const ChatBackend& backend, std::int32_t index);
std::string message_time(const ChatBackend& backend, std::int32_t index);
std::string message_day_label(const ChatBackend& backend, std::int32_t index);
bool message_is_edited(const ChatBackend& backend, std::int32_t index);
std::string conversation_title_at(const ChatBackend& backend, std::int32_t index);
std::string conversation_preview_at(const ChatBackend& backend, std::int32_t index);
std::string conversation_id_at(const ChatBackend& backend, std::int32_t index);
std::int32_t conversation_unread_at(const ChatBackend& backend, std::int32_t index);
std::string conversation_time_at(const ChatBackend& backend, std::int32_t index);
void select_conversation(ChatBackend& backend, std::int32_t index);
void save_message_position(ChatBackend& backend, std::int32_t index, bool at_bottom);
void mark_selected_read_through(ChatBackend& backend, std::string event_id, bool at_tail);
void load_older_messages(ChatBackend& backend);
std::int32_t restore_message_index(const ChatBackend& backend);
void search_conversations(ChatBackend& backend, std::string query);
void search_messages(ChatBackend& backend, std::string query, bool fuzzy);
void clear_message_search(ChatBackend& backend);
// The conversation the lists show and sends go to, as a hyphenated lower-case UUID; empty
// without one.
std::string selected_conversation_id(const ChatBackend& backend);
// For a call offer row: what became of the call, as the action of the newest control record
// of the same call after it ("answer", "reject" or "hangup"), or, before this device's own
// record is stored, "answer" or "reject" for a call it answered or declined; empty while the
// call is open, and for every other row.
std::string message_call_outcome(const ChatBackend& backend, std::int32_t index);
// For an own row still in the outbox: whether it waits because the stored session is another
// device's, so that nothing goes out until this device is signed in again.
bool message_waits_for_session(const ChatBackend& backend, std::int32_t index);

}  // namespace quorvel::app
