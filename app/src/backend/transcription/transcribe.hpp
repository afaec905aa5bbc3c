#pragma once
// Transcribing a voice note on this machine: the invokable's worker runs the task (model,
// voice note, tool, one run, the stored transcript) and hands its result back.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "backend/core/worker.hpp"
#include "backend/transcription/asr.hpp"
#include "quorvel/base/uuid.hpp"

namespace quorvel::app {

// Owned copies of everything one transcription needs.
struct TranscribeInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    Uuid conversation_id;
    std::string content_json;  // the row's voice-note content record
    Uuid client_event_id;
    std::string language;
    AsrLimits limits;
    QtThreadHandle hand_back;
};

inline constexpr std::string_view kTranscribeNotVoiceText =
    "Для транскрипции выберите голосовое сообщение";
inline constexpr std::string_view kTranscribePreparingText =
    "Локальная транскрипция · подготовка модели…";

// The recognised text, or the error text.
struct TranscriptionResult {
    bool ok = false;
    std::string text;
};

boost::asio::awaitable<TranscriptionResult> transcribe_voice_task(const TranscribeInputs& in);
void transcribe_voice_worker(TranscribeInputs inputs);
void apply_transcription_result(ChatBackend& backend, TranscriptionResult result);

}  // namespace quorvel::app
