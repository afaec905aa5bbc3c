#pragma once
// A real voice note for the transcription tests: a WAV sealed and uploaded as a blob by a
// device of the loopback test server, and stored in that device's store as a received voice
// note of a direct conversation (with a text message after it), together with the speech
// download settings pointing at a loopback download server that serves a model and a tool
// archive whose stand-in tool reports the language and the size of the audio it got.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr_test_support.hpp"
#include "backend/transcription/asr.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "quorvel/json/codec.hpp"
#include "run_async.hpp"
#include "seed_store.hpp"
#include "sync_fixture.hpp"

namespace quorvel::test {

struct SeededVoiceNote {
    Uuid conversation;
    Uuid voice_event;
    Uuid text_event;
    std::size_t wav_size = 0;
};

// The 44-byte header and `samples` zero samples of 16 kHz mono 16-bit PCM.
inline std::vector<std::uint8_t> silent_wav(std::uint32_t samples) {
    std::vector<std::uint8_t> wav(44 + 2 * samples, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::copy_n("RIFF", 4, wav.begin());
    put32(4, static_cast<std::uint32_t>(wav.size() - 8));
    std::copy_n("WAVEfmt ", 8, wav.begin() + 8);
    put32(16, 16);
    wav[20] = 1;
    wav[22] = 1;
    put32(24, 16000);
    put32(28, 32000);
    wav[32] = 2;
    wav[34] = 16;
    std::copy_n("data", 4, wav.begin() + 36);
    put32(40, 2 * samples);
    return wav;
}

inline SeededVoiceNote seed_voice_note(const sync::testing::Device& device, std::int64_t at_ms) {
    SeededVoiceNote seeded;
    seeded.conversation = Uuid::new_v4();
    seeded.voice_event = Uuid::new_v4();
    const Uuid peer = Uuid::new_v4();
    const auto wav = silent_wav(16000);
    seeded.wav_size = wav.size();
    auto sealed = crypto::encrypt_voice_note(wav, seeded.conversation, seeded.voice_event, 1000);
    if (!sealed) throw std::runtime_error(sealed.error().full());
    auto uploaded = quorvel::testing::run_async(
        blobs::upload_blob(device.client(), seeded.conversation, sealed->ciphertext));
    if (!uploaded) throw std::runtime_error(uploaded.error().full());
    const std::string content =
        json::write(crypto::prepare_voice_note(std::move(*sealed), uploaded->blob_id));

    StoreSeeder seeder(device.store.path);
    seeder.direct(seeded.conversation, "Голосовые", device.device_id, peer, at_ms);
    seeder.event(seeded.conversation, peer, "voice", Bytes(content.begin(), content.end()),
                 at_ms + 1, seeded.voice_event);
    seeded.text_event = seeder.text(seeded.conversation, peer, "просто текст", at_ms + 2);
    seeder.commit();
    return seeded;
}

// The stand-in tool of the served archive: "голосовая заметка", the language and the size
// of the audio file it was given.
inline std::string reporting_tool() {
    return stand_in_tool(
        R"SH(printf '\n  голосовая\n заметка %s %s \n' "$lang" "$(wc -c < "$wav")" > "$out.txt")SH");
}

// Serves the model and an archive with the reporting tool, and stores the settings that
// name them in the device's store.
inline void serve_speech_downloads(const DownloadServer& server, const store::ClientStore& store) {
    const std::string model(app::kMinModelBytes, 'm');
    const std::string archive = make_zip(
        {{"release/whisper-cli", reporting_tool()}, {"release/libwhisper.so.1", "library"}});
    server.put("model", model);
    server.put("engine.zip", archive);
    StoreSeeder seeder(store.path);
    seeder.setting(app::kAsrModelUrlKey, server.url("files", "model"));
    seeder.setting(app::kAsrModelSha256Key, sha256_hex(model));
    seeder.setting(app::kAsrEngineUrlKey, server.url("files", "engine.zip"));
    seeder.setting(app::kAsrEngineSha256Key, sha256_hex(archive));
}

}  // namespace quorvel::test
