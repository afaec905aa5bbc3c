// Call audio against sound devices made of files (tests/audio/alsa_home.hpp): alsa-lib's
// file plugin and the clocked test plugin, with a private HOME per test.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_home.hpp"
#include "call/call_audio.hpp"
#include "quorvel/audio/device.hpp"

namespace quorvel::call {
namespace {

using namespace std::chrono_literals;
using test::AlsaHome;
using test::read_floats;
using test::write_floats;

std::vector<float> sine(double amplitude, double freq, std::uint32_t rate, std::size_t frames,
                        std::uint32_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] =
                static_cast<float>(amplitude * std::sin(2 * M_PI * freq * double(i) / rate));
    return out;
}

double mean_abs(std::span<const float> v) {
    double s = 0;
    for (float x : v) s += std::fabs(x);
    return v.empty() ? 0 : s / double(v.size());
}

TEST(CaptureRules, FrameValues) {
    struct Case {
        std::vector<float> frame;
        bool muted;
        std::int16_t want;
    } cases[] = {
        {{1.5f}, false, 32767},                               // clamped to 1
        {{-1.0f}, false, -32767},                             // not -32768
        {{-3.0f}, false, -32767},    {{0.5f}, false, 16383},  // 16383.5 truncated toward zero
        {{-0.5f}, false, -16383},    {{0.25f, 0.75f}, false, 16383},  // the mean of the channels
        {{1.0f, -1.0f}, false, 0},   {{0.9f}, true, 0},               // muted
        {{std::nanf("")}, false, 0}, {{}, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_frame_value(c.frame, c.muted), c.want);
}

TEST(CaptureRules, BlocksOfTwentyMillisecondsByNearestLowerIndex) {
    struct Case {
        std::uint32_t rate;
        std::size_t n;
    } cases[] = {{48000, 960}, {44100, 882}, {16000, 320}, {8000, 160}, {4000, 160}, {1, 160}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CaptureBlocker b(c.rate);
        EXPECT_EQ(b.block_length(), c.n);
        std::optional<std::array<float, kFrameSamples>> out;
        for (std::size_t k = 0; k < c.n; ++k) {
            EXPECT_FALSE(out.has_value());
            out = b.push(static_cast<std::int16_t>(k));
        }
        ASSERT_TRUE(out.has_value());
        for (std::size_t i = 0; i < kFrameSamples; ++i)
            ASSERT_EQ((*out)[i], static_cast<float>(i * c.n / kFrameSamples) / 32767.0f) << i;
        // The next block starts empty.
        EXPECT_FALSE(b.push(1).has_value());
    }
    // At 8000 Hz every input value is repeated six times.
    CaptureBlocker b(8000);
    std::optional<std::array<float, kFrameSamples>> out;
    for (int k = 0; k < 160; ++k) out = b.push(static_cast<std::int16_t>(k * 100));
    ASSERT_TRUE(out);
    for (std::size_t i = 0; i < kFrameSamples; ++i)
        EXPECT_EQ((*out)[i], static_cast<float>((i / 6) * 100) / 32767.0f);
}

TEST(PlaybackRules, SpeakingAboveTheThreshold) {
    EXPECT_FALSE(is_speaking(std::vector<float>(960, 0.013f)));
    EXPECT_TRUE(is_speaking(std::vector<float>(960, 0.0131f)));
    EXPECT_TRUE(is_speaking(std::vector<float>(960, -0.0131f)));
    EXPECT_FALSE(is_speaking({}));
}

TEST(PayloadQueue, DropsWhenFullAndDrainsAfterClose) {
    PayloadQueue q;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q.try_push({std::uint8_t(i)}), PayloadQueue::Offer::taken);
    EXPECT_EQ(q.try_push({9}), PayloadQueue::Offer::full);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(q.pop_for(10ms, out), PayloadQueue::Wait::item);
    EXPECT_EQ(out, std::vector<std::uint8_t>{0});
    q.close();
    EXPECT_EQ(q.try_push({9}), PayloadQueue::Offer::closed);
    for (std::uint8_t i = 1; i < 4; ++i) {
        EXPECT_EQ(q.pop_for(10ms, out), PayloadQueue::Wait::item);
        EXPECT_EQ(out, std::vector<std::uint8_t>{i});
    }
    EXPECT_EQ(q.pop_for(10ms, out), PayloadQueue::Wait::closed);
    PayloadQueue empty;
    EXPECT_EQ(empty.pop_for(1ms, out), PayloadQueue::Wait::timeout);
}

TEST(CallAudio, MissingDevicesEndWithTheirTextsAndCloseTheQueues) {
    AlsaHome home;  // no .asoundrc and no card: there is no "default"
    std::atomic<bool> running{true}, muted{false}, speaking{false};
    boost::asio::io_context io;
    MicPacketChannel packets(io, kMicQueueCapacity);
    auto st = capture_call_microphone(running, muted, packets);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Микрофон не найден");
    boost::system::error_code end;
    EXPECT_TRUE(packets.try_receive([&](boost::system::error_code ec, auto) { end = ec; }));
    EXPECT_EQ(end, boost::asio::error::eof);

    PayloadQueue payloads;
    auto played = play_call_audio(running, speaking, payloads);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().message(), "Устройство воспроизведения недоступно");
    EXPECT_EQ(payloads.try_push({1}), PayloadQueue::Offer::closed);

    testing::internal::CaptureStderr();
    report_audio_stop(kCaptureStoppedPrefix, st);
    report_audio_stop(kPlaybackStoppedPrefix, Status{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WebRTC capture stopped: Микрофон не найден\n");
}

// One second of a stereo 44.1 kHz sine from a file, captured as fast as it is read.
TEST(CallAudio, CaptureEncodesEveryTwentyMillisecondsOfInput) {
    for (bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "muted" : "live");
        AlsaHome home;
        write_floats(home.path("in.raw"), sine(0.5, 440, 44100, 44100, 2));
        home.use_clock("rate 44100 channels 2 format \"FLOAT_LE\" infile \"" +
                       home.path("in.raw").string() + "\" paced false");
        std::atomic<bool> running{true}, muted{mute};
        boost::asio::io_context io;
        MicPacketChannel packets(io, 100);  // room for all, to count them
        auto st = capture_call_microphone(running, muted, packets);
        EXPECT_TRUE(st.ok()) << st.error().full();  // the end of the input is no error

        // Every packet, then the end mark.
        std::vector<std::vector<std::uint8_t>> got;
        bool ended = false;
        while (!ended) {
            bool any =
                packets.try_receive([&](boost::system::error_code ec, std::vector<std::uint8_t> v) {
                    if (ec) {
                        ended = true;
                    } else {
                        got.push_back(std::move(v));
                    }
                });
            if (!any) break;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.size(), 50u);  // 44100 / 882
        auto dec = VoiceDecoder::create();
        ASSERT_TRUE(dec.ok());
        double level = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_LE(got[i].size(), kMaxOpusPacket);
            auto pcm = dec->decode(got[i]);
            ASSERT_TRUE(pcm.ok());
            if (i >= 25) level += mean_abs(*pcm) / double(got.size() - 25);
        }
        if (mute) {
            EXPECT_LT(level, 0.013);
        } else {
            EXPECT_NEAR(level, 0.318, 0.05);
        }
    }
}

TEST(CallAudio, CaptureStopsWhenTheSenderHasGone) {
    AlsaHome home;
    home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" paced false");  // endless sine
    std::atomic<bool> running{true}, muted{false};
    boost::asio::io_context io;
    MicPacketChannel packets(io, kMicQueueCapacity);
    packets.close();
    EXPECT_TRUE(capture_call_microphone(running, muted, packets).ok());
}

std::vector<float> constant(float v, std::size_t n) { return std::vector<float>(n, v); }

// Counts the runs of each constant value in what the device was given.
std::map<float, std::size_t> histogram(const std::vector<float>& v) {
    std::map<float, std::size_t> h;
    for (float x : v) ++h[x];
    return h;
}

void wait_until_idle(const CallPlayer& p) {
    while (p.held() != 0) std::this_thread::sleep_for(10ms);
}

TEST(CallPlayer, DiscardsABacklogOfFourButQueuesBehindThree) {
    constexpr std::size_t kLen = 48000 * 3 / 10;  // 300 ms per buffer
    {
        AlsaHome home;
        home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                       home.path("out.raw").string() + "\" paced true");
        auto out = audio::Playback::open_default(48000, 1);
        ASSERT_TRUE(out.ok()) << out.error().full();
        {
            CallPlayer player(*out);
            for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) player.offer(constant(v, kLen));
            EXPECT_EQ(player.held(), 4u);  // one playing, three waiting
            player.offer(constant(0.9f, kLen));
            EXPECT_EQ(player.held(), 1u);
            wait_until_idle(player);
            EXPECT_FALSE(player.failure());
        }
        const auto h = histogram(read_floats(home.path("out.raw")));
        EXPECT_EQ(h.count(0.2f) + h.count(0.3f) + h.count(0.4f), 0u);
        EXPECT_LT(h.count(0.1f) ? h.at(0.1f) : 0, kLen);  // cut short
        ASSERT_TRUE(h.count(0.9f));
        EXPECT_EQ(h.at(0.9f), kLen);
    }
    {
        AlsaHome home;
        home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                       home.path("out.raw").string() + "\" paced true");
        auto out = audio::Playback::open_default(48000, 1);
        ASSERT_TRUE(out.ok());
        {
            CallPlayer player(*out);
            for (float v : {0.1f, 0.2f, 0.3f}) player.offer(constant(v, kLen / 3));
            player.offer(constant(0.4f, kLen / 3));
            wait_until_idle(player);
        }
        const auto played = read_floats(home.path("out.raw"));
        const auto h = histogram(played);
        for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) {
            ASSERT_TRUE(h.count(v)) << v;
            EXPECT_EQ(h.at(v), kLen / 3) << v;
        }
        // In the order they came.
        std::vector<float> order;
        for (float x : played)
            if (x != 0 && (order.empty() || order.back() != x)) order.push_back(x);
        EXPECT_EQ(order, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    }
}

// What the clocked device says of each playback transfer (one per 20 ms buffer here), in
// transfer order: when it was written and when its first frame sounds, on the monotonic
// clock (the one steady_clock reads).
struct Transfer {
    std::int64_t written_ns;
    std::int64_t played_ns;
    double wait_ms() const { return double(played_ns - written_ns) / 1e6; }
};

std::vector<Transfer> playback_transfers(const std::filesystem::path& stamps) {
    std::vector<Transfer> out;
    std::ifstream in(stamps);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string direction, frame;
        long long count = 0, played = 0, written = 0;
        if (!(fields >> direction >> frame) || direction != "p" || frame == "open") continue;
        if (fields >> count >> played >> written) out.push_back({written, played});
    }
    return out;
}

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PlayerOnTheClock : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                        home_.path("out.raw").string() + "\" stampfile \"" +
                        home_.path("stamps.txt").string() + "\" paced true");
        auto out = audio::Playback::open_default(48000, 1);
        ASSERT_TRUE(out.ok()) << out.error().full();
        out_.emplace(std::move(*out));
    }
    std::vector<Transfer> transfers() { return playback_transfers(home_.path("stamps.txt")); }
    // Polls until the device has taken `n` buffers; the bound only guards against a hang.
    bool written(std::size_t n) {
        for (int i = 0; i < 2000 && transfers().size() < n; ++i) std::this_thread::sleep_for(1ms);
        return transfers().size() >= n;
    }

    AlsaHome home_;
    std::optional<audio::Playback> out_;
};

// Buffers already handed to the device still wait to be heard: four of them there count as
// four held, so a fifth finds the backlog too long, drops it and sounds at once instead of
// after them.
TEST_F(PlayerOnTheClock, BuffersWaitingInTheDeviceCountAsHeld) {
    CallPlayer player(*out_);
    std::size_t first = 0;
    // The case needs more than three buffers' worth still in the device when the fifth
    // comes; a machine too busy to offer it within 20 ms tries again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        first = transfers().size();
        for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) player.offer(constant(v, 960));
        ASSERT_TRUE(written(first + 4));
        const auto now = monotonic_ns();
        if (transfers()[first + 3].played_ns + 20'000'000 - now > 61'000'000) break;
        std::this_thread::sleep_for(200ms);  // the device runs dry; start over
        first = transfers().size();
    }
    player.offer(constant(0.9f, 960));
    ASSERT_TRUE(written(first + 5));
    const auto t = transfers();
    ASSERT_GE(t.size(), first + 5);
    EXPECT_GT(t[first + 3].wait_ms(), 40.0);  // the fourth waited behind the first three
    EXPECT_LT(t[first + 4].wait_ms(), 5.0) << "the fifth waited behind the dropped four";
    EXPECT_FALSE(player.failure());
}

// A stream that keeps one buffer waiting (two came at once, then one every 20 ms, on the
// device's own clock) is allowed that backlog for a while, then plays without it.
TEST_F(PlayerOnTheClock, AStandingBacklogIsDroppedAfterASecond) {
    CallPlayer player(*out_);
    player.offer(constant(0.1f, 960));
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 125; ++i) {  // 2.5 s
        player.offer(constant(0.2f, 960));
        next += 20ms;
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(written(100));
    const auto t = transfers();
    EXPECT_FALSE(player.failure());
    // Early on the second buffer waits behind the first, as the rule allows.
    EXPECT_GT(t[1].wait_ms(), 10.0);
    // The last half second: no longer a buffer waiting ahead of each new one.
    std::vector<double> tail;
    for (auto it = t.end() - 25; it != t.end(); ++it) tail.push_back(it->wait_ms());
    std::nth_element(tail.begin(), tail.begin() + tail.size() / 2, tail.end());
    EXPECT_LT(tail[tail.size() / 2], 5.0);
}

TEST(CallAudio, PlaybackDecodesPlaysAndTellsWhenThePeerSpeaks) {
    AlsaHome home;
    home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                   home.path("out.raw").string() + "\" paced true");
    std::atomic<bool> running{true}, speaking{false};
    PayloadQueue payloads;
    Status result;
    std::thread player([&] { result = play_call_audio(running, speaking, payloads); });

    auto enc = VoiceEncoder::create();
    ASSERT_TRUE(enc.ok());
    const auto tone = sine(0.5, 440, 48000, 960 * 40, 1);
    bool spoke = false;
    for (int f = 0; f < 40; ++f) {
        auto pkt = enc->encode(std::span<const float>(tone).subspan(f * 960, 960));
        ASSERT_TRUE(pkt.ok());
        while (payloads.try_push(*pkt) == PayloadQueue::Offer::full)
            std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(20ms);
        spoke = spoke || speaking.load();
    }
    EXPECT_TRUE(spoke);
    for (int f = 0; f < 15; ++f) {
        auto pkt = enc->encode(std::vector<float>(960, 0.0f));
        ASSERT_TRUE(pkt.ok());
        while (payloads.try_push(*pkt) == PayloadQueue::Offer::full)
            std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(20ms);
    }
    // Once the quiet payloads have been decoded the peer no longer counts as speaking.
    std::vector<std::uint8_t> none;
    while (!payloads.closed() && payloads.pop_for(0ms, none) == PayloadQueue::Wait::item) {
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(speaking.load());
    running = false;
    player.join();
    EXPECT_TRUE(result.ok()) << result.error().full();
    EXPECT_TRUE(payloads.closed());
    const auto played = read_floats(home.path("out.raw"));
    ASSERT_GE(played.size(), 960u * 30);
    EXPECT_NEAR(mean_abs(std::span<const float>(played).subspan(960 * 10, 960 * 20)), 0.318, 0.06);
}

}  // namespace
}  // namespace quorvel::call
