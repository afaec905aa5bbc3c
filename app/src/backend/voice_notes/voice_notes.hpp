#pragma once
// Voice notes: recording, sending and playing them, and the interface sounds.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

void toggle_voice_recording(ChatBackend& backend);
void start_voice_recording(ChatBackend& backend);
void finish_voice_recording(ChatBackend& backend);
void cancel_voice_recording(ChatBackend& backend);
void play_ui_sound(const ChatBackend& backend, std::string kind);
void play_voice(ChatBackend& backend, std::int32_t index);

}  // namespace quorvel::app
