// The audio layer: sample conversion, the WAV writer and reader, capture and playback on
// devices made of files, and whole-file playback with its gain.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "alsa_home.hpp"
#include "quorvel/audio/device.hpp"
#include "quorvel/audio/play.hpp"
#include "quorvel/audio/wav.hpp"

namespace quorvel::audio {
namespace {

using test::AlsaHome;

// Reads little-endian, low byte first. Nothing checks the bounds, so `at + 1` must lie inside the
// buffer; tests assert the size before calling it.
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// The low half comes first: 80 BB 00 00 reads as 0xBB80, 48000. The high half is widened to 32
// unsigned bits before the shift, because a promoted signed int could overflow there.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) |
           (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

TEST(MonoSample, FramesBecomeTruncatedMeans) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> frame;
        std::int16_t want;
    };
    const Case cases[] = {
        {{0.5f, 0.7f}, 19660},
        {{1.5f}, 32767},
        {{-1.5f}, -32767},
        {{nan}, 0},
        {{1.0f, nan}, 0},
        {{-0.00001f}, 0},
        {{1.0f, 1.0f}, 32767},
        {{-1.0f}, -32767},
        {{0.25f, -0.25f}, 0},
        {{0.1f}, 3276},
        {{std::numeric_limits<float>::infinity()}, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mono_sample_from_frame(c.frame), c.want) << c.frame[0];
    }
}

TEST(WavWriter, HeaderIsTheCanonical44Bytes) {
    const std::vector<std::int16_t> samples{19660, -32767, 0};
    const auto wav = write_wav_mono16(samples, 48000);
    // This has to stop the test on a mismatch, since the reads below index the buffer unchecked.
    // Three samples of two bytes make the 6.
    ASSERT_EQ(wav.size(), 44u + 6u);
    EXPECT_EQ(tag_at(wav, 0), "RIFF");
    // The RIFF size leaves out its own tag and size field: 50 bytes in total minus 8 is 42.
    EXPECT_EQ(u32_at(wav, 4), 36u + 6u);
    EXPECT_EQ(tag_at(wav, 8), "WAVE");
    EXPECT_EQ(tag_at(wav, 12), "fmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 48000u);
    // Byte rate is rate times block align: 48000 * 2.
    EXPECT_EQ(u32_at(wav, 28), 96000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(tag_at(wav, 36), "data");
    EXPECT_EQ(u32_at(wav, 40), 6u);
    // The cast back to signed matters for negative samples: -32767 is stored as 0x8001, which
    // u16_at returns as 32769.
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44)), 19660);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 46)), -32767);

    auto back = read_wav(wav);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->sample_rate, 48000u);
    EXPECT_EQ(back->channels, 1u);
    ASSERT_EQ(back->samples.size(), 3u);
    // Reading divides by 32768 although mono_sample_from_frame scales by 32767, so a sample of
    // 32767 reads back slightly below 1.0.
    EXPECT_FLOAT_EQ(back->samples[0], 19660.0f / 32768.0f);
}

// A WAV file built piece by piece, so each malformed case changes one thing.
struct WavParts {
    // The defaults describe a valid file, 16-bit PCM mono at 8000 Hz holding two samples, 1 and 2.
    // A case that changes one field is therefore refused for that field.
    std::uint16_t tag = 1, channels = 1, block_align = 2, bits = 16;
    std::uint32_t rate = 8000, fmt_size = 16;
    std::vector<std::uint8_t> before_fmt, between, data{1, 0, 2, 0};
    bool fmt_first = true, with_fmt = true, with_data = true;
    // The deltas are added to the correct sizes, so a header can lie while the bytes stay the
    // same. They are 64-bit so that the sum is formed before it is cut to the 32-bit field.
    std::int64_t riff_size_delta = 0;
    std::int64_t data_size_delta = 0;

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        auto u16 = [&](std::uint16_t v) {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        };
        auto u32 = [&](std::uint32_t v) {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        };
        auto tag4 = [&](const char* t) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
        };
        auto append = [&](const std::vector<std::uint8_t>& more) {
            for (std::uint8_t b : more) out.push_back(b);
        };
        tag4("RIFF");
        // Holds the place of the RIFF size, which is known only once the chunks are in and is
        // patched at offset 4 at the end.
        u32(0);
        tag4("WAVE");
        append(before_fmt);
        auto fmt = [&] {
            tag4("fmt ");
            u32(fmt_size);
            u16(tag);
            u16(channels);
            u32(rate);
            // Derived from the current fields, so changing block_align keeps the byte rate
            // consistent with it and leaves the block align itself as the thing to refuse.
            u32(rate * block_align);
            u16(block_align);
            u16(bits);
            // Sizes above 16 are filled with zeros. Below 16 the loop does nothing and all sixteen
            // bytes are still written, so with fmt_size 14 the declared chunk ends just before the
            // bits field.
            for (std::uint32_t i = 16; i < fmt_size; ++i) out.push_back(0);
        };
        auto data_chunk = [&] {
            tag4("data");
            u32(static_cast<std::uint32_t>(static_cast<std::int64_t>(data.size()) +
                                           data_size_delta));
            // No pad byte follows an odd length; the three-byte case ends the file right after its
            // data.
            append(data);
        };
        // `between` sits after fmt and before data in the normal order. With fmt_first false the
        // order is `between`, data, fmt.
        if (fmt_first && with_fmt) fmt();
        append(between);
        if (with_data) data_chunk();
        if (!fmt_first && with_fmt) fmt();
        const auto riff =
            static_cast<std::uint32_t>(static_cast<std::int64_t>(out.size()) - 8 + riff_size_delta);
        // Copies the host's byte order, which matches the file format on a little-endian machine.
        std::memcpy(out.data() + 4, &riff, 4);
        return out;
    }
};

std::vector<std::uint8_t> list_info_chunk() {
    // "LIST" of 26 bytes: "INFO" then an "ISFT" entry naming the encoder.
    std::vector<std::uint8_t> c{'L', 'I', 'S', 'T', 26,  0,   0,  0, 'I', 'N',
                                'F', 'O', 'I', 'S', 'F', 'T', 14, 0, 0,   0};
    // Thirteen characters and the terminating zero make the 14 bytes the ISFT entry declares; 4 +
    // 4 + 4 + 14 gives the 26 of the LIST chunk.
    const char name[] = "Lavf59.27.100";
    c.insert(c.end(), name, name + 14);
    return c;
}

// Chunks the reader has no use for must be stepped over, including the pad byte after an odd size.
// Skipping only the 3 declared bytes of JUNK would look for the next tag one byte early and miss
// fmt.
TEST(WavReader, AcceptsChunksAroundFmtAndData) {
    WavParts parts;
    parts.between = list_info_chunk();
    parts.before_fmt = {'J', 'U', 'N', 'K', 3, 0, 0, 0, 9, 9, 9, 0};  // odd size, padded
    auto wav = read_wav(parts.bytes());
    ASSERT_TRUE(wav) << wav.error().full();
    EXPECT_EQ(wav->sample_rate, 8000u);
    ASSERT_EQ(wav->samples.size(), 2u);
    EXPECT_FLOAT_EQ(wav->samples[1], 2.0f / 32768.0f);
}

TEST(WavReader, RefusesMalformedInput) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh valid file, so changes do not add up from one case to the
    // next.
    auto with = [&](const char* name, auto change) {
        WavParts p;
        change(p);
        cases.push_back({name, p.bytes()});
    };
    cases.push_back({"empty", {}});
    cases.push_back({"not riff", std::vector<std::uint8_t>(64, 'x')});
    {
        auto b = WavParts{}.bytes();
        // The RIFF header takes 12 bytes and the chunk header 8, so the fmt body spans bytes 20 to
        // 35 and is cut after ten of its sixteen.
        b.resize(30);
        cases.push_back({"cut inside fmt", b});
    }
    with("riff size past the end", [](WavParts& p) { p.riff_size_delta = 1; });
    with("riff size below WAVE", [](WavParts& p) { p.riff_size_delta = -1'000'000; });
    with("data size past the end", [](WavParts& p) {
        p.data_size_delta = 100;
        p.riff_size_delta = 0;
    });
    // The field becomes 4 + 0xfffffff0 = 0xfffffff4. Adding a chunk offset to that in 32 bits
    // would wrap to a small number and look as if it fitted.
    with("data size of 4 GiB", [](WavParts& p) { p.data_size_delta = 0xfffffff0LL; });
    with("no fmt", [](WavParts& p) { p.with_fmt = false; });
    with("data before fmt", [](WavParts& p) { p.fmt_first = false; });
    with("no data", [](WavParts& p) { p.with_data = false; });
    with("short fmt", [](WavParts& p) { p.fmt_size = 14; });
    with("compressed", [](WavParts& p) { p.tag = 0x55; });
    with("zero channels", [](WavParts& p) { p.channels = 0; });
    with("zero rate", [](WavParts& p) { p.rate = 0; });
    with("12 bits", [](WavParts& p) { p.bits = 12; });
    // The four data bytes are exactly one frame of 4, so only comparing with channels * bits / 8 =
    // 2 exposes this one.
    with("wrong block align", [](WavParts& p) { p.block_align = 4; });
    with("float of 16 bits", [](WavParts& p) { p.tag = 3; });
    // Three bytes are one and a half frames at a block align of 2.
    with("half a frame", [](WavParts& p) { p.data = {1, 0, 2}; });
    // The 16-byte fmt chunk has no room for the extension that would name the real sample format.
    with("extensible without its GUID", [](WavParts& p) { p.tag = 0xfffe; });
    with("chunk past the end",
         [](WavParts& p) { p.between = {'L', 'I', 'S', 'T', 0xff, 0xff, 0, 0}; });
    for (const Case& c : cases) {
        auto wav = read_wav(c.bytes);
        EXPECT_FALSE(wav) << c.name;
    }
}

// ---- devices ----

TEST(Devices, NoDefaultDeviceGivesTheirOwnTexts) {
    AlsaHome home;  // empty: no card and no configuration
    auto capture = Capture::open_default();
    ASSERT_TRUE(std::holds_alternative<Capture::OpenError>(capture));
    const auto failure = std::get<Capture::OpenError>(capture).failure;
    EXPECT_EQ(failure, CaptureFailure::no_device);
    EXPECT_EQ(capture_failure_text(failure), "Микрофон не найден");
    EXPECT_EQ(capture_failure_text(CaptureFailure::no_config),
              "Не удалось получить конфигурацию микрофона");
    EXPECT_EQ(capture_failure_text(CaptureFailure::cannot_open), "Не удалось открыть микрофон");

    auto playback = Playback::open_default(44100, 1);
    ASSERT_FALSE(playback);
    EXPECT_EQ(playback.error().message(), "Устройство воспроизведения недоступно");

    const auto wav = write_wav_mono16(std::vector<std::int16_t>(10, 5), 8000);
    EXPECT_EQ(play_audio_bytes(wav, 1.0f), "Устройство воспроизведения недоступно");
    // A missing device is reported before the bytes are looked at.
    EXPECT_EQ(play_audio_bytes(std::vector<std::uint8_t>{1, 2, 3}, 1.0f),
              "Устройство воспроизведения недоступно");
}

// Reads until the stream ends; a device made of files never stalls.
std::vector<float> read_to_end(Capture& capture) {
    std::vector<float> all;
    // Samples are interleaved, so the buffer holds a whole number of frames: 480 for each channel.
    std::vector<float> buffer(480 * capture.channels());
    // The bound turns a stream that never reports its end into a test failure instead of a hang.
    for (int spins = 0; spins < 100000; ++spins) {
        const auto got = capture.read(buffer);
        all.insert(all.end(), buffer.begin(),
                   buffer.begin() + static_cast<std::ptrdiff_t>(got.frames * capture.channels()));
        // Checked after the append, so frames delivered together with the end are kept.
        if (got.ended) return all;
    }
    ADD_FAILURE() << "capture never ended";
    return all;
}

TEST(Devices, CaptureGivesTheFileSamplesExactly) {
    AlsaHome home;
    std::vector<float> in;
    for (int i = 0; i < 4800; ++i) in.push_back(static_cast<float>(i % 200) / 256.0f - 0.3f);
    test::write_floats(home.path("in.raw"), in);
    home.use_files(home.path("in.raw"), home.path("out.raw"));
    auto opened = Capture::open_default();
    ASSERT_TRUE(std::holds_alternative<Capture>(opened));
    Capture& capture = std::get<Capture>(opened);
    EXPECT_EQ(capture.rate(), 48000u);
    EXPECT_EQ(capture.channels(), 1u);
    std::vector<float> got;
    std::vector<float> buffer(512);
    // Stops by sample count rather than at the end of the stream, which must not be reported while
    // input remains.
    while (got.size() < in.size()) {
        const auto r = capture.read(buffer);
        ASSERT_FALSE(r.ended);
        got.insert(got.end(), buffer.begin(),
                   buffer.begin() + static_cast<std::ptrdiff_t>(r.frames));
    }
    // The last read may run past the input: 4800 is not a multiple of 512. What follows the file's
    // samples is dropped before the exact comparison.
    got.resize(in.size());
    EXPECT_EQ(got, in);
}

TEST(Devices, CaptureTakesTheDeviceFormatRateAndChannels) {
    // A stereo 48 kHz device that only speaks S16_LE: its samples arrive as x / 32768.
    AlsaHome home;
    std::vector<std::int16_t> in{16384, -16384, 32767, -32768, 0, 1};
    {
        // The inner scope closes the file before the device is opened, because the plugin measures
        // its length at open.
        std::ofstream out(home.path("in.raw"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(in.data()),
                  static_cast<std::streamsize>(in.size() * 2));
    }
    home.use_clock("rate 48000 channels 2 format \"S16_LE\" paced false infile \"" +
                   home.path("in.raw").string() + "\"");
    auto opened = Capture::open_default();
    ASSERT_TRUE(std::holds_alternative<Capture>(opened));
    Capture& capture = std::get<Capture>(opened);
    EXPECT_EQ(capture.rate(), 48000u);
    EXPECT_EQ(capture.channels(), 2u);
    const auto got = read_to_end(capture);
    ASSERT_EQ(got.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Exact equality is right here: a 16-bit integer fits a float, and dividing by a power of
        // two loses nothing.
        EXPECT_EQ(got[i], static_cast<float>(in[i]) / 32768.0f) << i;
    }
}

TEST(Devices, BusyMicrophoneIsNotAMissingOne) {
    // The device exists but another program holds it.
    AlsaHome home;
    // The plugin answers the open itself with EBUSY, which must map to cannot_open and not to
    // no_device.
    home.use_clock("rate 48000 channels 1 busy true");
    auto opened = Capture::open_default();
    ASSERT_TRUE(std::holds_alternative<Capture::OpenError>(opened));
    const auto failure = std::get<Capture::OpenError>(opened).failure;
    EXPECT_EQ(failure, CaptureFailure::cannot_open);
    EXPECT_EQ(capture_failure_text(failure), "Не удалось открыть микрофон");
}

TEST(Devices, UnconfigurableDeviceIsNotAMissingOne) {
    // The device exists but offers neither sample format the layer speaks.
    AlsaHome home;
    // This open succeeds and the failure comes later, when a sample format is chosen, hence
    // no_config rather than cannot_open.
    home.use_clock("rate 48000 channels 1 format \"U8\" paced false");
    auto opened = Capture::open_default();
    ASSERT_TRUE(std::holds_alternative<Capture::OpenError>(opened));
    EXPECT_EQ(std::get<Capture::OpenError>(opened).failure, CaptureFailure::no_config);
}

TEST(Devices, PlaybackWritesFloatFramesAndDrains) {
    AlsaHome home;
    test::write_floats(home.path("in.raw"), {});
    home.use_files(home.path("in.raw"), home.path("out.raw"));
    auto out = Playback::open_default(16000, 2);
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(out->rate(), 16000u);
    EXPECT_EQ(out->channels(), 2u);
    std::vector<float> frames;
    for (int i = 0; i < 16000; ++i) {
        frames.push_back(static_cast<float>(i) / 16000.0f);
        // The second channel mirrors the first, so swapped channels or a lost sample would show in
        // the comparison.
        frames.push_back(-static_cast<float>(i) / 16000.0f);
    }
    ASSERT_TRUE(out->write_all(frames));
    // The stream is still open when the file is read below, so draining is what guarantees that
    // all frames have reached it.
    ASSERT_TRUE(out->drain());
    EXPECT_EQ(test::read_floats(home.path("out.raw")), frames);
}

// The clocked test device is late-client-proof as a card is, and the layer copes with it: a
// playback stream that has played everything stops with an underrun, and what waits is then
// nothing (never a count from before the underrun); a capture stream left unread longer than
// its buffer lasts stops with an overrun, and the sound of the stall is lost, not handed over
// at once when reading resumes. The stalls are the client's lateness itself.
TEST(Devices, APacedDeviceRunsDryAndOverrunsAsACardDoes) {
    AlsaHome home;
    constexpr int kRate = 48000;
    // Three seconds leave plenty of input after the half-second stall; a file that ran out would
    // end the stream instead of overrunning it.
    std::vector<float> ramp(3 * kRate);  // each sample tells its place: its second
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) / static_cast<float>(kRate);
    test::write_floats(home.path("in.raw"), ramp);
    home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" paced true infile \"" +
                   home.path("in.raw").string() + "\" outfile \"" + home.path("out.raw").string() +
                   "\"");

    auto out = Playback::open_default(kRate, 1);
    ASSERT_TRUE(out) << out.error().full();
    const std::vector<float> sound(480, 0.25f);  // 10 ms
    ASSERT_TRUE(out->write_all(sound));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // it has all played by now
    EXPECT_EQ(out->queued_frames(), 0u);
    // The stream starts again with the next write.
    ASSERT_TRUE(out->write_all(sound));
    ASSERT_TRUE(out->drain());
    // Exactly 960 samples: the restart after the underrun neither loses nor repeats the second
    // write, and adds no silence.
    EXPECT_EQ(test::read_floats(home.path("out.raw")).size(), 2 * sound.size());

    auto opened = Capture::open_default();
    ASSERT_TRUE(std::holds_alternative<Capture>(opened));
    Capture& capture = std::get<Capture>(opened);
    std::vector<float> buffer(480);
    // Returns the oldest sample of the first read that brings frames, which tells its second in
    // the ramp. Empty reads are retried; the 0.0f returned on failure comes after the failure has
    // been recorded.
    const auto read_some = [&] {
        for (int tries = 0; tries < 100; ++tries) {
            const auto got = capture.read(buffer);
            EXPECT_FALSE(got.ended);
            if (got.ended) return 0.0f;
            if (got.frames > 0) return buffer[0];
        }
        ADD_FAILURE() << "nothing to read";
        return 0.0f;
    };
    EXPECT_LT(read_some(), 0.05f);
    // Longer unread than the device's buffer (the layer asks for 200 ms) holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // On restart the plugin skips the input from the first unread frame up to now, so the next
    // sample stands at 0.5 s or later. Sound handed over late would continue right after the first
    // read, at about 0.01.
    EXPECT_GE(read_some(), 0.5f) << "the sound of the stall came late instead of being lost";
}

TEST(PlayAudioBytes, PlaysTheFileAtTheClampedGain) {
    const std::vector<std::int16_t> samples{1000, -1000, 20000, -30000, 0, 16384};
    const auto wav = write_wav_mono16(samples, 44100);
    struct Case {
        float factor;
        float applied;
    };
    // The last two cases lie outside the accepted gain range of 0.5 to 2.0 and must play at its
    // nearest end.
    for (const Case c : {Case{1.0f, 1.0f}, Case{2.0f, 2.0f}, Case{0.75f, 0.75f}, Case{0.1f, 0.5f},
                         Case{5.0f, 2.0f}}) {
        // A new directory for each gain gives each run its own empty out.raw.
        AlsaHome home;
        test::write_floats(home.path("in.raw"), {});
        home.use_files(home.path("in.raw"), home.path("out.raw"));
        EXPECT_EQ(play_audio_bytes(wav, c.factor), std::nullopt);
        const auto played = test::read_floats(home.path("out.raw"));
        ASSERT_EQ(played.size(), samples.size()) << c.factor;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Limiting follows the gain: 20000 / 32768 * 2 is about 1.22 and must play as 1.0,
            // while 1000 at the same gain stays well inside.
            const float want =
                std::clamp(static_cast<float>(samples[i]) / 32768.0f * c.applied, -1.0f, 1.0f);
            EXPECT_EQ(played[i], want) << "factor " << c.factor << " sample " << i;
        }
    }
}

TEST(PlayAudioBytes, BlocksUntilAPacedDeviceHasPlayedEverything) {
    // The clocked device consumes frames only as its clock advances: returning earlier than
    // the sound lasts would mean the tail was cut off by closing the stream.
    AlsaHome home;
    home.use_clock("rate 16000 channels 1 format \"FLOAT_LE\" paced true outfile \"" +
                   home.path("out.raw").string() + "\"");
    std::vector<std::int16_t> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 37 shares no factor with 2000, so the pattern repeats only after 2000 samples and a
        // shifted or dropped block shows up.
        samples[i] = static_cast<std::int16_t>((i * 37) % 2000);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(play_audio_bytes(write_wav_mono16(samples, 16000), 1.0f), std::nullopt);
    // 8000 frames at 16000 Hz last 500 ms; the check allows 50 ms less.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    const auto played = test::read_floats(home.path("out.raw"));
    // Also rules out silence added to fill up the last period.
    ASSERT_EQ(played.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(played[i], static_cast<float>(samples[i]) / 32768.0f) << i;
    }
}

TEST(PlayAudioBytes, UndecodableBytesAreReportedAsSuch) {
    AlsaHome home;
    test::write_floats(home.path("in.raw"), {});
    // The device must open here, since a missing one is reported before the bytes are decoded and
    // would hide the message under test.
    home.use_files(home.path("in.raw"), home.path("out.raw"));
    EXPECT_EQ(play_audio_bytes(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, 1.0f),
              "Не удалось декодировать голосовое");
}

}  // namespace
}  // namespace quorvel::audio
