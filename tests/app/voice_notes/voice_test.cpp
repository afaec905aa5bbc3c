// Voice notes from the window's side: recording from sound devices made of files (the
// clocked test device for the time rules), the recording invokables and their refusals,
// playback's refusals and failures, and the five interface sounds.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alsa_home.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "backend/sounds/ui_sounds.hpp"
#include "backend/voice_notes/voice.hpp"
#include "backend/voice_notes/voice_notes.hpp"
#include "backend_test_support.hpp"
#include "quorvel/audio/play.hpp"
#include "quorvel/audio/wav.hpp"

namespace quorvel::app {
namespace {

using test::AlsaHome;
using test::pump_until;
using test::seed_id;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

// The server these tests' backends ask (presence when a direct chat is selected, the voice
// note's download) is a closed local port: every request fails at once. Set before the first
// backend and never changed, since a worker of one case may still read it while the next
// case runs.
class ClosedServerAddress : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(setenv("QUORVEL_SERVER_URL", "https://127.0.0.1:9", 1), 0); }
};
[[maybe_unused]] auto* const kServerAddress =
    ::testing::AddGlobalTestEnvironment(new ClosedServerAddress);

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
std::int16_t sample_at(const std::vector<std::uint8_t>& wav, std::size_t i) {
    return static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i));
}

std::shared_ptr<std::atomic<bool>> keep_going() { return make_shared_flag(true); }

// A capture device of `frames` stereo float frames at 48 kHz, paced or not; the first
// frames are the conversion cases, the rest a quiet ramp.
void stereo_device(AlsaHome& home, std::size_t frames, bool paced) {
    std::vector<float> in;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float head[] = {0.5f, 0.7f, 1.5f, 1.5f, -1.5f, -1.5f, nan, 0.25f};
    in.assign(std::begin(head), std::end(head));
    while (in.size() < frames * 2) in.push_back(static_cast<float>(in.size() % 100) / 1000.0f);
    test::write_floats(home.path("in.raw"), in);
    home.use_clock(std::string("rate 48000 channels 2 format \"FLOAT_LE\" paced ") +
                   (paced ? "true" : "false") + " infile \"" + home.path("in.raw").string() + "\"");
}

TEST(RecordVoiceNote, StereoFramesBecomeOneMonoWavAtTheDeviceRate) {
    AlsaHome home;
    stereo_device(home, 48000, true);
    auto recorded = record_voice_note(keep_going());
    ASSERT_TRUE(std::holds_alternative<RecordedVoiceNote>(recorded))
        << std::get<std::string>(recorded);
    const auto& note = std::get<RecordedVoiceNote>(recorded);
    EXPECT_EQ(note.duration_ms, 1000u);
    const auto& wav = note.wav;
    ASSERT_EQ(wav.size(), 44u + 2u * 48000u);
    EXPECT_EQ(u32_at(wav, 4), 36u + 96000u);
    EXPECT_EQ(u16_at(wav, 22), 1u);      // one channel
    EXPECT_EQ(u32_at(wav, 24), 48000u);  // the device's rate
    EXPECT_EQ(u32_at(wav, 28), 96000u);  // bytes per second
    EXPECT_EQ(u32_at(wav, 40), 96000u);
    EXPECT_EQ(sample_at(wav, 0), 19660);   // (0.5, 0.7)
    EXPECT_EQ(sample_at(wav, 1), 32767);   // (1.5, 1.5)
    EXPECT_EQ(sample_at(wav, 2), -32767);  // (-1.5, -1.5)
    EXPECT_EQ(sample_at(wav, 3), 0);       // NaN in the frame
}

TEST(RecordVoiceNote, ShortAndUnpacedRecordingsAreRefused) {
    struct Case {
        const char* name;
        std::size_t frames;
        bool paced;
    };
    // 999 ms of samples is too short however long it took; 2 s of samples that arrived
    // faster than 900 ms is too short as well.
    for (const Case c : {Case{"999 ms", 47952, true}, Case{"2 s in no time", 96000, false}}) {
        AlsaHome home;
        stereo_device(home, c.frames, c.paced);
        auto recorded = record_voice_note(keep_going());
        ASSERT_TRUE(std::holds_alternative<std::string>(recorded)) << c.name;
        EXPECT_EQ(std::get<std::string>(recorded), "Голосовое слишком короткое") << c.name;
    }
}

TEST(RecordVoiceNote, DeviceFailuresHaveTheirTexts) {
    AlsaHome home;  // no device at all
    auto recorded = record_voice_note(keep_going());
    ASSERT_TRUE(std::holds_alternative<std::string>(recorded));
    EXPECT_EQ(std::get<std::string>(recorded), "Микрофон не найден");

    home.use_clock("format \"U8\" paced false");  // a device in no format we read
    recorded = record_voice_note(keep_going());
    ASSERT_TRUE(std::holds_alternative<std::string>(recorded));
    EXPECT_EQ(std::get<std::string>(recorded), "Не удалось получить конфигурацию микрофона");

    home.use_clock("busy true");  // a device that another program holds
    recorded = record_voice_note(keep_going());
    ASSERT_TRUE(std::holds_alternative<std::string>(recorded));
    EXPECT_EQ(std::get<std::string>(recorded), "Не удалось открыть микрофон");
}

// The capture frames the client has read so far, from the clocked device's stamp lines
// ("c FRAME COUNT NS AT_NS").
std::size_t frames_read(const std::filesystem::path& stamps) {
    std::ifstream in(stamps);
    std::string kind;
    std::size_t read = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::size_t frame = 0, count = 0;
        if (fields >> kind >> frame >> count && kind == "c") read = std::max(read, frame + count);
    }
    return read;
}

TEST(RecordVoiceNote, StopFlagEndsTheRecordingOnAnEndlessDevice) {
    AlsaHome home;
    const auto stamps = home.path("stamps.txt");
    home.use_clock("rate 16000 channels 1 paced true stampfile \"" + stamps.string() +
                   "\"");  // an endless sine
    auto keep = keep_going();
    // The stop comes once 1.2 s of sound has been read, however long a busy machine took to
    // open the device; a recording that never got that far is stopped after a minute.
    std::thread stopper([keep, stamps] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (frames_read(stamps) < 16000 * 12 / 10 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        keep->store(false);
    });
    auto recorded = record_voice_note(keep);
    stopper.join();
    ASSERT_TRUE(std::holds_alternative<RecordedVoiceNote>(recorded))
        << std::get<std::string>(recorded);
    const auto& note = std::get<RecordedVoiceNote>(recorded);
    EXPECT_GE(note.duration_ms, 1000u);
    // duration_ms = n * 1000 / 16000, rounded down.
    const std::size_t n = (note.wav.size() - 44) / 2;
    EXPECT_EQ(n * 1000 / 16000, note.duration_ms);
}

TEST(VoiceSentStatus, OneDecimalWithTiesToEven) {
    EXPECT_EQ(voice_sent_status(3456), "E2EE-голосовое отправлено · 3.5 с");
    EXPECT_EQ(voice_sent_status(2999), "E2EE-голосовое отправлено · 3.0 с");
    EXPECT_EQ(voice_sent_status(1250), "E2EE-голосовое отправлено · 1.2 с");
    EXPECT_EQ(voice_sent_status(1000), "E2EE-голосовое отправлено · 1.0 с");
}

// ---- the invokables over a real store ----

const Uuid kUser = seed_id(1, 0xb0);
const Uuid kOwn = seed_id(1);
const Uuid kPeer = seed_id(2);
const Uuid kDirect = seed_id(1, 0xc0);
const Uuid kAlone = seed_id(2, 0xc0);
constexpr std::int64_t kAt = 1'700'000'000'000;

class VoiceBackend : public test::BackendOverStore {
  protected:
    ChatBackend& ready() {
        seed().account(kUser, kOwn, "me");
        seed().direct(kDirect, "Пётр", kOwn, kPeer, kAt);
        seed().group(kAlone, "Только я", {kOwn}, kAt - 1);
        seed().text(kDirect, kPeer, "hello", kAt);
        seed().voice(kDirect, kPeer, 2000, {5, 6, 7}, kAt + 1);
        seed().commit();
        ChatBackend& b = open();
        ChatBackendState& state = backend_state_mut(b);
        state.store_path = database_path();
        state.access_token = "token";
        state.e2ee_store_key = std::array<std::uint8_t, 32>{};
        set_device_id(b, qstring_from_utf8(kOwn.to_string()));
        return b;
    }
    void select(ChatBackend& b, const Uuid& conversation) {
        for (int i = 0; i < b.conversation_count(); ++i) {
            if (b.conversation_id_at(i) == qstring_from_utf8(conversation.to_string())) {
                b.select_conversation(i);
                return;
            }
        }
        FAIL() << "no conversation " << conversation.to_string();
    }
    static QString q(std::string_view text) { return qstring_from_utf8(text); }
};

TEST_F(VoiceBackend, StartRefusesWithoutAChatKeyOrRecipients) {
    AlsaHome home;
    ChatBackend& b = ready();
    backend_state_mut(b).selected_conversation.reset();
    b.start_voice_recording();
    EXPECT_EQ(b.status(), q("Сначала создайте или выберите чат"));

    select(b, kAlone);  // a group whose only stored member is this device
    b.start_voice_recording();
    EXPECT_EQ(b.status(), q("Для этого чата не сохранены участники"));

    select(b, kDirect);
    backend_state_mut(b).e2ee_store_key.reset();
    b.start_voice_recording();
    EXPECT_EQ(b.status(), q("Хранилище E2EE недоступно"));

    backend_state_mut(b).e2ee_store_key = std::array<std::uint8_t, 32>{};
    backend_state_mut(b).access_token.reset();
    set_status(b, q("before"));
    test::ChangeCounter changes(b);
    b.start_voice_recording();
    EXPECT_EQ(changes.total(), 0);
    EXPECT_FALSE(backend_state(b).recording_flags);
}

TEST_F(VoiceBackend, NoMicrophoneEndsTheRecordingWithItsText) {
    AlsaHome home;
    ChatBackend& b = ready();
    select(b, kDirect);
    b.start_voice_recording();
    EXPECT_TRUE(b.recording());
    EXPECT_EQ(b.status(), q("Запись голосового · отпустите для отправки"));
    ASSERT_TRUE(pump_until([&] { return !b.recording(); }));
    EXPECT_EQ(b.status(), q("Микрофон не найден"));
    EXPECT_FALSE(backend_state(b).recording_flags);
}

TEST_F(VoiceBackend, SecondStartChangesNothingAndACancelAfterTheReleaseNeither) {
    AlsaHome home;
    home.use_clock("rate 48000 channels 1 paced true");
    ChatBackend& b = ready();
    select(b, kDirect);
    b.start_voice_recording();
    ASSERT_TRUE(b.recording());
    {
        test::ChangeCounter changes(b);
        b.start_voice_recording();
        b.toggle_voice_recording();  // while recording: finishes
        EXPECT_EQ(changes.total(), 1);
        EXPECT_EQ(b.status(), q("Шифруем и отправляем голосовое…"));
    }
    {
        // Released, the note is on its way: a cancel now changes nothing and says nothing.
        test::ChangeCounter changes(b);
        b.cancel_voice_recording();
        EXPECT_EQ(changes.total(), 0);
    }
    ASSERT_TRUE(pump_until([&] { return !b.recording(); }));
    // Too short to be sent, so nothing was.
    EXPECT_EQ(b.status(), q("Голосовое слишком короткое"));
    // Idle again: finishing and cancelling do nothing now.
    b.finish_voice_recording();
    b.cancel_voice_recording();
    EXPECT_FALSE(b.recording());
}

TEST_F(VoiceBackend, CancelledRecordingLongEnoughIsDiscarded) {
    AlsaHome home;
    home.use_clock("rate 16000 channels 1 paced true");
    ChatBackend& b = ready();
    select(b, kDirect);
    b.start_voice_recording();
    test::pump_for(std::chrono::milliseconds(1300));
    b.cancel_voice_recording();
    EXPECT_EQ(b.status(), q("Запись отменена"));
    ASSERT_TRUE(pump_until([&] { return !b.recording(); }));
    EXPECT_EQ(b.status(), q("Запись отменена"));
}

TEST_F(VoiceBackend, PlayVoiceIgnoresOtherRowsAndASecondPlay) {
    AlsaHome home;
    ChatBackend& b = ready();
    select(b, kDirect);
    ASSERT_EQ(b.message_count(), 2);
    ASSERT_FALSE(b.message_is_voice(0));
    set_status(b, q("before"));
    for (int index : {0, 2, 99}) {
        test::ChangeCounter changes(b);
        b.play_voice(index);
        EXPECT_EQ(changes.total(), 0) << index;
    }
    set_playing_voice(b, true);
    test::ChangeCounter changes(b);
    b.play_voice(1);
    EXPECT_EQ(changes.total(), 0);
    set_playing_voice(b, false);
}

TEST_F(VoiceBackend, PlayVoiceReportsADownloadThatFails) {
    AlsaHome home;
    ChatBackend& b = ready();
    select(b, kDirect);
    b.play_voice(1);
    EXPECT_TRUE(b.playing_voice());
    EXPECT_EQ(b.status(), q("Загружаем и расшифровываем голосовое…"));
    ASSERT_TRUE(pump_until([&] { return !b.playing_voice(); }));
    EXPECT_TRUE(b.status().startsWith(q("Не удалось расшифровать голосовое: ")))
        << b.status().toStdString();
}

// ---- interface sounds ----

TEST(UiSounds, FiveQuietMonoFilesOfTheirSizes) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t samples;
        double first_hz;  // the tone at the start
        double first_s;   // how long it lasts
    };
    const Case cases[] = {
        {"error", 28302, 14112, 310, 0.1},       {"call_end", 33152, 16537, 520, 0.12},
        {"call_ring", 174714, 87318, 0, 0},      {"message_in", 17718, 8820, 660, 0.06},
        {"message_out", 15512, 7717, 520, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sound = embedded_sound(c.name);
        ASSERT_TRUE(sound);
        const std::vector<std::uint8_t> bytes(sound->begin(), sound->end());
        ASSERT_EQ(bytes.size(), c.bytes);
        EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "LIST");
        EXPECT_EQ(u32_at(bytes, 40), 26u);
        EXPECT_EQ(std::string(bytes.begin() + 44, bytes.begin() + 48), "INFO");
        EXPECT_EQ(u32_at(bytes, 16), 16u);
        EXPECT_EQ(u32_at(bytes, 28), 88200u);
        auto wav = audio::read_wav(bytes);
        ASSERT_TRUE(wav) << wav.error().full();
        EXPECT_EQ(wav->sample_rate, 44100u);
        EXPECT_EQ(wav->channels, 1u);
        ASSERT_EQ(wav->samples.size(), c.samples);
        float peak = 0;
        for (float s : wav->samples) peak = std::max(peak, std::abs(s));
        const int peak_i16 = static_cast<int>(std::lround(peak * 32768.0f));
        EXPECT_GE(peak_i16, 530);
        EXPECT_LE(peak_i16, 1017);
        if (c.first_hz > 0) {
            // Sign changes in the first tone, two per cycle.
            int changes = 0;
            const auto end = static_cast<std::size_t>(c.first_s * 44100);
            for (std::size_t i = 1; i < end; ++i) {
                if ((wav->samples[i - 1] < 0) != (wav->samples[i] < 0)) ++changes;
            }
            const double hz = changes / 2.0 / c.first_s;
            EXPECT_NEAR(hz, c.first_hz, c.first_hz * 0.08);
        }
    }
    EXPECT_FALSE(embedded_sound("ring"));
    EXPECT_FALSE(embedded_sound("Error"));
}

TEST(UiSounds, PlayAtFullVolumeAndUnknownNamesPlayNothing) {
    AlsaHome home;
    test::write_floats(home.path("in.raw"), {});
    home.use_files(home.path("in.raw"), home.path("out.raw"));
    play_embedded_sound("ring");
    play_embedded_sound("message_out");
    ASSERT_TRUE(pump_until([&] {
        return std::filesystem::exists(home.path("out.raw")) &&
               std::filesystem::file_size(home.path("out.raw")) == 7717 * sizeof(float);
    }));
    const auto played = test::read_floats(home.path("out.raw"));
    auto wav = audio::read_wav(*embedded_sound("message_out"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(played, wav->samples);
}

}  // namespace
}  // namespace quorvel::app
