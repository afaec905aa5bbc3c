#include "backend/core/properties.hpp"

#include <utility>

#include "backend/core/state.hpp"
#include "chat_backend.hpp"

namespace quorvel::app {

namespace {

template <class T>
void assign(ChatBackend& backend, T PropertyValues::*field, const T& value,
            void (ChatBackend::*changed)()) {
    T& stored = backend_state_mut(backend).properties.*field;
    if (stored == value) return;
    stored = value;
    (backend.*changed)();
}

}  // namespace

void set_message_count(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::message_count, value, &ChatBackend::message_countChanged);
}
void set_has_older_messages(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::has_older_messages, value,
           &ChatBackend::has_older_messagesChanged);
}
void set_conversation_count(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::conversation_count, value,
           &ChatBackend::conversation_countChanged);
}
void set_conversation_revision(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::conversation_revision, value,
           &ChatBackend::conversation_revisionChanged);
}
void set_message_revision(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::message_revision, value,
           &ChatBackend::message_revisionChanged);
}
void set_status(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::status, value, &ChatBackend::statusChanged);
}
void set_online(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::online, value, &ChatBackend::onlineChanged);
}
void set_busy(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::busy, value, &ChatBackend::busyChanged);
}
void set_activated(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::activated, value, &ChatBackend::activatedChanged);
}
void set_device_id(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_id, value, &ChatBackend::device_idChanged);
}
void set_display_name(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::display_name, value, &ChatBackend::display_nameChanged);
}
void set_selected_title(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::selected_title, value, &ChatBackend::selected_titleChanged);
}
void set_selected_peer_id(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::selected_peer_id, value,
           &ChatBackend::selected_peer_idChanged);
}
void set_peer_online(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::peer_online, value, &ChatBackend::peer_onlineChanged);
}
void set_peer_presence(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::peer_presence, value, &ChatBackend::peer_presenceChanged);
}
void set_safety_code(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::safety_code, value, &ChatBackend::safety_codeChanged);
}
void set_e2ee_ready(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::e2ee_ready, value, &ChatBackend::e2ee_readyChanged);
}
void set_recording(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::recording, value, &ChatBackend::recordingChanged);
}
void set_playing_voice(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::playing_voice, value, &ChatBackend::playing_voiceChanged);
}
void set_voice_volume(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::voice_volume, value, &ChatBackend::voice_volumeChanged);
}
void set_language(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::language, value, &ChatBackend::languageChanged);
}
void set_theme(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::theme, value, &ChatBackend::themeChanged);
}
void set_motion_mode(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::motion_mode, value, &ChatBackend::motion_modeChanged);
}
void set_reduced_motion(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::reduced_motion, value, &ChatBackend::reduced_motionChanged);
}
void set_transcript_revision(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::transcript_revision, value,
           &ChatBackend::transcript_revisionChanged);
}
void set_message_search_active(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::message_search_active, value,
           &ChatBackend::message_search_activeChanged);
}
void set_call_active(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_active, value, &ChatBackend::call_activeChanged);
}
void set_call_muted(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_muted, value, &ChatBackend::call_mutedChanged);
}
void set_call_peer_speaking(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_peer_speaking, value,
           &ChatBackend::call_peer_speakingChanged);
}
void set_call_peer_muted(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::call_peer_muted, value, &ChatBackend::call_peer_mutedChanged);
}
void set_incoming_call(ChatBackend& backend, bool value) {
    assign(backend, &PropertyValues::incoming_call, value, &ChatBackend::incoming_callChanged);
}
void set_call_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::call_state, value, &ChatBackend::call_stateChanged);
}
void set_call_phase(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::call_phase, value, &ChatBackend::call_phaseChanged);
}
void set_call_detail(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::call_detail, value, &ChatBackend::call_detailChanged);
}
void set_account_device_count(ChatBackend& backend, std::int32_t value) {
    assign(backend, &PropertyValues::account_device_count, value,
           &ChatBackend::account_device_countChanged);
}
void set_device_trust_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_trust_state, value,
           &ChatBackend::device_trust_stateChanged);
}
void set_device_link_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_link_state, value,
           &ChatBackend::device_link_stateChanged);
}
void set_device_link_code(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_link_code, value,
           &ChatBackend::device_link_codeChanged);
}
void set_device_link_sas(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::device_link_sas, value, &ChatBackend::device_link_sasChanged);
}
void set_target_link_state(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::target_link_state, value,
           &ChatBackend::target_link_stateChanged);
}
void set_target_link_sas(ChatBackend& backend, const QString& value) {
    assign(backend, &PropertyValues::target_link_sas, value, &ChatBackend::target_link_sasChanged);
}

void mark_busy(ChatBackend& backend) { set_busy(backend, true); }
void mark_recording(ChatBackend& backend) { set_recording(backend, true); }
void mark_call_active(ChatBackend& backend) { set_call_active(backend, true); }
void mark_playing_voice(ChatBackend& backend) { set_playing_voice(backend, true); }
void clear_call_muted(ChatBackend& backend) { set_call_muted(backend, false); }
void clear_incoming_call(ChatBackend& backend) { set_incoming_call(backend, false); }

}  // namespace quorvel::app
