#pragma once
// Calls: starting, answering, rejecting, muting and ending a call, and the call poll.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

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

}  // namespace quorvel::app
