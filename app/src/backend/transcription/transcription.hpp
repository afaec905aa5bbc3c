#pragma once
// Transcription: the text of a voice note, made by the local speech tool.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>

class ChatBackend;

namespace quorvel::app {

void transcribe_voice(ChatBackend& backend, std::int32_t index);

}  // namespace quorvel::app
