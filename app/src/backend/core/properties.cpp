/*
 * Stores the values the window shows and announces each real change. A setter pairs one field of
 * PropertyValues with its Property and hands both to a shared template, which compares, stores and
 * then notifies. The values live in the backend's state, which belongs to the GUI thread, so
 * workers must not call these directly. The short helpers at the end set a flag to a fixed value
 * by the same path.
 */
#include "backend/core/properties.hpp"

#include <utility>

#include "backend/core/host.hpp"
#include "backend/core/state.hpp"

namespace quorvel::app {

namespace {

// T is deduced from both the field and the value, so a value of another type does not compile. The
// pairing of field and property is not checked: a wrong enumerator would store one value and
// signal another.
template <class T>
void assign(ChatBackend& backend, T PropertyValues::*field, const T& value, Property property) {
    T& stored = backend_state_mut(backend).properties.*field;
    // An equal value ends here without a signal: setting busy to true twice notifies once. This
    // also stops a loop in which a handler writes back the value it has just read.
    if (stored == value) return;
    // The store comes before the signal because a directly connected handler runs inside the
    // notification and must read the new value. Such a handler may set the property again, so
    // nothing here relies on the value afterwards.
    stored = value;
    notify_property_changed(backend, property);
}

}  // namespace

void set_message_count(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::message_count, value, Property::message_count);
}
void set_has_older_messages(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::has_older_messages, value, Property::has_older_messages);
}
void set_conversation_count(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::conversation_count, value, Property::conversation_count);
}
// A revision announces something only when its number differs: 7 to 8 signals, 7 to 7 is silent.
// The caller has to advance it; the same holds for the message and transcript revisions.
void set_conversation_revision(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::conversation_revision, value, Property::conversation_revision);
}
void set_message_revision(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::message_revision, value, Property::message_revision);
}
// Texts are compared by content, so repeating the same status emits nothing. Qt treats a null
// string as equal to an empty one, so going from one to the other is no change either.
void set_status(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::status, value, Property::status);
}
void set_online(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::online, value, Property::online);
}
void set_busy(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::busy, value, Property::busy);
}
void set_activated(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::activated, value, Property::activated);
}
void set_device_id(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_id, value, Property::device_id);
}
void set_display_name(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::display_name, value, Property::display_name);
}
void set_selected_title(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::selected_title, value, Property::selected_title);
}
// Title and peer id are stored and signalled one at a time. A handler that runs on the first
// signal still reads the old value of the other, so the order of the calls matters to code that
// uses both.
void set_selected_peer_id(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::selected_peer_id, value, Property::selected_peer_id);
}
void set_peer_online(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::peer_online, value, Property::peer_online);
}
void set_peer_presence(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::peer_presence, value, Property::peer_presence);
}
void set_safety_code(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::safety_code, value, Property::safety_code);
}
void set_e2ee_ready(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::e2ee_ready, value, Property::e2ee_ready);
}
void set_recording(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::recording, value, Property::recording);
}
void set_playing_voice(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::playing_voice, value, Property::playing_voice);
}
// The number is stored as given, with no range applied here.
void set_voice_volume(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::voice_volume, value, Property::voice_volume);
}
void set_language(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::language, value, Property::language);
}
void set_theme(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::theme, value, Property::theme);
}
void set_motion_mode(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::motion_mode, value, Property::motion_mode);
}
// Not derived from the motion mode: a change of mode must set this flag as well when the effective
// motion changes.
void set_reduced_motion(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::reduced_motion, value, Property::reduced_motion);
}
void set_transcript_revision(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::transcript_revision, value, Property::transcript_revision);
}
void set_message_search_active(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::message_search_active, value, Property::message_search_active);
}
// Ending a call here resets neither the mute flags nor the state, phase and detail texts; the
// caller sets each of them.
void set_call_active(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_active, value, Property::call_active);
}
void set_call_muted(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_muted, value, Property::call_muted);
}
void set_call_peer_speaking(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_peer_speaking, value, Property::call_peer_speaking);
}
void set_call_peer_muted(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_peer_muted, value, Property::call_peer_muted);
}
void set_incoming_call(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::incoming_call, value, Property::incoming_call);
}
void set_call_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::call_state, value, Property::call_state);
}
void set_call_phase(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::call_phase, value, Property::call_phase);
}
void set_call_detail(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::call_detail, value, Property::call_detail);
}
void set_account_device_count(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::account_device_count, value, Property::account_device_count);
}
void set_device_trust_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_trust_state, value, Property::device_trust_state);
}
void set_device_link_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_link_state, value, Property::device_link_state);
}
void set_device_link_code(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_link_code, value, Property::device_link_code);
}
void set_device_link_sas(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_link_sas, value, Property::device_link_sas);
}
// Kept apart from the device_link values above, so clearing one side of linking leaves the other
// as it was.
void set_target_link_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::target_link_state, value, Property::target_link_state);
}
void set_target_link_sas(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::target_link_sas, value, Property::target_link_sas);
}

// These helpers take only the backend, so they fit where a function without a value is wanted. The
// flags do not count: two calls of mark_busy are undone by a single set_busy with false.
void mark_busy(ChatBackend& backend) { set_busy(backend, true); }
void mark_recording(ChatBackend& backend) { set_recording(backend, true); }
void mark_call_active(ChatBackend& backend) { set_call_active(backend, true); }
void mark_playing_voice(ChatBackend& backend) { set_playing_voice(backend, true); }
void clear_call_muted(ChatBackend& backend) { set_call_muted(backend, false); }
void clear_incoming_call(ChatBackend& backend) { set_incoming_call(backend, false); }

}  // namespace quorvel::app
