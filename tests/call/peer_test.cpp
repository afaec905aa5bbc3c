// The peer connection for real, inside the test's own network namespace (see
// in_netns.sh): two of ours linked by handing SDP and candidates across, and ours
// against an independent aiortc peer, both ways round.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_home.hpp"
#include "call/call_audio.hpp"
#include "call/opus_codec.hpp"
#include "call/webrtc_peer.hpp"

extern char** environ;

namespace quorvel::call {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Guards against a hang; never a bound the test asserts.
constexpr auto kGiveUp = 30s;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

double mean_abs(const std::vector<float>& pcm) {
    double sum = 0;
    for (float v : pcm) sum += std::fabs(v);
    return pcm.empty() ? 0.0 : sum / static_cast<double>(pcm.size());
}

// One side of a test call: our peer connection, its sine sender and its receiver.
struct Side {
    std::shared_ptr<PeerConnection> pc;
    std::vector<LocalCandidate> candidates;  // gathered locally, for the other side
    std::vector<PeerState> states;
    std::vector<std::string> track_types;
    int received = 0;
    std::vector<double> levels;
    std::optional<std::string> failure;
    bool sending = true;

    static std::unique_ptr<Side> make(asio::io_context& io, PeerRole role,
                                      std::function<void(const LocalCandidate&)> on_candidate = {},
                                      std::function<void(RemoteTrack)> on_track = {}) {
        auto side = std::make_unique<Side>();
        Side* s = side.get();
        PeerConnection::Callbacks cb;
        cb.local_candidate = [s, on_candidate](LocalCandidate c) {
            s->candidates.push_back(c);
            if (on_candidate) on_candidate(c);
        };
        cb.connection_state = [s](PeerState st) { s->states.push_back(st); };
        cb.track = [s, &io, on_track](RemoteTrack track) {
            s->track_types.push_back(track.mime_type());
            if (on_track) return on_track(track);
            if (!iequals(track.mime_type(), "audio/opus")) return;
            asio::co_spawn(io, s->read(track), asio::detached);
        };
        auto pc = PeerConnection::create(io.get_executor(), {}, role, std::move(cb));
        EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.error().full());
        if (!pc.ok()) return nullptr;
        side->pc = *pc;
        return side;
    }

    asio::awaitable<void> read(RemoteTrack track) {
        auto dec = VoiceDecoder::create();
        if (!dec) co_return;
        for (;;) {
            auto payload = co_await track.read_payload();
            if (!payload) co_return;
            auto pcm = dec->decode(*payload);
            if (!pcm) {
                failure = pcm.error().full();
                co_return;
            }
            ++received;
            levels.push_back(mean_abs(*pcm));
        }
    }

    // A paced 20 ms sine of amplitude 0.5 into the local track.
    asio::awaitable<void> send_sine(double freq) {
        auto enc = VoiceEncoder::create();
        if (!enc) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now();
        std::vector<float> frame(kFrameSamples);
        std::int64_t n = 0;
        LocalAudioTrack track = pc->local_track();
        while (sending) {
            for (auto& v : frame)
                v = static_cast<float>(0.5 * std::sin(2 * M_PI * freq * double(n++) / kOpusRate));
            auto pkt = enc->encode(frame);
            if (!pkt) co_return;
            if (!track.write_sample(*pkt, 20ms)) co_return;
            next += 20ms;
            timer.expires_at(next);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Mean level over the last 25 decoded packets (the first ones ramp up).
    double tail_level() const {
        if (levels.size() < 25) return 0;
        double s = 0;
        for (std::size_t i = levels.size() - 25; i < levels.size(); ++i) s += levels[i];
        return s / 25;
    }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> add_all(Side& to, const std::vector<LocalCandidate>& cands,
                              std::size_t& done) {
    for (; done < cands.size(); ++done) {
        const LocalCandidate c = cands[done];  // the list grows while this waits
        auto st = co_await to.pc->add_ice_candidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
        if (!st) to.failure = st.error().full();
    }
}

// Offer from `a`, answer from `b`; candidates are handed across until both have received
// `want` packets (or, with `done`, until it says so).
asio::awaitable<void> call_between(Side& a, Side& b, int want, bool& ok,
                                   std::function<bool()> done = {}) {
    ok = false;
    auto offer = co_await a.pc->create_offer();
    if (!offer) {
        a.failure = offer.error().full();
        co_return;
    }
    if (auto st = co_await a.pc->set_local_description(*offer); !st) {
        a.failure = st.error().full();
        co_return;
    }
    auto remote_offer = build_remote_description(SdpType::offer, offer->sdp());
    if (!remote_offer) {
        b.failure = remote_offer.error().full();
        co_return;
    }
    if (auto st = co_await b.pc->set_remote_description(*remote_offer); !st) {
        b.failure = st.error().full();
        co_return;
    }
    auto answer = co_await b.pc->create_answer();
    if (!answer) {
        b.failure = answer.error().full();
        co_return;
    }
    if (auto st = co_await b.pc->set_local_description(*answer); !st) {
        b.failure = st.error().full();
        co_return;
    }
    auto remote_answer = build_remote_description(SdpType::answer, answer->sdp());
    if (!remote_answer) {
        a.failure = remote_answer.error().full();
        co_return;
    }
    if (auto st = co_await a.pc->set_remote_description(*remote_answer); !st) {
        a.failure = st.error().full();
        co_return;
    }

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, a.send_sine(440), asio::detached);
    asio::co_spawn(ex, b.send_sine(660), asio::detached);
    std::size_t a_done = 0, b_done = 0;
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (std::chrono::steady_clock::now() < give_up) {
        co_await add_all(b, a.candidates, a_done);
        co_await add_all(a, b.candidates, b_done);
        if (done ? done() : (a.received >= want && b.received >= want)) {
            ok = true;
            break;
        }
        co_await sleep_for(20ms);
    }
}

bool saw(const std::vector<PeerState>& v, PeerState s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

void run_until_done(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            finished = true;
            io.stop();
        },
        asio::detached);
    // A hang guard only: a stuck exchange fails the test instead of blocking the run.
    asio::steady_timer guard(io, 3 * kGiveUp);
    guard.async_wait([&io](boost::system::error_code ec) {
        if (!ec) io.stop();
    });
    io.run();
    EXPECT_TRUE(finished);
}

TEST(PeerConnection, TwoOfOursCarryOpusBothWays) {
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "second instance calls" : "first instance calls");
        asio::io_context io;
        auto first = Side::make(io, swap ? PeerRole::callee : PeerRole::caller);
        auto second = Side::make(io, swap ? PeerRole::caller : PeerRole::callee);
        ASSERT_TRUE(first && second);
        Side& caller = swap ? *second : *first;
        Side& callee = swap ? *first : *second;
        bool ok = false;
        run_until_done(io, [&]() -> asio::awaitable<void> {
            co_await call_between(caller, callee, 60, ok);
            caller.sending = callee.sending = false;
            EXPECT_TRUE(caller.pc->close().ok());
            EXPECT_TRUE(callee.pc->close().ok());
            co_await sleep_for(50ms);
        });
        EXPECT_TRUE(ok) << (caller.failure ? *caller.failure : "")
                        << (callee.failure ? *callee.failure : "");
        for (Side* s : {&caller, &callee}) {
            EXPECT_FALSE(s->failure) << *s->failure;
            EXPECT_TRUE(saw(s->states, PeerState::connected));
            ASSERT_EQ(s->track_types.size(), 1u);
            EXPECT_TRUE(iequals(s->track_types[0], "audio/opus")) << s->track_types[0];
            // A sine of amplitude 0.5 has a mean absolute value of 0.318.
            EXPECT_GT(s->tail_level(), 0.2);
            EXPECT_LT(s->tail_level(), 0.45);
            ASSERT_FALSE(s->candidates.empty());
            for (const auto& c : s->candidates) {
                EXPECT_TRUE(c.sdp_mid.has_value()) << c.candidate;
                EXPECT_EQ(c.sdp_mline_index, std::optional<std::uint16_t>(0));
            }
        }
        // After close, the track refuses writes and its reader has ended.
        EXPECT_FALSE(
            caller.pc->local_track().write_sample(std::vector<std::uint8_t>{1, 2, 3}, 20ms).ok());
    }
}

TEST(PeerConnection, AVanishedPeerStopsTheMediaItLeavesConnected) {
    asio::io_context io;
    auto a = Side::make(io, PeerRole::caller);
    auto b = Side::make(io, PeerRole::callee);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->pc->last_media_received().has_value());
    bool ok = false;
    std::optional<std::chrono::steady_clock::time_point> before, settled, later;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        co_await call_between(*a, *b, 30, ok);
        before = a->pc->last_media_received();
        // The peer goes away without a word: its pipeline stops.
        b->sending = false;
        EXPECT_TRUE(b->pc->close().ok());
        EXPECT_TRUE(wait_for_closed_peer_connections(kGiveUp));  // its pipeline has stopped
        co_await sleep_for(500ms);
        settled = a->pc->last_media_received();
        co_await sleep_for(1500ms);
        later = a->pc->last_media_received();
        a->sending = false;
        EXPECT_TRUE(a->pc->close().ok());
        co_await sleep_for(50ms);
    });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(before && settled && later);
    EXPECT_GE(*settled, *before);
    // Nothing arrived from the vanished peer, while the element still says connected.
    EXPECT_EQ(*settled, *later);
    EXPECT_EQ(a->states.back(), PeerState::connected);
}

TEST(PeerConnection, RefusesMalformedRemoteInputWithoutHarm) {
    asio::io_context io;
    auto a = Side::make(io, PeerRole::caller);
    auto b = Side::make(io, PeerRole::callee);
    ASSERT_TRUE(a && b);
    // The element would take "garbage" as an offer and answer with an empty description.
    EXPECT_FALSE(build_remote_description(SdpType::offer, "garbage").ok());
    EXPECT_FALSE(build_remote_description(SdpType::answer, "").ok());
    bool ok = false;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        // An answer while nothing was offered: the element's own refusal comes back.
        auto offer = co_await a->pc->create_offer();
        EXPECT_TRUE(offer.ok());
        if (!offer) co_return;
        auto as_answer = build_remote_description(SdpType::answer, offer->sdp());
        EXPECT_TRUE(as_answer.ok());
        if (!as_answer) co_return;
        auto refused = co_await b->pc->set_remote_description(*as_answer);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_FALSE(refused.error().message().empty());
        }
        // Broken candidates are refused before the element sees them; an empty one is
        // the end of the peer's candidates.
        EXPECT_FALSE(
            (co_await a->pc->add_ice_candidate("nonsense", std::nullopt, std::nullopt)).ok());
        EXPECT_FALSE((co_await a->pc->add_ice_candidate(
                          "candidate:1 1 UDP 1 10.0.0.1 99999 typ host", "0", 0))
                         .ok());
        EXPECT_TRUE((co_await a->pc->add_ice_candidate("", std::nullopt, std::nullopt)).ok());
        // The connection still works afterwards.
        co_await call_between(*a, *b, 10, ok);
        a->sending = b->sending = false;
        EXPECT_TRUE(a->pc->close().ok());
        EXPECT_TRUE(b->pc->close().ok());
        EXPECT_TRUE(a->pc->close().ok());  // twice is harmless
        co_await sleep_for(50ms);
    });
    EXPECT_TRUE(ok);
}

// The whole audio path of a call: the microphone (a clocked test device playing a 0.5
// sine) through the capture, the sender task, both peer connections, the remote-track task
// and the playback into the test device's file.
TEST(CallAudio, MicrophoneToThePeersSpeaker) {
    test::AlsaHome home;
    home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                   home.path("out.raw").string() + "\" paced true");
    asio::io_context io;
    auto payloads = std::make_shared<PayloadQueue>();
    auto a = Side::make(io, PeerRole::caller);
    auto b = Side::make(io, PeerRole::callee, {}, [&io, payloads](RemoteTrack track) {
        asio::co_spawn(io, call_remote_track_task(track, payloads), asio::detached);
    });
    ASSERT_TRUE(a && b);
    a->sending = b->sending = false;  // the audio comes from the capture instead

    std::atomic<bool> running{true}, muted{false}, speaking{false};
    auto mic = std::make_shared<MicPacketChannel>(io, kMicQueueCapacity);
    Status captured, played;
    std::thread capture([&] { captured = capture_call_microphone(running, muted, *mic); });
    std::thread playback([&] { played = play_call_audio(running, speaking, *payloads); });
    asio::co_spawn(io, call_mic_sender_task(running, mic, a->pc->local_track()), asio::detached);

    bool ok = false;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        co_await call_between(*a, *b, 0, ok, [&] { return speaking.load(); });
        co_await sleep_for(1000ms);
        running = false;
        EXPECT_TRUE(a->pc->close().ok());
        EXPECT_TRUE(b->pc->close().ok());
        co_await sleep_for(50ms);
    });
    running = false;
    capture.join();
    playback.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(captured.ok()) << captured.error().full();
    EXPECT_TRUE(played.ok()) << played.error().full();
    const auto out = test::read_floats(home.path("out.raw"));
    ASSERT_GE(out.size(), 48000u / 2);
    double level = 0;
    for (std::size_t i = out.size() - 48000 / 2; i < out.size(); ++i) level += std::fabs(out[i]);
    EXPECT_NEAR(level / (48000 / 2), 0.318, 0.08);
}

// ---------------------------------------------------------------------------------------
// Against aiortc.

struct Child {
    pid_t pid = -1;
    int in = -1;   // its stdin
    int out = -1;  // its stdout
    ~Child() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
            }
        }
    }
    void send(const boost::json::value& v) {
        const std::string line = boost::json::serialize(v) + "\n";
        ASSERT_EQ(write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
};

std::unique_ptr<Child> spawn_aiortc(const char* role) {
    const std::string script =
        std::string(std::getenv("QUORVEL_SOURCE_DIR")) + "/tests/call/aiortc_peer.py";
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    auto child = std::make_unique<Child>();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), role, nullptr};
    const int rc =
        posix_spawn(&child->pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    child->in = to_child[1];
    child->out = from_child[0];
    if (rc != 0) child->pid = -1;
    return child;
}

class AiortcPeer : public ::testing::TestWithParam<PeerRole> {};

TEST_P(AiortcPeer, CarriesOpusBothWays) {
    const PeerRole ours = GetParam();
    asio::io_context io;
    auto child = spawn_aiortc(ours == PeerRole::caller ? "callee" : "caller");
    ASSERT_TRUE(child && child->pid > 0);
    Child* c = child.get();
    auto side = Side::make(io, ours, [c](const LocalCandidate& cand) {
        boost::json::object o{{"type", "candidate"}, {"candidate", cand.candidate}};
        o["sdp_mid"] =
            cand.sdp_mid ? boost::json::value(*cand.sdp_mid) : boost::json::value(nullptr);
        o["sdp_mline_index"] = cand.sdp_mline_index ? boost::json::value(*cand.sdp_mline_index)
                                                    : boost::json::value(0);
        c->send(o);
    });
    ASSERT_TRUE(side);
    std::optional<double> their_level;
    int their_frames = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor out(ex, dup(c->out));
        asio::streambuf buf;
        auto next_line = [&]() -> asio::awaitable<std::optional<boost::json::object>> {
            auto [ec, n] = co_await asio::async_read_until(out, buf, '\n',
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::nullopt;
            std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
            buf.consume(n);
            co_return boost::json::parse(line).as_object();
        };
        if (ours == PeerRole::caller) {
            auto offer = co_await side->pc->create_offer();
            EXPECT_TRUE(offer.ok());
            if (!offer) co_return;
            EXPECT_TRUE((co_await side->pc->set_local_description(*offer)).ok());
            c->send(boost::json::object{{"type", "offer"}, {"sdp", offer->sdp()}});
            auto answer = co_await next_line();
            EXPECT_TRUE(answer && answer->at("type") == "answer");
            if (!answer) co_return;
            auto remote = build_remote_description(SdpType::answer,
                                                   std::string(answer->at("sdp").as_string()));
            EXPECT_TRUE(remote.ok()) << (remote.ok() ? "" : remote.error().full());
            if (!remote) co_return;
            EXPECT_TRUE((co_await side->pc->set_remote_description(*remote)).ok());
        } else {
            auto offer = co_await next_line();
            EXPECT_TRUE(offer && offer->at("type") == "offer");
            if (!offer) co_return;
            auto remote =
                build_remote_description(SdpType::offer, std::string(offer->at("sdp").as_string()));
            EXPECT_TRUE(remote.ok()) << (remote.ok() ? "" : remote.error().full());
            if (!remote) co_return;
            EXPECT_TRUE((co_await side->pc->set_remote_description(*remote)).ok());
            auto answer = co_await side->pc->create_answer();
            EXPECT_TRUE(answer.ok());
            if (!answer) co_return;
            // The answer sends audio back (not receive-only).
            EXPECT_NE(answer->sdp().find("a=sendrecv"), std::string::npos) << answer->sdp();
            EXPECT_TRUE((co_await side->pc->set_local_description(*answer)).ok());
            c->send(boost::json::object{{"type", "answer"}, {"sdp", answer->sdp()}});
        }
        asio::co_spawn(ex, side->send_sine(660), asio::detached);
        // aiortc reports once it has decoded 100 frames of ours.
        auto result = co_await next_line();
        EXPECT_TRUE(result && result->at("type") == "result");
        if (result) {
            their_level = result->at("level").to_number<double>();
            their_frames = static_cast<int>(result->at("frames").to_number<double>());
        }
        asio::steady_timer t(ex);
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (side->received < 60 && std::chrono::steady_clock::now() < give_up) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        side->sending = false;
        EXPECT_TRUE(side->pc->close().ok());
        co_await sleep_for(50ms);
    });
    EXPECT_FALSE(side->failure) << *side->failure;
    EXPECT_TRUE(saw(side->states, PeerState::connected));
    EXPECT_GE(their_frames, 100);
    ASSERT_TRUE(their_level.has_value());
    EXPECT_GT(*their_level, 0.2);
    EXPECT_GE(side->received, 60);
    EXPECT_GT(side->tail_level(), 0.2);
    for (const auto& cand : side->candidates) EXPECT_TRUE(cand.sdp_mid.has_value());
}

INSTANTIATE_TEST_SUITE_P(BothRoles, AiortcPeer,
                         ::testing::Values(PeerRole::caller, PeerRole::callee),
                         [](const auto& info) {
                             return info.param == PeerRole::caller ? "OursCalls" : "OursAnswers";
                         });

}  // namespace
}  // namespace quorvel::call
