#pragma once
// Voice notes: recording from the default input, playback of received and sent notes, and
// the interface sounds. The invokables are in voice_notes.hpp; these are the pieces the
// workers run and the GUI-thread closures they post.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/sending/voice_note_send.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/audio/wav.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "quorvel/store/handed_over.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kRecordingStartedText =
    "Запись голосового · отпустите для отправки";
inline constexpr std::string_view kVoiceSendingText = "Шифруем и отправляем голосовое…";
inline constexpr std::string_view kRecordingCancelledText = "Запись отменена";
inline constexpr std::string_view kVoiceTooShortText = "Голосовое слишком короткое";
inline constexpr std::string_view kVoiceTooLargeText = "Голосовое слишком большое";
inline constexpr std::string_view kVoiceLoadingText = "Загружаем и расшифровываем голосовое…";
inline constexpr std::string_view kPlaybackDoneText = "Воспроизведение завершено";
inline constexpr std::string_view kVoiceOpenFailedPrefix = "Не удалось расшифровать голосовое: ";
// Followed by why a released note could not be kept for sending.
inline constexpr std::string_view kVoiceNotKeptPrefix = "Не удалось отправить голосовое: ";

// The longest note recorded, in samples: the largest whose sealed blob a download still
// takes (the download cap, less the sealing and the WAV header), so that every note sent can
// be opened; it also bounds what a recording left running holds in memory.
inline constexpr std::uint64_t kMaxVoiceNoteSamples = std::min<std::uint64_t>(
    audio::kMaxWavMonoSamples,
    (api::kBlobDownloadLimit - crypto::kVoiceNoteSealOverhead - audio::kWavHeaderBytes) / 2);

// A finished recording: the whole WAV file and its length.
struct RecordedVoiceNote {
    std::vector<std::uint8_t> wav;
    std::uint32_t duration_ms{};
};

// Records from the default input until `keep_recording` reads false (checked after every
// complete frame, and whenever the device has had nothing for 100 ms), the stream ends or
// the note reaches kMaxVoiceNoteSamples. Blocking. The note, or the text to show.
std::variant<RecordedVoiceNote, std::string> record_voice_note(
    const std::shared_ptr<std::atomic<bool>>& keep_recording);

// Owned copies of everything one recording needs; its send is the hand-over runner's.
struct VoiceNoteWorkerInputs {
    std::filesystem::path store_path;
    Uuid conversation_id;
    RecordingFlags flags;
    QtThreadHandle hand_back;
};

// The note as kept for sending, or the text to show.
using VoiceNoteOutcome = std::variant<store::HandedOver, std::string>;

// Records, then keeps the released note with its sound (sending/voice_note_send.hpp) for its
// conversation's queue; a cancelled one is discarded.
void voice_note_worker(VoiceNoteWorkerInputs inputs);
void apply_voice_note_result(ChatBackend& backend, VoiceNoteOutcome outcome);

// Owned copies of everything one playback needs.
struct VoicePlaybackInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    Uuid conversation_id;
    std::string content;
    Uuid client_event_id;
    float factor = 1.0f;
    QtThreadHandle hand_back;
};

void play_voice_worker(VoicePlaybackInputs inputs);
// Nothing after a note played to its end, else the text to show.
void apply_voice_playback_result(ChatBackend& backend, std::optional<std::string> failure);

// Plays the named interface sound at full volume on a thread of its own; any other name,
// and any failure, plays nothing and reports nothing.
void play_embedded_sound(std::string_view name);

}  // namespace quorvel::app
