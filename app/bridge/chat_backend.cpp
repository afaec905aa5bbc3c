/*
 * Connects the QML-facing object to the free functions that do the backend work and adds little
 * logic of its own. Property reads come straight from the state; property writes, invokables,
 * construction and destruction run inside guard_qt_call under a name that ties a fault to its
 * entry point. Invokables carry text as UTF-8, converting QString arguments on the way in and
 * results on the way out. Backend code reaches the private state through the accessors at the top
 * and announces changes through notify_property_changed. The state is taken in the constructor and
 * released in the destructor, after the hand-back target is invalidated.
 */
#include "chat_backend.hpp"

#include <iterator>

#include "backend/account/account.hpp"
#include "backend/attachments/attachments.hpp"
#include "backend/calls/calls.hpp"
#include "backend/conversations/conversations.hpp"
#include "backend/core/fault.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/devices/devices.hpp"
#include "backend/presence/presence.hpp"
#include "backend/reading/reading.hpp"
#include "backend/sending/sending.hpp"
#include "backend/settings/settings.hpp"
#include "backend/sync/sync.hpp"
#include "backend/transcription/transcription.hpp"
#include "backend/voice_notes/voice_notes.hpp"

using quorvel::app::guard_qt_call;
using quorvel::app::qstring_from_utf8;
using quorvel::app::utf8_from_qstring;

namespace quorvel::app {

// A const unique_ptr still gives mutable access to what it points to, so the const return type is
// what stops readers from writing to the state. The pointer is dereferenced without a test: call
// this only between the constructor's take_backend_state and the destructor's reset.
const ChatBackendState& backend_state(const ChatBackend& backend) { return *backend.state_; }
// Hands out write access, so it needs a non-const ChatBackend; code that was given a const one is
// limited to the accessor above. The reference points into the object that state_ owns and must
// not be kept past the destructor.
ChatBackendState& backend_state_mut(ChatBackend& backend) { return *backend.state_; }

// Returns another owner of the same hand-back target, not of the ChatBackend itself. Holding the
// copy does not keep the window alive; the invalidation in the destructor is what marks the target
// as no longer usable.
QtThreadHandle clone_qt_thread_handle(const ChatBackend& backend) { return backend.hand_back_; }

// Turns a Property value into its Qt signal by using it as an index into a table of member
// function pointers, with no branching. The value 0 emits message_countChanged, 6 emits
// onlineChanged and 40, the last entry, emits target_link_sasChanged. Old and new values are not
// compared here, so each call emits once; a caller that wants silence on an equal value has to
// check first.
void notify_property_changed(ChatBackend& backend, Property property) {
    // The change signals, in the order of Property.
    static constexpr void (ChatBackend::*kChanged[])() = {
        &ChatBackend::message_countChanged,
        &ChatBackend::has_older_messagesChanged,
        &ChatBackend::conversation_countChanged,
        &ChatBackend::conversation_revisionChanged,
        &ChatBackend::message_revisionChanged,
        &ChatBackend::statusChanged,
        &ChatBackend::onlineChanged,
        &ChatBackend::busyChanged,
        &ChatBackend::activatedChanged,
        &ChatBackend::device_idChanged,
        &ChatBackend::display_nameChanged,
        &ChatBackend::selected_titleChanged,
        &ChatBackend::selected_peer_idChanged,
        &ChatBackend::peer_onlineChanged,
        &ChatBackend::peer_presenceChanged,
        &ChatBackend::safety_codeChanged,
        &ChatBackend::e2ee_readyChanged,
        &ChatBackend::recordingChanged,
        &ChatBackend::playing_voiceChanged,
        &ChatBackend::voice_volumeChanged,
        &ChatBackend::languageChanged,
        &ChatBackend::themeChanged,
        &ChatBackend::motion_modeChanged,
        &ChatBackend::reduced_motionChanged,
        &ChatBackend::transcript_revisionChanged,
        &ChatBackend::message_search_activeChanged,
        &ChatBackend::call_activeChanged,
        &ChatBackend::call_mutedChanged,
        &ChatBackend::call_peer_speakingChanged,
        &ChatBackend::call_peer_mutedChanged,
        &ChatBackend::incoming_callChanged,
        &ChatBackend::call_stateChanged,
        &ChatBackend::call_phaseChanged,
        &ChatBackend::call_detailChanged,
        &ChatBackend::account_device_countChanged,
        &ChatBackend::device_trust_stateChanged,
        &ChatBackend::device_link_stateChanged,
        &ChatBackend::device_link_codeChanged,
        &ChatBackend::device_link_sasChanged,
        &ChatBackend::target_link_stateChanged,
        &ChatBackend::target_link_sasChanged,
    };
    // Checks the number of entries only, not their order. Leaving out a new signal fails to
    // compile once kPropertyCount has grown, but swapping the online and busy rows would still
    // build and make each of the two properties announce the other. The index below has no
    // run-time check, so the property must be a real enumerator under that count.
    static_assert(std::size(kChanged) == kPropertyCount);
    (backend.*kChanged[static_cast<std::size_t>(property)])();
}

}  // namespace quorvel::app

// Setup runs in the body rather than in the initialiser list, so that it falls inside the guard.
// Both members therefore start as null pointers and are filled one after the other. If the first
// step fails, the second does not run, and for that case the destructor tests each pointer before
// using it.
ChatBackend::ChatBackend(QObject* parent) : QObject(parent) {
    guard_qt_call("ChatBackend::ChatBackend", [&] {
        // The state comes before the target: once the target exists, code holding a handle can aim
        // work at this object, and that work needs state_ to be there.
        state_ = quorvel::app::take_backend_state();
        hand_back_ = quorvel::app::create_hand_back_target(*this);
    });
}

// The order of teardown matters. The hang-up receives the whole object, so it must run while
// state_ still points to something; the state goes last, when no new hand-back can be aimed at it.
// The QObject base is destroyed only after this body, so the backend still has a working QObject
// during the hang-up.
ChatBackend::~ChatBackend() {
    guard_qt_call("ChatBackend::~ChatBackend", [&] {
        // A call still running tells its peer it is over before the window goes.
        if (state_) quorvel::app::hang_up_as_the_window_closes(*this);
        // No closure may start once destruction has begun; copies held by workers keep
        // the target record (and any shared flags) alive on their own.
        if (hand_back_) quorvel::app::invalidate_hand_back_target(*hand_back_);
        // Drops only this object's share of the target. The two resets follow the order in which
        // the members would be destroyed anyway, last declared first, but doing it here keeps both
        // releases inside the guard.
        hand_back_.reset();
        state_.reset();
    });
}

::std::int32_t ChatBackend::message_count() const { return state_->properties.message_count; }
// This and the other property reads run without guard_qt_call, since they only copy a field out of
// the state. They need state_ to be non-null, which limits them to the time between construction
// and the destructor's reset. They change nothing, so a QML binding may evaluate them as often as
// it likes.
bool ChatBackend::has_older_messages() const { return state_->properties.has_older_messages; }
::std::int32_t ChatBackend::conversation_count() const {
    return state_->properties.conversation_count;
}
::std::int32_t ChatBackend::conversation_revision() const {
    return state_->properties.conversation_revision;
}
::std::int32_t ChatBackend::message_revision() const { return state_->properties.message_revision; }
QString ChatBackend::status() const { return state_->properties.status; }
bool ChatBackend::online() const { return state_->properties.online; }
bool ChatBackend::busy() const { return state_->properties.busy; }
bool ChatBackend::activated() const { return state_->properties.activated; }
QString ChatBackend::device_id() const { return state_->properties.device_id; }
QString ChatBackend::display_name() const { return state_->properties.display_name; }
QString ChatBackend::selected_title() const { return state_->properties.selected_title; }
QString ChatBackend::selected_peer_id() const { return state_->properties.selected_peer_id; }
bool ChatBackend::peer_online() const { return state_->properties.peer_online; }
QString ChatBackend::peer_presence() const { return state_->properties.peer_presence; }
QString ChatBackend::safety_code() const { return state_->properties.safety_code; }
bool ChatBackend::e2ee_ready() const { return state_->properties.e2ee_ready; }
bool ChatBackend::recording() const { return state_->properties.recording; }
bool ChatBackend::playing_voice() const { return state_->properties.playing_voice; }
::std::int32_t ChatBackend::voice_volume() const { return state_->properties.voice_volume; }
QString ChatBackend::language() const { return state_->properties.language; }
QString ChatBackend::theme() const { return state_->properties.theme; }
QString ChatBackend::motion_mode() const { return state_->properties.motion_mode; }
bool ChatBackend::reduced_motion() const { return state_->properties.reduced_motion; }
::std::int32_t ChatBackend::transcript_revision() const {
    return state_->properties.transcript_revision;
}
bool ChatBackend::message_search_active() const { return state_->properties.message_search_active; }
bool ChatBackend::call_active() const { return state_->properties.call_active; }
bool ChatBackend::call_muted() const { return state_->properties.call_muted; }
bool ChatBackend::call_peer_speaking() const { return state_->properties.call_peer_speaking; }
bool ChatBackend::call_peer_muted() const { return state_->properties.call_peer_muted; }
bool ChatBackend::incoming_call() const { return state_->properties.incoming_call; }
QString ChatBackend::call_state() const { return state_->properties.call_state; }
QString ChatBackend::call_phase() const { return state_->properties.call_phase; }
QString ChatBackend::call_detail() const { return state_->properties.call_detail; }
::std::int32_t ChatBackend::account_device_count() const {
    return state_->properties.account_device_count;
}
QString ChatBackend::device_trust_state() const { return state_->properties.device_trust_state; }
QString ChatBackend::device_link_state() const { return state_->properties.device_link_state; }
QString ChatBackend::device_link_code() const { return state_->properties.device_link_code; }
QString ChatBackend::device_link_sas() const { return state_->properties.device_link_sas; }
QString ChatBackend::target_link_state() const { return state_->properties.target_link_state; }
QString ChatBackend::target_link_sas() const { return state_->properties.target_link_sas; }

// The setter slots. Each runs its backend setter under the guard for calls from Qt and
// names itself by its slot, so a fault log says which property write failed.
#define QUORVEL_PROPERTY_SETTER(slot, setter, Type)                        \
    void ChatBackend::slot(Type value) {                                   \
        guard_qt_call(#slot, [&] { quorvel::app::setter(*this, value); }); \
    }

// With its arguments filled in, this line defines ChatBackend::setMessage_count, which calls
// quorvel::app::set_message_count(*this, value) under the guard name setMessage_count. The third
// argument must match the declaration in the class: const QString& for text, the plain type for
// numbers and flags. Text goes to these setters as QString, without the UTF-8 step the invokables
// use.
QUORVEL_PROPERTY_SETTER(setMessage_count, set_message_count, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setHas_older_messages, set_has_older_messages, bool)
QUORVEL_PROPERTY_SETTER(setConversation_count, set_conversation_count, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setConversation_revision, set_conversation_revision, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setMessage_revision, set_message_revision, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setStatus, set_status, const QString&)
QUORVEL_PROPERTY_SETTER(setOnline, set_online, bool)
QUORVEL_PROPERTY_SETTER(setBusy, set_busy, bool)
QUORVEL_PROPERTY_SETTER(setActivated, set_activated, bool)
QUORVEL_PROPERTY_SETTER(setDevice_id, set_device_id, const QString&)
QUORVEL_PROPERTY_SETTER(setDisplay_name, set_display_name, const QString&)
QUORVEL_PROPERTY_SETTER(setSelected_title, set_selected_title, const QString&)
QUORVEL_PROPERTY_SETTER(setSelected_peer_id, set_selected_peer_id, const QString&)
QUORVEL_PROPERTY_SETTER(setPeer_online, set_peer_online, bool)
QUORVEL_PROPERTY_SETTER(setPeer_presence, set_peer_presence, const QString&)
QUORVEL_PROPERTY_SETTER(setSafety_code, set_safety_code, const QString&)
QUORVEL_PROPERTY_SETTER(setE2ee_ready, set_e2ee_ready, bool)
QUORVEL_PROPERTY_SETTER(setRecording, set_recording, bool)
QUORVEL_PROPERTY_SETTER(setPlaying_voice, set_playing_voice, bool)
QUORVEL_PROPERTY_SETTER(setVoice_volume, set_voice_volume, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setLanguage, set_language, const QString&)
QUORVEL_PROPERTY_SETTER(setTheme, set_theme, const QString&)
QUORVEL_PROPERTY_SETTER(setMotion_mode, set_motion_mode, const QString&)
QUORVEL_PROPERTY_SETTER(setReduced_motion, set_reduced_motion, bool)
QUORVEL_PROPERTY_SETTER(setTranscript_revision, set_transcript_revision, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setMessage_search_active, set_message_search_active, bool)
QUORVEL_PROPERTY_SETTER(setCall_active, set_call_active, bool)
QUORVEL_PROPERTY_SETTER(setCall_muted, set_call_muted, bool)
QUORVEL_PROPERTY_SETTER(setCall_peer_speaking, set_call_peer_speaking, bool)
QUORVEL_PROPERTY_SETTER(setCall_peer_muted, set_call_peer_muted, bool)
QUORVEL_PROPERTY_SETTER(setIncoming_call, set_incoming_call, bool)
QUORVEL_PROPERTY_SETTER(setCall_state, set_call_state, const QString&)
QUORVEL_PROPERTY_SETTER(setCall_phase, set_call_phase, const QString&)
QUORVEL_PROPERTY_SETTER(setCall_detail, set_call_detail, const QString&)
QUORVEL_PROPERTY_SETTER(setAccount_device_count, set_account_device_count, ::std::int32_t)
QUORVEL_PROPERTY_SETTER(setDevice_trust_state, set_device_trust_state, const QString&)
QUORVEL_PROPERTY_SETTER(setDevice_link_state, set_device_link_state, const QString&)
QUORVEL_PROPERTY_SETTER(setDevice_link_code, set_device_link_code, const QString&)
QUORVEL_PROPERTY_SETTER(setDevice_link_sas, set_device_link_sas, const QString&)
QUORVEL_PROPERTY_SETTER(setTarget_link_state, set_target_link_state, const QString&)
QUORVEL_PROPERTY_SETTER(setTarget_link_sas, set_target_link_sas, const QString&)

#undef QUORVEL_PROPERTY_SETTER

QString ChatBackend::message_at(::std::int32_t index) const {
    // The pattern for text read by row. The call below is qualified with quorvel::app:: because
    // inside the class the plain name message_at finds this method and hides the free function.
    // The result lives outside the lambda, so it stays an empty QString unless the lambda gets as
    // far as the assignment. The conversion from UTF-8 happens under the guard too.
    QString result;
    guard_qt_call("message_at",
                  [&] { result = qstring_from_utf8(quorvel::app::message_at(*this, index)); });
    return result;
}

// The index goes to the backend as given, negative or past the end included; no method in this
// class compares it with message_count. What such a row returns is up to the backend body.
QString ChatBackend::message_markdown_html(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_markdown_html", [&] {
        result = qstring_from_utf8(quorvel::app::message_markdown_html(*this, index));
    });
    return result;
}

QString ChatBackend::message_plain_text(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_plain_text", [&] {
        result = qstring_from_utf8(quorvel::app::message_plain_text(*this, index));
    });
    return result;
}

QString ChatBackend::message_markdown_source(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_markdown_source", [&] {
        result = qstring_from_utf8(quorvel::app::message_markdown_source(*this, index));
    });
    return result;
}

// A question about the text passed in, not about a row. The answer starts as false and turns true
// only when the backend says so, so a check that breaks off never approves the link. Keep that
// default if this method is changed.
bool ChatBackend::is_safe_external_link(const QString& link) const {
    bool result = false;
    guard_qt_call("is_safe_external_link", [&] {
        result = quorvel::app::is_safe_external_link(*this, utf8_from_qstring(link));
    });
    return result;
}

bool ChatBackend::message_is_own(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_own", [&] { result = quorvel::app::message_is_own(*this, index); });
    return result;
}

bool ChatBackend::message_is_pending(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_pending",
                  [&] { result = quorvel::app::message_is_pending(*this, index); });
    return result;
}

bool ChatBackend::message_is_voice(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_voice",
                  [&] { result = quorvel::app::message_is_voice(*this, index); });
    return result;
}

bool ChatBackend::message_is_attachment(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_attachment",
                  [&] { result = quorvel::app::message_is_attachment(*this, index); });
    return result;
}

QString ChatBackend::message_attachment_name(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_attachment_name", [&] {
        result = qstring_from_utf8(quorvel::app::message_attachment_name(*this, index));
    });
    return result;
}

QString ChatBackend::message_attachment_size(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_attachment_size", [&] {
        result = qstring_from_utf8(quorvel::app::message_attachment_size(*this, index));
    });
    return result;
}

bool ChatBackend::message_is_call_offer(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_call_offer",
                  [&] { result = quorvel::app::message_is_call_offer(*this, index); });
    return result;
}

::std::int32_t ChatBackend::message_voice_peak(::std::int32_t index, ::std::int32_t bar) const {
    ::std::int32_t result = 0;
    // Two indexes travel together here, the message row and the bar within it, and neither is
    // checked on this side. Both have the same type, so a swapped pair would compile. The result
    // is 0 until the backend supplies a value.
    guard_qt_call("message_voice_peak",
                  [&] { result = quorvel::app::message_voice_peak(*this, index, bar); });
    return result;
}

QString ChatBackend::message_event_id(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_event_id", [&] {
        result = qstring_from_utf8(quorvel::app::message_event_id(*this, index));
    });
    return result;
}

QString ChatBackend::message_transcript(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_transcript", [&] {
        result = qstring_from_utf8(quorvel::app::message_transcript(*this, index));
    });
    return result;
}

QString ChatBackend::message_time(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_time",
                  [&] { result = qstring_from_utf8(quorvel::app::message_time(*this, index)); });
    return result;
}

QString ChatBackend::message_day_label(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_day_label", [&] {
        result = qstring_from_utf8(quorvel::app::message_day_label(*this, index));
    });
    return result;
}

bool ChatBackend::message_is_edited(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_edited",
                  [&] { result = quorvel::app::message_is_edited(*this, index); });
    return result;
}

QString ChatBackend::conversation_title_at(::std::int32_t index) const {
    QString result;
    guard_qt_call("conversation_title_at", [&] {
        result = qstring_from_utf8(quorvel::app::conversation_title_at(*this, index));
    });
    return result;
}

QString ChatBackend::conversation_preview_at(::std::int32_t index) const {
    QString result;
    guard_qt_call("conversation_preview_at", [&] {
        result = qstring_from_utf8(quorvel::app::conversation_preview_at(*this, index));
    });
    return result;
}

QString ChatBackend::conversation_id_at(::std::int32_t index) const {
    QString result;
    guard_qt_call("conversation_id_at", [&] {
        result = qstring_from_utf8(quorvel::app::conversation_id_at(*this, index));
    });
    return result;
}

::std::int32_t ChatBackend::conversation_unread_at(::std::int32_t index) const {
    ::std::int32_t result = 0;
    guard_qt_call("conversation_unread_at",
                  [&] { result = quorvel::app::conversation_unread_at(*this, index); });
    return result;
}

QString ChatBackend::conversation_time_at(::std::int32_t index) const {
    QString result;
    guard_qt_call("conversation_time_at", [&] {
        result = qstring_from_utf8(quorvel::app::conversation_time_at(*this, index));
    });
    return result;
}

// Not const, unlike the row reads above: the backend gets an object it may change. Nothing is
// returned, so the window has to follow the effect through properties and their signals.
void ChatBackend::select_conversation(::std::int32_t index) {
    guard_qt_call("select_conversation", [&] { quorvel::app::select_conversation(*this, index); });
}

void ChatBackend::save_message_position(::std::int32_t index, bool at_bottom) {
    guard_qt_call("save_message_position",
                  [&] { quorvel::app::save_message_position(*this, index, at_bottom); });
}

void ChatBackend::mark_selected_read_through(const QString& event_id, bool at_tail) {
    guard_qt_call("mark_selected_read_through", [&] {
        quorvel::app::mark_selected_read_through(*this, utf8_from_qstring(event_id), at_tail);
    });
}

void ChatBackend::load_older_messages() {
    guard_qt_call("load_older_messages", [&] { quorvel::app::load_older_messages(*this); });
}

::std::int32_t ChatBackend::restore_message_index() const {
    ::std::int32_t result = 0;
    guard_qt_call("restore_message_index",
                  [&] { result = quorvel::app::restore_message_index(*this); });
    return result;
}

void ChatBackend::search_conversations(const QString& query) {
    guard_qt_call("search_conversations",
                  [&] { quorvel::app::search_conversations(*this, utf8_from_qstring(query)); });
}

void ChatBackend::search_messages(const QString& query, bool fuzzy) {
    guard_qt_call("search_messages",
                  [&] { quorvel::app::search_messages(*this, utf8_from_qstring(query), fuzzy); });
}

void ChatBackend::clear_message_search() {
    guard_qt_call("clear_message_search", [&] { quorvel::app::clear_message_search(*this); });
}

void ChatBackend::rename_selected_conversation(const QString& title) {
    guard_qt_call("rename_selected_conversation", [&] {
        quorvel::app::rename_selected_conversation(*this, utf8_from_qstring(title));
    });
}

void ChatBackend::create_direct(const QString& peer_device_id, const QString& title) {
    guard_qt_call("create_direct", [&] {
        quorvel::app::create_direct(*this, utf8_from_qstring(peer_device_id),
                                    utf8_from_qstring(title));
    });
}

// The member ids arrive as one string, not as a list. It is neither split nor checked here;
// whatever separator the caller used passes through unchanged, so the window and the backend body
// must agree on it.
void ChatBackend::create_group(const QString& member_device_ids, const QString& title) {
    guard_qt_call("create_group", [&] {
        quorvel::app::create_group(*this, utf8_from_qstring(member_device_ids),
                                   utf8_from_qstring(title));
    });
}

void ChatBackend::send_message(const QString& text) {
    guard_qt_call("send_message",
                  [&] { quorvel::app::send_message(*this, utf8_from_qstring(text)); });
}

// Names the message by row, while edit_message_by_id names it by event id; each has its own
// backend body. A row number is only right for the list as it stands when the call arrives, so an
// edit kept open while the list changes belongs with the id form.
void ChatBackend::edit_message(::std::int32_t index, const QString& text) {
    guard_qt_call("edit_message",
                  [&] { quorvel::app::edit_message(*this, index, utf8_from_qstring(text)); });
}

// Takes its arguments in the order in which take_returned_edit lists them, id first and text
// second, so a returned edit can be passed back without looking up its row.
void ChatBackend::edit_message_by_id(const QString& event_id, const QString& text) {
    guard_qt_call("edit_message_by_id", [&] {
        quorvel::app::edit_message_by_id(*this, utf8_from_qstring(event_id),
                                         utf8_from_qstring(text));
    });
}

// No URL handling happens here: a file URL would reach the backend with its scheme still in front.
void ChatBackend::send_attachment(const QString& local_path) {
    guard_qt_call("send_attachment",
                  [&] { quorvel::app::send_attachment(*this, utf8_from_qstring(local_path)); });
}

bool ChatBackend::save_attachment(::std::int32_t index, const QString& destination_path,
                                  bool replace_existing) {
    // Starts as true, unlike the row flags above, so false can only come from the backend body
    // itself. A caller must not take true as proof that the file has been written.
    bool started = true;
    guard_qt_call("save_attachment", [&] {
        started = quorvel::app::save_attachment(*this, index, utf8_from_qstring(destination_path),
                                                replace_existing);
    });
    return started;
}

// This class keeps no recording flag of its own. Toggle, start, finish and cancel each go to a
// separate backend function that receives only the object, so what applies at the moment has to be
// worked out from backend state.
void ChatBackend::toggle_voice_recording() {
    guard_qt_call("toggle_voice_recording", [&] { quorvel::app::toggle_voice_recording(*this); });
}

void ChatBackend::start_voice_recording() {
    guard_qt_call("start_voice_recording", [&] { quorvel::app::start_voice_recording(*this); });
}

void ChatBackend::finish_voice_recording() {
    guard_qt_call("finish_voice_recording", [&] { quorvel::app::finish_voice_recording(*this); });
}

void ChatBackend::cancel_voice_recording() {
    guard_qt_call("cancel_voice_recording", [&] { quorvel::app::cancel_voice_recording(*this); });
}

// Const although it acts, so it can be called through a const object too. The kind is passed on
// without a check against known names.
void ChatBackend::play_ui_sound(const QString& kind) const {
    guard_qt_call("play_ui_sound",
                  [&] { quorvel::app::play_ui_sound(*this, utf8_from_qstring(kind)); });
}

void ChatBackend::play_voice(::std::int32_t index) {
    guard_qt_call("play_voice", [&] { quorvel::app::play_voice(*this, index); });
}

// Not the same as setVoice_volume. The setter goes to set_voice_volume, which stores the value as
// given; this method goes to update_voice_volume, a separate body. The percent is not clamped on
// this side, so a call with 150 hands 150 to the backend.
void ChatBackend::update_voice_volume(::std::int32_t percent) {
    guard_qt_call("update_voice_volume",
                  [&] { quorvel::app::update_voice_volume(*this, percent); });
}

// The update methods for language, theme and motion mode pass UTF-8 text, whereas the setters for
// the same properties pass the QString itself. No list of accepted values is applied here.
void ChatBackend::update_language(const QString& language) {
    guard_qt_call("update_language",
                  [&] { quorvel::app::update_language(*this, utf8_from_qstring(language)); });
}

void ChatBackend::update_theme(const QString& theme) {
    guard_qt_call("update_theme",
                  [&] { quorvel::app::update_theme(*this, utf8_from_qstring(theme)); });
}

void ChatBackend::update_motion_mode(const QString& mode) {
    guard_qt_call("update_motion_mode",
                  [&] { quorvel::app::update_motion_mode(*this, utf8_from_qstring(mode)); });
}

void ChatBackend::transcribe_voice(::std::int32_t index) {
    guard_qt_call("transcribe_voice", [&] { quorvel::app::transcribe_voice(*this, index); });
}

void ChatBackend::refresh_presence() {
    guard_qt_call("refresh_presence", [&] { quorvel::app::refresh_presence(*this); });
}

void ChatBackend::toggle_call() {
    guard_qt_call("toggle_call", [&] { quorvel::app::toggle_call(*this); });
}

// Answers by message row; answer_incoming_call takes no row and leaves it to the backend to know
// which call is meant. They have separate bodies, so a change made for one does not reach the
// other through this class.
void ChatBackend::answer_call(::std::int32_t index) {
    guard_qt_call("answer_call", [&] { quorvel::app::answer_call(*this, index); });
}

void ChatBackend::answer_incoming_call() {
    guard_qt_call("answer_incoming_call", [&] { quorvel::app::answer_incoming_call(*this); });
}

void ChatBackend::reject_incoming_call() {
    guard_qt_call("reject_incoming_call", [&] { quorvel::app::reject_incoming_call(*this); });
}

void ChatBackend::toggle_call_mute() {
    guard_qt_call("toggle_call_mute", [&] { quorvel::app::toggle_call_mute(*this); });
}

void ChatBackend::refresh_call_state() {
    guard_qt_call("refresh_call_state", [&] { quorvel::app::refresh_call_state(*this); });
}

void ChatBackend::dismiss_call_feedback() {
    guard_qt_call("dismiss_call_feedback", [&] { quorvel::app::dismiss_call_feedback(*this); });
}

void ChatBackend::set_app_visible(bool visible) {
    guard_qt_call("set_app_visible", [&] { quorvel::app::set_app_visible(*this, visible); });
}

void ChatBackend::start_sync() {
    guard_qt_call("start_sync", [&] { quorvel::app::start_sync(*this); });
}

void ChatBackend::check_server() {
    guard_qt_call("check_server", [&] { quorvel::app::check_server(*this); });
}

void ChatBackend::activate(const QString& invite, const QString& display_name) {
    guard_qt_call("activate", [&] {
        quorvel::app::activate(*this, utf8_from_qstring(invite), utf8_from_qstring(display_name));
    });
}

QString ChatBackend::account_device_at(::std::int32_t index) const {
    QString result;
    guard_qt_call("account_device_at", [&] {
        result = qstring_from_utf8(quorvel::app::account_device_at(*this, index));
    });
    return result;
}

void ChatBackend::refresh_account_devices() {
    guard_qt_call("refresh_account_devices", [&] { quorvel::app::refresh_account_devices(*this); });
}

// The refresh, cancel and approve steps below take no arguments, so the link in progress is
// identified by what the backend holds and not by anything the window passes back.
void ChatBackend::begin_device_link(const QString& name, const QString& platform) {
    guard_qt_call("begin_device_link", [&] {
        quorvel::app::begin_device_link(*this, utf8_from_qstring(name),
                                        utf8_from_qstring(platform));
    });
}

void ChatBackend::refresh_device_link() {
    guard_qt_call("refresh_device_link", [&] { quorvel::app::refresh_device_link(*this); });
}

void ChatBackend::cancel_device_link() {
    guard_qt_call("cancel_device_link", [&] { quorvel::app::cancel_device_link(*this); });
}

void ChatBackend::approve_device_link() {
    guard_qt_call("approve_device_link", [&] { quorvel::app::approve_device_link(*this); });
}

void ChatBackend::deactivate_account_device(const QString& device_id) {
    guard_qt_call("deactivate_account_device", [&] {
        quorvel::app::deactivate_account_device(*this, utf8_from_qstring(device_id));
    });
}

// The confirm and cancel calls that follow carry neither the code nor the name, so anything they
// need from this call must be held by the backend until one of them arrives.
void ChatBackend::connect_existing_account(const QString& manual_code,
                                           const QString& display_name) {
    guard_qt_call("connect_existing_account", [&] {
        quorvel::app::connect_existing_account(*this, utf8_from_qstring(manual_code),
                                               utf8_from_qstring(display_name));
    });
}

void ChatBackend::confirm_existing_account_sas() {
    guard_qt_call("confirm_existing_account_sas",
                  [&] { quorvel::app::confirm_existing_account_sas(*this); });
}

void ChatBackend::cancel_existing_account_link() {
    guard_qt_call("cancel_existing_account_link",
                  [&] { quorvel::app::cancel_existing_account_link(*this); });
}

// Passes a non-const object, since taking a text back may alter what the backend holds. Call it
// from a handler that will use the result, not from a binding, which QML may evaluate again at its
// own time.
QString ChatBackend::take_returned_message() {
    QString text;
    guard_qt_call("take_returned_message",
                  [&] { text = qstring_from_utf8(quorvel::app::take_returned_message(*this)); });
    return text;
}

QStringList ChatBackend::take_returned_edit() {
    // The finished list has either no entries or two: the event id at 0 and the text at 1. An edit
    // to empty text therefore still gives two entries, and the length tells it apart from no edit
    // at all.
    QStringList edit;
    guard_qt_call("take_returned_edit", [&] {
        // The result is tested and unpacked in one step. The id is an object on the backend side,
        // so to_string turns it into text before the conversion to QString, while the edit text
        // can be converted directly.
        if (auto returned = quorvel::app::take_returned_edit(*this)) {
            edit << qstring_from_utf8(returned->first.to_string())
                 << qstring_from_utf8(returned->second);
        }
    });
    return edit;
}

// Pending, waiting and failed are three separate questions to the backend. Nothing here makes them
// exclude each other, so a caller that shows a single label must decide the order of the checks.
bool ChatBackend::message_waits_for_session(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_waits_for_session",
                  [&] { result = quorvel::app::message_waits_for_session(*this, index); });
    return result;
}

bool ChatBackend::message_is_failed(::std::int32_t index) const {
    bool result = false;
    guard_qt_call("message_is_failed",
                  [&] { result = quorvel::app::message_is_failed(*this, index); });
    return result;
}

// An invokable and not a property, so it has no change signal: a QML binding that only calls this
// is not evaluated again when the selection moves.
QString ChatBackend::selected_conversation_id() const {
    QString result;
    guard_qt_call("selected_conversation_id", [&] {
        result = qstring_from_utf8(quorvel::app::selected_conversation_id(*this));
    });
    return result;
}

QString ChatBackend::message_call_outcome(::std::int32_t index) const {
    QString result;
    guard_qt_call("message_call_outcome", [&] {
        result = qstring_from_utf8(quorvel::app::message_call_outcome(*this, index));
    });
    return result;
}
