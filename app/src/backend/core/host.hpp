#pragma once
// What the backend needs of the object that carries it. The window talks to one QObject,
// ChatBackend, which the bridge declares on top of the backend. The backend never sees
// that class: it holds the object by reference, as an opaque handle passed to every
// invokable and every result closure, and reaches what it needs of it through the
// functions below, which the bridge defines: the state the object owns, the hand-back
// handle its workers post results through, and its change signals.
//
// Each feature folder declares the invokables ChatBackend forwards to it in the header
// named after the folder (reading/reading.hpp, sending/sending.hpp, ...). They run on the
// GUI thread; text arguments arrive as UTF-8 (an unpaired surrogate already turned into
// U+FFFD) and text results leave as UTF-8. Failures are reported through the properties
// (status and the other texts), never as return values.

#include <cstddef>
#include <cstdint>
#include <memory>

class ChatBackend;

namespace quorvel::app {

struct ChatBackendState;
struct HandBackTarget;

// The state of a ChatBackend, for reading and for writing. GUI thread only.
const ChatBackendState& backend_state(const ChatBackend& backend);
ChatBackendState& backend_state_mut(ChatBackend& backend);

// A further copy of the object's hand-back handle, for one worker (taken on the GUI thread).
std::shared_ptr<HandBackTarget> clone_qt_thread_handle(const ChatBackend& backend);

// The 41 properties of ChatBackend, in property order.
enum class Property : std::uint8_t {
    message_count,
    has_older_messages,
    conversation_count,
    conversation_revision,
    message_revision,
    status,
    online,
    busy,
    activated,
    device_id,
    display_name,
    selected_title,
    selected_peer_id,
    peer_online,
    peer_presence,
    safety_code,
    e2ee_ready,
    recording,
    playing_voice,
    voice_volume,
    language,
    theme,
    motion_mode,
    reduced_motion,
    transcript_revision,
    message_search_active,
    call_active,
    call_muted,
    call_peer_speaking,
    call_peer_muted,
    incoming_call,
    call_state,
    call_phase,
    call_detail,
    account_device_count,
    device_trust_state,
    device_link_state,
    device_link_code,
    device_link_sas,
    target_link_state,
    target_link_sas,
};
inline constexpr std::size_t kPropertyCount =
    static_cast<std::size_t>(Property::target_link_sas) + 1;
static_assert(kPropertyCount == 41);

// Emits the change signal of `property` (GUI thread). The property setters (properties.hpp)
// call it once the stored value has changed.
void notify_property_changed(ChatBackend& backend, Property property);

}  // namespace quorvel::app
