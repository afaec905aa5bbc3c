/*
 * Answers every send with one fixed failure text and ignores its inputs.
 */
#include "backend/voice_send.hpp"

namespace quorvel::app {

boost::asio::awaitable<VoiceNoteSendResult> send_voice_note_task(VoiceNoteSendInputs) {
    co_return std::string("Не удалось отправить голосовое: voice notes cannot be sent yet");
}

}  // namespace quorvel::app
