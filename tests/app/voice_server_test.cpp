// A voice note from microphone to speaker through the loopback test server: one device's
// window records from the clocked test device (a sine that ends after 1.2 s), seals, uploads
// and sends it; the other device syncs, and its window downloads, opens and plays the note
// into the file device at its chosen volume. What comes out is exactly what went in,
// converted to 16-bit mono and scaled by the volume.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <string>
#include <vector>

#include "alsa_home.hpp"
#include "backend/invokables.hpp"
#include "backend/properties.hpp"
#include "backend/qt_text.hpp"
#include "backend/state.hpp"
#include "backend/views.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "quorvel/audio/wav.hpp"
#include "server_window_suite.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::pump_until;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

class VoiceServerTest : public quorvel::testing::ServerWindowSuite {};

TEST_F(VoiceServerTest, RecordedNoteIsSentAndPlaysOnThePeerAtItsVolume) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");

    // 1.2 s of a stereo 48 kHz sine, left and right a little apart.
    test::AlsaHome sound;
    std::vector<float> in;
    constexpr std::size_t kFrames = 57600;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const float v = 0.6f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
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
    // The sealing gave the note a waveform: its bars come from it, within 2..31.
    for (int bar = 0; bar < 40; ++bar) {
        const int peak = receiver.message_voice_peak(voice_row, bar);
        EXPECT_GE(peak, 2);
        EXPECT_LE(peak, 31);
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

}  // namespace
