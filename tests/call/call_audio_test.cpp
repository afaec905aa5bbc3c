// Call audio against sound devices made of files (tests/audio/alsa_home.hpp): alsa-lib's
// file plugin and the clocked test plugin, with a private HOME per test.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_home.hpp"
#include "call/call_audio.hpp"
#include "eventually.hpp"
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

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The audio checks poll often: what they wait for can pass within a few buffers.
bool eventually(const std::function<bool()>& condition) {
    return test::eventually(condition, 30s, 2ms);
}

// What the clocked device says of its playback (tests/audio/qtclock_plugin.cpp), on the
// monotonic clock (the one steady_clock reads): each transfer, where its frames stand in the
// output file, when it was written and when its first frame sounded; each underrun; each
// time the player stopped it to throw away what waited (a discard).
struct Transfer {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::int64_t played_ns = 0;
    std::int64_t written_ns = 0;
    double wait_ms() const { return double(played_ns - written_ns) / 1e6; }
};

struct DeviceLog {
    std::vector<Transfer> transfers;
    // Underruns ('u') and discards ('d') in the order they came.
    struct Event {
        char what;
        std::int64_t at_ns;
        std::size_t next;  // the index of the first transfer after it
    };
    std::vector<Event> events;
    std::size_t count(char what) const {
        return std::size_t(std::count_if(events.begin(), events.end(),
                                         [&](const Event& e) { return e.what == what; }));
    }
};

// The log from line `from` of the stamp file on.
DeviceLog read_device_log(const std::filesystem::path& stamps, std::size_t from = 0) {
    DeviceLog log;
    std::ifstream in(stamps);
    std::string line;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
        if (n < from) continue;
        std::istringstream fields(line);
        std::string direction, what;
        if (!(fields >> direction >> what) || direction != "p") continue;
        if (what == "xrun") {
            std::int64_t at = 0;
            if (fields >> at) log.events.push_back({'u', at, log.transfers.size()});
        } else if (what == "drop") {
            std::uint64_t waiting = 0;
            std::int64_t at = 0;
            if (fields >> waiting >> at) log.events.push_back({'d', at, log.transfers.size()});
        } else if (what != "open") {
            Transfer t;
            t.first = std::stoull(what);
            if (fields >> t.count >> t.played_ns >> t.written_ns) log.transfers.push_back(t);
        }
    }
    return log;
}

std::size_t line_count(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Runs the calling thread, and the threads it starts meanwhile, at real-time priority where
// the process may (as root, in CI): the test's thread stands for a network that delivers on
// time, which a busy machine would otherwise wake late. Elsewhere nothing changes, and the
// tests that need a steady stream try again when it was not one.
class OnTime {
  public:
    OnTime() {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        sched_param p{};
        p.sched_priority = 10;
        changed_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }
    ~OnTime() {
        if (changed_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    OnTime(const OnTime&) = delete;
    OnTime& operator=(const OnTime&) = delete;

  private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool changed_ = false;
};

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
    DeviceLog log(std::size_t from = 0) { return read_device_log(home_.path("stamps.txt"), from); }
    std::size_t log_lines() { return line_count(home_.path("stamps.txt")); }
    std::vector<float> output() { return read_floats(home_.path("out.raw")); }

    // When the first frame of `value` the device was given was written and when it sounded.
    struct Heard {
        std::int64_t written_ns;
        std::int64_t played_ns;
        double wait_ms() const { return double(played_ns - written_ns) / 1e6; }
    };
    std::optional<Heard> heard(float value) {
        const auto out = output();
        const auto at = std::find(out.begin(), out.end(), value);
        if (at == out.end()) return std::nullopt;
        const auto frame = static_cast<std::uint64_t>(at - out.begin());
        for (const auto& t : log().transfers)
            if (t.first <= frame && frame < t.first + t.count)
                return Heard{t.written_ns,
                             t.played_ns + std::int64_t(frame - t.first) * 1'000'000'000 / 48000};
        return std::nullopt;
    }

    static constexpr double kCushionMs = double(kPlayerCushion.count());

    AlsaHome home_;
    std::optional<audio::Playback> out_;
};

// Buffers already handed to the device still wait to be heard: four of them there count as
// four held, so a fifth finds the backlog too long, drops it and sounds at once (behind the
// cushion any fresh start gets) instead of after them.
TEST_F(PlayerOnTheClock, BuffersWaitingInTheDeviceCountAsHeld) {
    OnTime on_time;
    // The case needs the four still in the device when the fifth comes: when the first of
    // them had played out by then (a busy machine), it is tried again with new buffers.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the fifth never came in time";
        ASSERT_TRUE(eventually([&] { return out_->queued_frames() == 0; }));
        CallPlayer player(*out_);
        std::array<float, 5> v{};
        for (int i = 0; i < 5; ++i) v[i] = 0.1f + 0.001f * float(attempt * 5 + i);
        for (int i = 0; i < 4; ++i) player.offer(constant(v[i], 960));
        ASSERT_TRUE(eventually([&] { return heard(v[3]).has_value(); }));
        player.offer(constant(v[4], 960));
        const auto offered = monotonic_ns();
        ASSERT_TRUE(eventually([&] { return heard(v[4]).has_value(); }));
        EXPECT_FALSE(player.failure());
        if (heard(v[0])->played_ns + 20'000'000 <= offered) continue;
        EXPECT_GT(heard(v[3])->wait_ms(), 40.0) << "the fourth waited behind the first three";
        EXPECT_LT(heard(v[4])->wait_ms(), kCushionMs + 5.0)
            << "the fifth waited behind the dropped four";
        break;
    }
}

// A stream starts behind the least cushion; each time it runs dry (its buffers came late)
// the next one starts behind a cushion one step longer.
TEST_F(PlayerOnTheClock, TheCushionGrowsWhenTheDeviceRunsDry) {
    const std::size_t least = 48 * std::size_t(kPlayerCushion.count());
    const std::size_t step = 48 * std::size_t(kPlayerCushionStep.count());
    OnTime on_time;
    // The case needs the device to run dry only where the test holds its buffers back: a
    // run with another underrun (a busy machine) is tried again.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never a steady stream";
        ASSERT_TRUE(eventually([&] { return out_->queued_frames() == 0; }));
        const std::size_t from = log_lines();
        const float sound = 0.2f + 0.001f * float(attempt);
        {
            CallPlayer player(*out_);
            auto next = std::chrono::steady_clock::now();
            for (int held_back = 0; held_back < 3; ++held_back) {
                for (int i = 0; i < 5; ++i) {
                    player.offer(constant(sound, 960));
                    next += 20ms;
                    std::this_thread::sleep_until(next);
                }
                next += 60ms;  // the device runs dry meanwhile
                std::this_thread::sleep_until(next);
            }
            player.offer(constant(sound, 960));
            ASSERT_TRUE(eventually([&] { return player.held() == 0; }));
            EXPECT_FALSE(player.failure());
        }
        const auto run = log(from);
        // The last underrun is the end of the stream.
        if (run.count('u') != 4 || run.count('d') != 0) continue;
        ASSERT_FALSE(run.transfers.empty());
        EXPECT_EQ(run.transfers.front().count, least);
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_LT(run.events[k].next, run.transfers.size());
            EXPECT_EQ(run.transfers[run.events[k].next].count, least + (k + 1) * step);
        }
        break;
    }
}

// A stream that keeps one buffer more than it needs waiting (two came at once, then one
// every 20 ms on the device's own clock) loses that delay: in its silences, with nothing
// heard thrown away, when it has some; by a discard after a second when it never falls
// silent.
TEST_F(PlayerOnTheClock, AStandingBacklogGoes) {
    struct Case {
        const char* name;
        bool pauses;  // every other buffer is silence
        int buffers;
    } cases[] = {{"with pauses", true, 60}, {"never silent", false, 80}};
    OnTime on_time;
    int attempt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case needs a steady stream: a run whose buffers came so late that the device
        // ran dry (a busy machine) is tried again.
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        for (;; ++attempt) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never a steady stream";
            ASSERT_TRUE(eventually([&] { return out_->queued_frames() == 0; }));
            const std::size_t from = log_lines();
            const float first = 0.3f + 0.001f * float(attempt);
            const float sound = 0.6f + 0.001f * float(attempt);
            std::size_t sounds = 0;
            const auto started = monotonic_ns();
            std::int64_t ended = 0;
            {
                CallPlayer player(*out_);
                player.offer(constant(first, 960));
                auto next = std::chrono::steady_clock::now();
                for (int i = 0; i < c.buffers; ++i) {
                    const bool quiet = c.pauses && i % 2 == 1;
                    player.offer(constant(quiet ? 0.0f : sound, 960));
                    if (!quiet) ++sounds;
                    next += 20ms;
                    std::this_thread::sleep_until(next);
                }
                ended = monotonic_ns();
                ASSERT_TRUE(eventually([&] { return player.held() == 0; }));
                EXPECT_FALSE(player.failure());
            }
            // The device runs dry once the stream has ended: that is no underrun of the run.
            auto run = log(from);
            std::erase_if(run.events, [&](const auto& e) { return e.at_ns >= ended; });
            if (run.count('u') > 0) continue;
            // At first the second buffer waits behind the first, as the rules allow.
            const auto second = heard(sound);
            ASSERT_TRUE(second.has_value());
            EXPECT_GT(second->wait_ms(), kCushionMs + 10.0);
            // At the end no buffer waits for more than the cushion.
            std::vector<double> tail;
            for (const auto& t : run.transfers)
                if (t.count == 960) tail.push_back(t.wait_ms());
            ASSERT_GE(tail.size(), 15u);
            tail.erase(tail.begin(), tail.end() - 15);
            std::nth_element(tail.begin(), tail.begin() + 7, tail.end());
            EXPECT_LT(tail[7], kCushionMs + 5.0);
            if (c.pauses) {
                EXPECT_EQ(run.count('d'), 0u);
                const auto out = output();
                EXPECT_EQ(std::size_t(std::count(out.begin(), out.end(), sound)), sounds * 960)
                    << "sound was thrown away";
            } else {
                ASSERT_EQ(run.count('d'), 1u);
                EXPECT_GE(run.events.front().at_ns - started,
                          std::chrono::nanoseconds(kPlayerSettle).count())
                    << "the backlog was not allowed for a while";
            }
            break;
        }
    }
}

// The player's own cushions of silence taken out of what the device played: runs of a
// millisecond or more of exact zeros, which no decoded tone has.
std::vector<float> without_cushions(const std::vector<float>& played) {
    constexpr std::size_t kRun = 48;
    std::vector<float> out;
    std::size_t zeros = 0;
    for (float x : played) {
        if (x == 0.0f) {
            ++zeros;
            continue;
        }
        if (zeros > 0 && zeros < kRun) out.insert(out.end(), zeros, 0.0f);
        zeros = 0;
        out.push_back(x);
    }
    if (zeros > 0 && zeros < kRun) out.insert(out.end(), zeros, 0.0f);
    return out;
}

TEST(CallAudio, PlaybackDecodesPlaysAndTellsWhenThePeerSpeaks) {
    AlsaHome home;
    home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                   home.path("out.raw").string() + "\" paced true");
    // The feed stands for a network that delivers on time (and the player's threads start
    // beside it).
    OnTime on_time;
    std::atomic<bool> running{true}, speaking{false};
    PayloadQueue payloads;
    Status result;
    std::thread player([&] { result = play_call_audio(running, speaking, payloads); });

    auto enc = VoiceEncoder::create();
    ASSERT_TRUE(enc.ok());
    const auto tone = sine(0.5, 440, 48000, 960 * 40, 1);
    bool spoke = false;
    // One payload every 20 ms on the clock, as a network delivers them. What is checked is
    // that the player decodes and plays them, not its rule for a backlog: a player that a
    // busy machine holds up (a slow device open, a write that stalls) would find the payloads
    // that came meanwhile too many, throw them away, and less of the tone would play. So each
    // tone payload goes only once the device has been given every one before it but the last
    // (the decoded tone has no run of exact zeros, the player's cushions have), and a feed held
    // up so takes up its 20 ms steps from then on instead of catching up in a burst.
    const auto given = [&] { return without_cushions(read_floats(home.path("out.raw"))).size(); };
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < 40; ++f) {
        auto pkt = enc->encode(std::span<const float>(tone).subspan(f * 960, 960));
        ASSERT_TRUE(pkt.ok());
        const std::size_t before = f > 0 ? std::size_t(f - 1) * 960 : 0;
        ASSERT_TRUE(eventually([&] { return given() >= before; }))
            << "the tone before payload " << f - 1 << " never reached the device";
        next = std::max(next, std::chrono::steady_clock::now());
        while (payloads.try_push(*pkt) == PayloadQueue::Offer::full)
            std::this_thread::sleep_for(2ms);
        next += 20ms;
        std::this_thread::sleep_until(next);
        spoke = spoke || speaking.load();
    }
    EXPECT_TRUE(spoke);
    for (int f = 0; f < 15; ++f) {
        auto pkt = enc->encode(std::vector<float>(960, 0.0f));
        ASSERT_TRUE(pkt.ok());
        while (payloads.try_push(*pkt) == PayloadQueue::Offer::full)
            std::this_thread::sleep_for(2ms);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    // Once the quiet payloads have been decoded the peer no longer counts as speaking.
    std::vector<std::uint8_t> none;
    while (!payloads.closed() && payloads.pop_for(0ms, none) == PayloadQueue::Wait::item) {
    }
    // Only quiet payloads were left to decode: the flag falls and stays down.
    EXPECT_TRUE(eventually([&] { return !speaking.load(); }));
    running = false;
    player.join();
    EXPECT_TRUE(result.ok()) << result.error().full();
    EXPECT_TRUE(payloads.closed());
    // A device that ran dry on a busy machine restarted behind a cushion of silence: the
    // level is that of the decoded tone, wherever the cushions fell.
    const auto played = without_cushions(read_floats(home.path("out.raw")));
    ASSERT_GE(played.size(), 960u * 30);
    EXPECT_NEAR(mean_abs(std::span<const float>(played).subspan(960 * 10, 960 * 20)), 0.318, 0.06);
}

}  // namespace
}  // namespace quorvel::call
