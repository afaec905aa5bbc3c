/*
 * Turns one voice-note row into text on a worker thread and brings the outcome back to the GUI
 * thread. transcribe_voice checks the row and the session and copies what the job needs;
 * transcribe_voice_worker runs the coroutine transcribe_voice_task to its end and queues
 * apply_transcription_result. The task obtains the model, the voice note and the tool, runs the
 * tool and stores the text, in that order, and the first step that fails ends it with a text for
 * the status line.
 */
#include "backend/transcription/transcribe.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "backend/core/data_dir.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/sending.hpp"
#include "backend/transcription/transcription.hpp"
#include "backend/voice_notes/voice.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/store/conversations.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

TranscriptionResult failed(std::string text) { return {false, std::move(text)}; }

}  // namespace

// The inputs are held by reference across the co_awaits, so they must outlive the coroutine. The
// worker ensures this by owning them as its own parameter while it waits for the run.
asio::awaitable<TranscriptionResult> transcribe_voice_task(const TranscribeInputs& in) {
    auto data_dir = prepare_data_directory();
    const AsrSources sources = load_asr_sources(in.store_path);
    // Without a data directory nothing can be installed: the model's folder cannot exist.
    if (!data_dir) co_return failed("Не удалось создать каталог локальной ASR-модели");

    auto model = co_await ensure_asr_model(*data_dir, sources, in.limits);
    if (!model) co_return failed(model.error().message());

    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return failed(std::string(kE2eeStartFailedText));
    auto client = api::new_long_api_client(in.store_path.string(), *base_url, in.access_token,
                                           in.device_id, in.e2ee_store_key);
    if (!client) co_return failed(std::string(kE2eeStartFailedText));

    auto wav = co_await blobs::download_voice_note(*client, in.content_json, in.conversation_id,
                                                   in.client_event_id);
    if (!wav) co_return failed(std::string(kVoiceOpenFailedPrefix) + wav.error().message());

    auto tool = co_await ensure_asr_engine(*data_dir, sources, in.limits);
    if (!tool) co_return failed(tool.error().message());

    auto text = run_whisper_cli(*tool, *model, *wav, in.language, in.limits.tool_run);
    if (!text) co_return failed(text.error().message());

    const auto trimmed = trim_white_space(*text);
    // The trimmed view points into *text, so it is copied. When trimming yields nothing the
    // transcript is empty, yet it is still stored and reported as a success with 0 characters.
    std::string transcript(trimmed ? *trimmed : std::string_view());
    // A clock set before 1970 gives a negative time, which is stored as 0.
    const std::int64_t now = std::max<std::int64_t>(now_unix_ms(), 0);
    auto saved = store::save_voice_transcript(store::ClientStore{in.store_path.string()},
                                              in.client_event_id, transcript, now);
    // A transcript that cannot be stored counts as a failure, and the recognised text is dropped.
    if (!saved) co_return failed("Не удалось сохранить транскрипцию: " + saved.error().full());
    co_return TranscriptionResult{true, std::move(transcript)};
}

void transcribe_voice_worker(TranscribeInputs inputs) {
    TranscriptionResult result;
    // runtime is scoped to this if and its else, so it is torn down before the result is queued.
    if (auto runtime = build_client_runtime(); !runtime) {
        result = failed(runtime.error().message());
    } else {
        result = run_to_completion(*runtime, [&] { return transcribe_voice_task(inputs); });
    }
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result)](ChatBackend& backend) mutable {
                           apply_transcription_result(backend, std::move(result));
                       });
}

void apply_transcription_result(ChatBackend& backend, TranscriptionResult result) {
    if (!result.ok) {
        set_status(backend, qstring_from_utf8("Транскрипция: " + result.text));
    } else {
        // Counts code points, not bytes: a six-letter Cyrillic word takes 12 bytes in UTF-8 and
        // reports 6.
        const std::size_t characters = code_points_lossy(result.text).size();
        set_status(backend, qstring_from_utf8("Транскрипция готова · " +
                                              std::to_string(characters) + " символов"));
    }
    // The revision rises after a failure too. At the largest int32 it stays put, since adding 1
    // would be signed overflow.
    const std::int32_t revision = backend_state(backend).properties.transcript_revision;
    set_transcript_revision(
        backend, revision == std::numeric_limits<std::int32_t>::max() ? revision : revision + 1);
    refresh_views(backend);
}

void transcribe_voice(ChatBackend& backend, std::int32_t index) {
    const ChatBackendState& state = backend_state(backend);
    // A negative index becomes row 0, so the cast cannot turn it into a huge number; with no
    // messages the next line still returns.
    const auto i = static_cast<std::size_t>(std::max<std::int32_t>(index, 0));
    if (i >= state.messages.size()) return;
    const MessageRow& row = state.messages[i];
    if (row.content_kind != "voice") {
        set_status(backend, qstring_from_utf8(kTranscribeNotVoiceText));
        return;
    }
    // These checks make the dereferences below valid. A missing value ends the call silently, with
    // the status line left as it was.
    if (!state.selected_conversation || !state.store_path || !state.access_token ||
        !state.e2ee_store_key) {
        return;
    }
    auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!device_id) return;

    // The worker gets copies because row and state belong to the GUI thread and may change while
    // it runs.
    TranscribeInputs inputs{*state.store_path,
                            *state.access_token,
                            *device_id,
                            *state.e2ee_store_key,
                            *state.selected_conversation,
                            std::string(row.body.begin(), row.body.end()),
                            row.client_event_id,
                            utf8_from_qstring(state.properties.language),
                            AsrLimits{},
                            clone_qt_thread_handle(backend)};
    set_status(backend, qstring_from_utf8(kTranscribePreparingText));
    // If no thread could be started, no result will ever be queued, so the error has to replace
    // the preparing text here.
    if (auto started = spawn_worker(
            [in = std::move(inputs)]() mutable { transcribe_voice_worker(std::move(in)); });
        !started) {
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

}  // namespace quorvel::app
