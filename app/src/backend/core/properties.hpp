/*
 * Gives backend code one entry point per property, so that storing a value and announcing it
 * cannot come apart. Each call handles a single property and signals by itself, so a change that
 * spans several properties reaches listeners in the order of the calls, and a listener to the
 * first still reads the old value of the next. Start-up does not pass through here:
 * create_backend_state fills the values directly, before the window binds to them.
 */
#pragma once
// Backend-side property setters. Every change of a ChatBackend property goes through
// these: compare, store a different value and emit its change signal once; an equal
// value changes nothing and emits nothing. Values are stored as given. GUI thread only.

#include <QString>

#include <cstdint>

// Declared at global scope on purpose: inside quorvel::app this would name a different class.
class ChatBackend;

namespace quorvel::app {

void set_message_count(ChatBackend& backend, std::int32_t value);
// Start-up sets this when the store holds more rows than the first page fetched: 120 stored and 50
// fetched gives true, 50 and 50 gives false.
void set_has_older_messages(ChatBackend& backend, bool value);
void set_conversation_count(ChatBackend& backend, std::int32_t value);
void set_conversation_revision(ChatBackend& backend, std::int32_t value);
// A revision announces a change only if its number differs: going from 4 to 5 signals once, and
// passing 5 again signals nothing.
void set_message_revision(ChatBackend& backend, std::int32_t value);
void set_status(ChatBackend& backend, const QString& value);
void set_online(ChatBackend& backend, bool value);
void set_busy(ChatBackend& backend, bool value);
void set_activated(ChatBackend& backend, bool value);
void set_device_id(ChatBackend& backend, const QString& value);
void set_display_name(ChatBackend& backend, const QString& value);
void set_selected_title(ChatBackend& backend, const QString& value);
void set_selected_peer_id(ChatBackend& backend, const QString& value);
void set_peer_online(ChatBackend& backend, bool value);
void set_peer_presence(ChatBackend& backend, const QString& value);
void set_safety_code(ChatBackend& backend, const QString& value);
void set_e2ee_ready(ChatBackend& backend, bool value);
void set_recording(ChatBackend& backend, bool value);
void set_playing_voice(ChatBackend& backend, bool value);
// No clamping happens here, so the caller brings the value into range first.
void set_voice_volume(ChatBackend& backend, std::int32_t value);
void set_language(ChatBackend& backend, const QString& value);
void set_theme(ChatBackend& backend, const QString& value);
void set_motion_mode(ChatBackend& backend, const QString& value);
// Not derived from the motion mode here: a caller that changes the mode sets both, as start-up
// does by comparing the stored mode with "reduced".
void set_reduced_motion(ChatBackend& backend, bool value);
void set_transcript_revision(ChatBackend& backend, std::int32_t value);
void set_message_search_active(ChatBackend& backend, bool value);
void set_call_active(ChatBackend& backend, bool value);
void set_call_muted(ChatBackend& backend, bool value);
void set_call_peer_speaking(ChatBackend& backend, bool value);
void set_call_peer_muted(ChatBackend& backend, bool value);
void set_incoming_call(ChatBackend& backend, bool value);
void set_call_state(ChatBackend& backend, const QString& value);
void set_call_phase(ChatBackend& backend, const QString& value);
void set_call_detail(ChatBackend& backend, const QString& value);
void set_account_device_count(ChatBackend& backend, std::int32_t value);
void set_device_trust_state(ChatBackend& backend, const QString& value);
void set_device_link_state(ChatBackend& backend, const QString& value);
void set_device_link_code(ChatBackend& backend, const QString& value);
void set_device_link_sas(ChatBackend& backend, const QString& value);
void set_target_link_state(ChatBackend& backend, const QString& value);
void set_target_link_sas(ChatBackend& backend, const QString& value);

// Fixed-value forms, same rule.
void mark_busy(ChatBackend& backend);            // busy = true
void mark_recording(ChatBackend& backend);       // recording = true
void mark_call_active(ChatBackend& backend);     // call_active = true
void mark_playing_voice(ChatBackend& backend);   // playing_voice = true
void clear_call_muted(ChatBackend& backend);     // call_muted = false
void clear_incoming_call(ChatBackend& backend);  // incoming_call = false

}  // namespace quorvel::app
