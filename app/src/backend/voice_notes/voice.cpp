/*
 * Records voice notes, plays them back and plays the interface sounds, with the blocking audio and
 * network work on worker threads. The GUI-side functions check the state, set a busy property
 * (recording or playing_voice) and start a worker; the worker queues an apply function back to the
 * GUI thread, which clears that property. Window and recorder share the recording flags:
 * keep_recording stops the capture, while fate says whether the note is sent or discarded. Fate
 * has to be settled before keep_recording is cleared, because the worker settles a still undecided
 * recording as sent.
 */
#include "backend/voice_notes/voice.hpp"

#include <charconv>
#include <chrono>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/hand_over.hpp"
#include "backend/sending/sending.hpp"
#include "backend/sending/voice_note_send.hpp"
#include "backend/sounds/ui_sounds.hpp"
#include "backend/sync/sync_start.hpp"
#include "backend/voice_notes/voice_notes.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/audio/device.hpp"
#include "quorvel/audio/play.hpp"
#include "quorvel/audio/wav.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/store/handed_over.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

// Least length by sample count. kMinElapsed is the least by the clock, and a note has to meet
// both.
constexpr std::uint32_t kMinVoiceMs = 1000;
constexpr auto kMinElapsed = std::chrono::milliseconds(900);
// Frames asked for per read: 10 ms at 48 kHz.
constexpr std::size_t kReadFrames = 480;

std::string text_of(std::string_view text) { return std::string(text); }

// Empty when the stored text does not parse as a UUID; the callers then return without a message.
std::optional<Uuid> own_device_id(const ChatBackendState& state) {
    auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace

// ---------------------------------------------------------------- recording

std::variant<RecordedVoiceNote, std::string> record_voice_note(
    const std::shared_ptr<std::atomic<bool>>& keep_recording) {
    // samples, rate and started are declared outside the block so that they outlive the capture,
    // which is closed before the sound is encoded.
    std::vector<std::int16_t> samples;
    std::uint32_t rate = 0;
    std::chrono::steady_clock::time_point started;
    {
        auto opened = audio::Capture::open_default();
        if (auto* failed = std::get_if<audio::Capture::OpenError>(&opened)) {
            return text_of(audio::capture_failure_text(failed->failure));
        }
        audio::Capture& capture = std::get<audio::Capture>(opened);
        rate = capture.rate();
        const std::size_t channels = capture.channels();
        // Room for ten seconds up front, 480000 samples at 48 kHz, but never more than the longest
        // note. A longer recording grows the vector.
        samples.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(rate) * 10, kMaxVoiceNoteSamples)));
        // Taken once the device is open, so the time spent opening it does not count as recording.
        started = std::chrono::steady_clock::now();

        std::vector<float> buffer(kReadFrames * channels);
        bool stop = false;
        while (!stop) {
            const auto got = capture.read(buffer);
            // The buffer is interleaved: with two channels, frame 3 is the floats at 6 and 7. Each
            // frame becomes one mono sample, so samples.size() counts frames whatever the channel
            // count.
            for (std::size_t f = 0; f < got.frames; ++f) {
                samples.push_back(audio::mono_sample_from_frame(
                    std::span<const float>(buffer).subspan(f * channels, channels)));
                // At the longest note that can still be downloaded the recording ends as if
                // released: the note is sent.
                if (!keep_recording->load(std::memory_order_relaxed) ||
                    samples.size() >= kMaxVoiceNoteSamples) {
                    stop = true;
                    break;
                }
            }
            // Comes after the frame loop, so sound delivered together with the end of the stream
            // is kept.
            if (got.ended) break;
            // A device that delivers nothing still lets a stop request through.
            if (got.frames == 0 && !keep_recording->load(std::memory_order_relaxed)) break;
        }
    }  // the stream is closed here

    const std::uint64_t n = samples.size();
    // Computed in 64 bits and rounded down: at 48 kHz, 47999 samples give 999 ms and are refused,
    // while 48000 give exactly 1000 and pass.
    const auto duration_ms = static_cast<std::uint32_t>(n * 1000 / rate);
    if (duration_ms < kMinVoiceMs) return text_of(kVoiceTooShortText);
    // The sample count alone is not trusted: a device that hands over a full second of sound
    // within less than 900 ms of real time is refused as too short as well.
    if (std::chrono::steady_clock::now() - started < kMinElapsed) {
        return text_of(kVoiceTooShortText);
    }
    if (n > audio::kMaxWavMonoSamples) return text_of(kVoiceTooLargeText);
    return RecordedVoiceNote{audio::write_wav_mono16(samples, rate), duration_ms};
}

void voice_note_worker(VoiceNoteWorkerInputs in) {
    // Blocks this thread until the recording ends, for whatever reason. The result may be an error
    // text, which is looked at only after the fate is settled.
    auto recorded = record_voice_note(in.flags.keep_recording);
    // A recording that ended by itself (at the longest note, or with its device) goes as if
    // released; a release or a cancel of the window came first otherwise, and stands.
    if (settle_recording(in.flags, RecordingFate::send)) begin_hand_over_keep();
    VoiceNoteOutcome outcome = [&]() -> VoiceNoteOutcome {
        // A cancelled note returns before keep_ends exists. That keeps the calls paired, since
        // begin_hand_over_keep runs only where the fate was settled as send.
        if (in.flags.fate->load() == RecordingFate::cancelled) {
            if (auto* failed = std::get_if<std::string>(&recorded)) return std::move(*failed);
            return text_of(kRecordingCancelledText);
        }
        // Released: the note is its conversation's from now on, kept with its sound before
        // anything goes to the network.
        struct KeepEnds {
            // The destructor runs on each return below, failures included, so the
            // begin_hand_over_keep made for this note is matched even when there is nothing to
            // keep.
            ~KeepEnds() { end_hand_over_keep(); }
        } keep_ends;
        if (auto* failed = std::get_if<std::string>(&recorded)) return std::move(*failed);
        auto& note = std::get<RecordedVoiceNote>(recorded);
        store::HandedOver item = voice_note_hand_over(in.conversation_id, Uuid::new_v4(), note.wav,
                                                      note.duration_ms, now_unix_ms());
        // The item is returned only once it and its sound are stored. If storing fails, the
        // outcome is a text and no note is shown in the conversation.
        if (auto kept =
                store::keep_handed_over(store::ClientStore{in.store_path.string()}, item, note.wav);
            !kept) {
            return text_of(kVoiceNotKeptPrefix) + kept.error().message();
        }
        return item;
    }();
    queue_on_qt_thread(in.hand_back, [outcome = std::move(outcome)](ChatBackend& backend) mutable {
        apply_voice_note_result(backend, std::move(outcome));
    });
}

void apply_voice_note_result(ChatBackend& backend, VoiceNoteOutcome outcome) {
    ChatBackendState& state = backend_state_mut(backend);
    // Clearing the flags and the property here is what permits the next recording:
    // start_voice_recording returns early while recording is set, so a new one cannot begin before
    // this outcome has arrived.
    state.recording_flags.reset();
    set_recording(backend, false);
    if (auto* item = std::get_if<store::HandedOver>(&outcome)) {
        set_status(backend, qstring_from_utf8(kVoiceSendingText));
        show_handed_over(backend, std::move(*item));
        return;
    }
    set_status(backend, qstring_from_utf8(std::get<std::string>(outcome)));
    refresh_views(backend);
}

void start_voice_recording(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.recording) return;
    if (!state.selected_conversation) {
        set_status(backend, qstring_from_utf8(kNoConversationText));
        return;
    }
    if (!state.store_path || !state.access_token) return;
    if (!state.e2ee_store_key) {
        set_status(backend, qstring_from_utf8(kE2eeStoreMissingText));
        return;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return;
    // The list is only tested for being empty and is not passed to the worker. The test stands
    // before the flags are made, so with nobody to send to the microphone is never opened.
    auto recipients =
        load_conversation_recipients(*state.store_path, *state.selected_conversation, *device_id);
    if (recipients.empty()) {
        set_status(backend, qstring_from_utf8(kNoRecipientsText));
        return;
    }

    // The worker's copy of these flags points to the same keep_recording and fate, which is how a
    // later finish or cancel reaches it. They are set before the thread starts and are undone
    // below if it cannot start.
    state.recording_flags = make_recording_flags();
    set_recording(backend, true);
    set_status(backend, qstring_from_utf8(kRecordingStartedText));
    VoiceNoteWorkerInputs inputs{*state.store_path, *state.selected_conversation,
                                 *state.recording_flags, clone_qt_thread_handle(backend)};
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { voice_note_worker(std::move(inputs)); });
    if (!started) {
        state.recording_flags.reset();
        set_recording(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

// The release hands the note over: from here on it is sent whatever the window does.
void finish_voice_recording(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.properties.recording) return;
    if (state.recording_flags) {
        // Settle first, then stop the capture. settle_recording gives true only to the call that
        // decides, so begin_hand_over_keep is not repeated when finish is called twice or the
        // recording has just ended by itself.
        if (settle_recording(*state.recording_flags, RecordingFate::send)) begin_hand_over_keep();
        state.recording_flags->keep_recording->store(false, std::memory_order_relaxed);
    }
    set_status(backend, qstring_from_utf8(kVoiceSendingText));
}

void toggle_voice_recording(ChatBackend& backend) {
    // recording stays true after a release until the worker's outcome is applied. A toggle in that
    // gap therefore reaches finish again, which decides nothing new, instead of starting a second
    // recording.
    if (backend_state(backend).properties.recording) {
        finish_voice_recording(backend);
    } else {
        start_voice_recording(backend);
    }
}

// Only a note not yet released (nor ended by itself) can be cancelled; afterwards it is
// already on its way and the cancel changes nothing.
void cancel_voice_recording(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.properties.recording) return;
    if (state.recording_flags) {
        // When the fate is already settled this returns before the status changes, so the text
        // about sending stays on show.
        if (!settle_recording(*state.recording_flags, RecordingFate::cancelled)) return;
        state.recording_flags->keep_recording->store(false, std::memory_order_relaxed);
    }
    set_status(backend, qstring_from_utf8(kRecordingCancelledText));
}

// ---------------------------------------------------------------- playback

namespace {

using PlaybackTaskResult = std::variant<std::vector<std::uint8_t>, std::string>;

// Gives the downloaded WAV bytes or the text to show. The inputs are held by reference across the
// download; play_voice_worker owns them and waits for the run to finish.
asio::awaitable<PlaybackTaskResult> play_voice_task(const VoicePlaybackInputs& in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return text_of(kE2eeStartFailedText);
    auto client = api::new_long_api_client(in.store_path.string(), *base_url, in.access_token,
                                           in.device_id, in.e2ee_store_key);
    if (!client) co_return text_of(kE2eeStartFailedText);
    auto wav = co_await blobs::download_voice_note(*client, in.content, in.conversation_id,
                                                   in.client_event_id);
    if (!wav) co_return text_of(kVoiceOpenFailedPrefix) + wav.error().message();
    co_return std::move(*wav);
}

}  // namespace

void play_voice_worker(VoicePlaybackInputs in) {
    // Gathers the three places that can fail, the runtime, the download and the playback, into one
    // optional text. Playback is a plain blocking call on this thread, made after the coroutine
    // has ended.
    std::optional<std::string> failure = [&]() -> std::optional<std::string> {
        auto runtime = build_client_runtime();
        if (!runtime) return runtime.error().message();
        PlaybackTaskResult fetched =
            run_to_completion(*runtime, [&] { return play_voice_task(in); });
        if (auto* text = std::get_if<std::string>(&fetched)) return std::move(*text);
        return audio::play_audio_bytes(std::get<std::vector<std::uint8_t>>(fetched), in.factor);
    }();
    queue_on_qt_thread(in.hand_back, [failure = std::move(failure)](ChatBackend& backend) mutable {
        apply_voice_playback_result(backend, std::move(failure));
    });
}

void apply_voice_playback_result(ChatBackend& backend, std::optional<std::string> failure) {
    // Cleared after a failure as well; otherwise play_voice would turn down each later note.
    set_playing_voice(backend, false);
    set_status(backend, qstring_from_utf8(failure ? *failure : text_of(kPlaybackDoneText)));
}

void play_voice(ChatBackend& backend, std::int32_t index) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.playing_voice) return;
    // A negative index stands for row 0; the cast alone would make it a huge number.
    const std::size_t row_index = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row_index >= state.messages.size()) return;
    const MessageRow& row = state.messages[row_index];
    // Rows that are not voice notes, and those is_kept_hand_over reports, are passed over without
    // a status text.
    if (row.content_kind != "voice" || is_kept_hand_over(state, row)) return;
    if (!state.selected_conversation || !state.store_path || !state.access_token ||
        !state.e2ee_store_key) {
        return;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return;

    // The volume is a percentage: 50 gives a factor of 0.5, and 100 gives the 1.0 at which
    // interface sounds play.
    const float factor = static_cast<float>(state.properties.voice_volume) / 100.0f;
    VoicePlaybackInputs inputs{*state.store_path,
                               *state.access_token,
                               *device_id,
                               *state.e2ee_store_key,
                               *state.selected_conversation,
                               std::string(as_text(row.body)),
                               row.client_event_id,
                               factor,
                               clone_qt_thread_handle(backend)};
    // Set before the thread starts, so a second call returns at the top. If the start fails it is
    // taken back below, because no playback result would come to clear it.
    set_playing_voice(backend, true);
    set_status(backend, qstring_from_utf8(kVoiceLoadingText));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { play_voice_worker(std::move(inputs)); });
    if (!started) {
        set_playing_voice(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

// ---------------------------------------------------------------- interface sounds

void play_embedded_sound(std::string_view name) {
    const auto sound = embedded_sound(name);
    if (!sound) return;
    // The thread gets its own copy of the bytes, as it may still be playing after this function
    // has returned.
    std::vector<std::uint8_t> bytes(sound->begin(), sound->end());
    // A sound that cannot get a thread is skipped, like any other failure of a sound.
    (void)spawn_worker(
        [bytes = std::move(bytes)]() mutable { (void)audio::play_audio_bytes(bytes, 1.0f); });
}

void play_ui_sound(const ChatBackend&, std::string kind) { play_embedded_sound(kind); }

}  // namespace quorvel::app
