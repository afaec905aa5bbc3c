// A voice note from microphone to speaker through the loopback test server: one device's
// window records from the clocked test device (a sine that ends after 1.2 s), seals, uploads
// and sends it; the other device syncs, and its window downloads, opens and plays the note
// into the file device at its chosen volume. What comes out is exactly what went in,
// converted to 16-bit mono and scaled by the volume.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alsa_home.hpp"
#include "backend/conversations/conversations.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "backend/settings/settings.hpp"
#include "backend/voice_notes/voice.hpp"
#include "backend/voice_notes/voice_notes.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "quorvel/audio/wav.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "run_async.hpp"
#include "server_window_suite.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::pump_until;
using quorvel::testing::run_async;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

class VoiceServerTest : public quorvel::testing::ServerWindowSuite {
  protected:
    // The 48 waveform levels of a WAV file, as voice_waveform.py beside this test works them out.
    std::vector<int> waveform_of(const std::vector<std::uint8_t>& wav) {
        const std::filesystem::path file = data_dir_ / "note.wav";
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(wav.data()),
                      static_cast<std::streamsize>(wav.size()));
        }
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        const std::string command = "/usr/bin/python3 " + std::string(source ? source : ".") +
                                    "/tests/app/voice_notes/voice_waveform.py " + file.string();
        std::vector<int> levels;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            int level = 0;
            while (std::fscanf(pipe, "%d", &level) == 1) levels.push_back(level);
            ::pclose(pipe);
        }
        return levels;
    }

    // A capture device that plays `frames` mono frames of a quiet sine at `rate`, unpaced by
    // anything but its clock, and a playback device that writes into out.raw.
    static void use_long_input(test::AlsaHome& sound, std::size_t frames, unsigned rate) {
        {
            std::ofstream out(sound.path("in.raw"), std::ios::binary);
            std::vector<float> chunk(65536);
            std::size_t written = 0;
            while (written < frames) {
                const std::size_t n = std::min(chunk.size(), frames - written);
                for (std::size_t i = 0; i < n; ++i) {
                    chunk[i] = 0.25f * static_cast<float>(
                                           std::sin(2 * M_PI * 440.0 * (written + i) / 48000.0));
                }
                out.write(reinterpret_cast<const char*>(chunk.data()),
                          static_cast<std::streamsize>(n * sizeof(float)));
                written += n;
            }
        }
        sound.configure(std::string("pcm_type.qtclock { lib \"") + QTCLOCK_PLUGIN +
                        "\" }\npcm.!default { type asym capture.pcm { type qtclock rate " +
                        std::to_string(rate) + " channels 1 paced true infile \"" +
                        sound.path("in.raw").string() +
                        "\" } playback.pcm { type file slave.pcm \"null\" file \"" +
                        sound.path("out.raw").string() + "\" format \"raw\" } }\n");
    }
};

TEST_F(VoiceServerTest, RecordedNoteIsSentAndPlaysOnThePeerAtItsVolume) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");

    // 1.2 s of a stereo 48 kHz sine, left and right a little apart, growing louder, so that
    // every part of its waveform has a level of its own.
    test::AlsaHome sound;
    std::vector<float> in;
    constexpr std::size_t kFrames = 57600;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double loudness = 0.05 + 0.9 * static_cast<double>(i) / kFrames;
        const float v = static_cast<float>(loudness * std::sin(2 * M_PI * 440.0 * i / 48000.0));
        in.push_back(v);
        in.push_back(v * 0.5f);
    }
    test::write_floats(sound.path("in.raw"), in);
    sound.configure(std::string("pcm_type.qtclock { lib \"") + QTCLOCK_PLUGIN +
                    "\" }\npcm.!default { type asym capture.pcm { type qtclock rate 48000 "
                    "channels 2 paced true infile \"" +
                    sound.path("in.raw").string() +
                    "\" } playback.pcm { type file slave.pcm \"null\" file \"" +
                    sound.path("out.raw").string() + "\" format \"raw\" } }\n");

    ChatBackend& sender = window_of(*alice);
    sender.create_direct(qstring_from_utf8(bob->device_id.to_string()), qstring_from_utf8("Боб"));
    ASSERT_TRUE(wait_status(sender, "Прямой чат создан"));
    sender.start_voice_recording();
    ASSERT_TRUE(sender.recording());
    // The device's input ends after 1.2 s, which ends the recording by itself.
    ASSERT_TRUE(wait_status(sender, "E2EE-голосовое отправлено · 1.2 с"));
    EXPECT_FALSE(sender.recording());

    own_sync_cycle(*bob);
    ChatBackend& receiver = window_of(*bob);
    ASSERT_TRUE(backend_state(receiver).selected_conversation);
    int voice_row = -1;
    for (int i = 0; i < receiver.message_count(); ++i) {
        if (receiver.message_is_voice(i)) voice_row = i;
    }
    ASSERT_GE(voice_row, 0);
    // The sealing gave the note a waveform, and its bars are that waveform: the levels of the
    // note as it was sent, worked out on their own from the WAV file.
    const MessageRow& row =
        backend_state(receiver).messages.at(static_cast<std::size_t>(voice_row));
    auto wav = run_async(blobs::download_voice_note(
        bob->client(), std::string(row.body.begin(), row.body.end()),
        *backend_state(receiver).selected_conversation, row.client_event_id));
    ASSERT_TRUE(wav) << wav.error().full();
    const std::vector<int> levels = waveform_of(*wav);
    ASSERT_EQ(levels.size(), 48u);
    EXPECT_LT(levels.front(), levels.back());
    for (int bar = 0; bar < 48; ++bar) {
        EXPECT_EQ(receiver.message_voice_peak(voice_row, bar),
                  levels[static_cast<std::size_t>(bar)])
            << "bar " << bar;
    }
    receiver.update_voice_volume(150);
    receiver.play_voice(voice_row);
    EXPECT_TRUE(receiver.playing_voice());
    ASSERT_TRUE(wait_status(receiver, "Воспроизведение завершено"));
    EXPECT_FALSE(receiver.playing_voice());

    const auto played = test::read_floats(sound.path("out.raw"));
    ASSERT_EQ(played.size(), kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const std::int16_t sealed =
            audio::mono_sample_from_frame(std::span<const float>(&in[2 * i], 2));
        const float want = std::clamp(static_cast<float>(sealed) / 32768.0f * 1.5f, -1.0f, 1.0f);
        ASSERT_EQ(played[i], want) << "sample " << i;
    }
}

// A note recorded for longer than the largest one a download takes ends at that largest
// one by itself, and is sent: the peer downloads, opens and plays all of it. (A clock a few
// dozen times faster than 48 kHz keeps the test short; the limit is one of samples.)
TEST_F(VoiceServerTest, LongestNoteIsSentWhenTheRecordingGoesOnAndOpensOnThePeer) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    constexpr unsigned kRate = 1'536'000;
    test::AlsaHome sound;
    use_long_input(sound, kMaxVoiceNoteSamples + 48000, kRate);

    ChatBackend& sender = window_of(*alice);
    sender.create_direct(qstring_from_utf8(bob->device_id.to_string()), qstring_from_utf8("Боб"));
    ASSERT_TRUE(wait_status(sender, "Прямой чат создан"));
    sender.start_voice_recording();
    ASSERT_TRUE(sender.recording());
    // Nobody releases the button.
    const auto duration = static_cast<std::uint32_t>(kMaxVoiceNoteSamples * 1000 / kRate);
    ASSERT_TRUE(wait_status(sender, voice_sent_status(duration)));
    EXPECT_FALSE(sender.recording());

    own_sync_cycle(*bob);
    ChatBackend& receiver = window_of(*bob);
    int voice_row = -1;
    for (int i = 0; i < receiver.message_count(); ++i) {
        if (receiver.message_is_voice(i)) voice_row = i;
    }
    ASSERT_GE(voice_row, 0);
    // The sealed note is exactly as large as a download may be.
    const MessageRow& row =
        backend_state(receiver).messages.at(static_cast<std::size_t>(voice_row));
    const auto record = boost::json::parse(std::string(row.body.begin(), row.body.end()));
    EXPECT_EQ(record.at("ciphertext_size").as_int64(),
              static_cast<std::int64_t>(api::kBlobDownloadLimit));
    EXPECT_EQ(record.at("duration_ms").as_int64(), duration);

    receiver.play_voice(voice_row);
    ASSERT_TRUE(wait_status(receiver, "Воспроизведение завершено"));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(sound.path("out.raw"), ec),
              kMaxVoiceNoteSamples * sizeof(float));
}

}  // namespace
