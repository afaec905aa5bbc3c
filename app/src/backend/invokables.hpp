#pragma once
// Bodies of the ChatBackend invokables, in meta-object order. They run on the GUI
// thread; text arguments arrive as UTF-8 (an unpaired surrogate already turned into
// U+FFFD) and text results leave as UTF-8. Failures are reported through the
// properties (status and the other texts), never as return values.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

std::string message_at(const ChatBackend& backend, std::int32_t index);
std::string message_markdown_html(const ChatBackend& backend, std::int32_t index);
std::string message_plain_text(const ChatBackend& backend, std::int32_t index);
std::string message_markdown_source(const ChatBackend& backend, std::int32_t index);
bool is_safe_external_link(const ChatBackend& backend, std::string link);
bool message_is_own(const ChatBackend& backend, std::int32_t index);
bool message_is_pending(const ChatBackend& backend, std::int32_t index);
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
void rename_selected_conversation(ChatBackend& backend, std::string title);
void create_direct(ChatBackend& backend, std::string peer_device_id, std::string title);
void create_group(ChatBackend& backend, std::string member_device_ids, std::string title);
void send_message(ChatBackend& backend, std::string text);
void edit_message(ChatBackend& backend, std::int32_t index, std::string text);
void edit_message_by_id(ChatBackend& backend, std::string event_id, std::string text);
void send_attachment(ChatBackend& backend, std::string local_path);
void save_attachment(ChatBackend& backend, std::int32_t index, std::string destination_path);
void toggle_voice_recording(ChatBackend& backend);
void start_voice_recording(ChatBackend& backend);
void finish_voice_recording(ChatBackend& backend);
void cancel_voice_recording(ChatBackend& backend);
void play_ui_sound(const ChatBackend& backend, std::string kind);
void play_voice(ChatBackend& backend, std::int32_t index);
void update_voice_volume(ChatBackend& backend, std::int32_t percent);
void update_language(ChatBackend& backend, std::string language);
void update_theme(ChatBackend& backend, std::string theme);
void update_motion_mode(ChatBackend& backend, std::string mode);
void transcribe_voice(ChatBackend& backend, std::int32_t index);
void refresh_presence(ChatBackend& backend);
void toggle_call(ChatBackend& backend);
void answer_call(ChatBackend& backend, std::int32_t index);
void answer_incoming_call(ChatBackend& backend);
void reject_incoming_call(ChatBackend& backend);
void toggle_call_mute(ChatBackend& backend);
void refresh_call_state(ChatBackend& backend);
void dismiss_call_feedback(ChatBackend& backend);
void set_app_visible(ChatBackend& backend, bool visible);
void start_sync(ChatBackend& backend);
void check_server(ChatBackend& backend);
void activate(ChatBackend& backend, std::string invite, std::string display_name);
std::string account_device_at(const ChatBackend& backend, std::int32_t index);
void refresh_account_devices(ChatBackend& backend);
void begin_device_link(ChatBackend& backend, std::string name, std::string platform);
void refresh_device_link(ChatBackend& backend);
void cancel_device_link(ChatBackend& backend);
void approve_device_link(ChatBackend& backend);
void deactivate_account_device(ChatBackend& backend, std::string device_id);
void connect_existing_account(ChatBackend& backend, std::string manual_code,
                              std::string display_name);
void confirm_existing_account_sas(ChatBackend& backend);
void cancel_existing_account_link(ChatBackend& backend);
// The oldest text the outbox never got, of a send (empty when there is none) and of an
// edit (its event id and text; absent when there is none); taking it removes it.
std::string take_returned_message(ChatBackend& backend);
std::optional<std::pair<Uuid, std::string>> take_returned_edit(ChatBackend& backend);
// The conversation the lists show and sends go to, as a hyphenated lower-case UUID; empty
// without one.
std::string selected_conversation_id(const ChatBackend& backend);
// For a call offer row: what became of the call, as the action of the newest control record
// of the same call after it ("answer", "reject" or "hangup"), or, before this device's own
// record is stored, "answer" or "reject" for a call it answered or declined; empty while the
// call is open, and for every other row.
std::string message_call_outcome(const ChatBackend& backend, std::int32_t index);

}  // namespace quorvel::app
