#pragma once
// Calls: starting, answering, rejecting, muting and ending a call, and the call poll.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <chrono>
#include <cstdint>

class ChatBackend;

namespace quorvel::app {

void toggle_call(ChatBackend& backend);
void answer_call(ChatBackend& backend, std::int32_t index);
void answer_incoming_call(ChatBackend& backend);
void reject_incoming_call(ChatBackend& backend);
void toggle_call_mute(ChatBackend& backend);
void refresh_call_state(ChatBackend& backend);
void dismiss_call_feedback(ChatBackend& backend);

// How long a closing window may wait for a running call to tell the peer it is over.
inline constexpr std::chrono::milliseconds kHangUpAsTheWindowClosesBound{500};

// The window is closing (ChatBackend's destruction begins): a call still running is hung up
// as toggle_call does (the session's last signal and the hang-up record), and whatever call
// work still tells the peer something gets at most kHangUpAsTheWindowClosesBound to go out
// before the process goes on to its end. The window's texts are left as they are.
void hang_up_as_the_window_closes(ChatBackend& backend);

}  // namespace quorvel::app
