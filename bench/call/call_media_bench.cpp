// CPU per active media session against bare Opus. The session is two of our peer
// connections in one process, connected over a veth pair in a private network namespace,
// each writing a paced 20 ms sine and decoding what it receives; its cost is the process
// CPU time over a fixed number of packets. The baseline encodes and decodes the same
// number of frames with libopus alone. Run as root: ./call_media_bench [seconds]

#include <sched.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "call/opus_codec.hpp"
#include "call/webrtc_peer.hpp"

namespace asio = boost::asio;
using namespace quorvel::call;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool make_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return false;
    }
    const char* steps[] = {
        "ip link set lo up",
        "ip link add v0 type veth peer name v1",
        "ip addr add 10.231.0.1/24 dev v0",
        "ip addr add 10.231.0.2/24 dev v1",
        "ip link set v0 up",
        "ip link set v1 up",
    };
    for (const char* s : steps)
        if (std::system(s) != 0) {
            std::fprintf(stderr, "failed: %s\n", s);
            return false;
        }
    return true;
}

std::vector<float> sine_frame(double freq, std::int64_t index) {
    std::vector<float> f(kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i)
        f[i] = static_cast<float>(
            0.5 * std::sin(2 * M_PI * freq * double(index * kFrameSamples + i) / kOpusRate));
    return f;
}

struct End {
    std::shared_ptr<PeerConnection> pc;
    std::vector<LocalCandidate> candidates;
    std::size_t handed = 0;
    int sent = 0;
    int received = 0;
    bool connected = false;
};

asio::awaitable<void> send(End& e, int frames, double freq) {
    auto enc = VoiceEncoder::create();
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    auto track = e.pc->local_track();
    for (; e.sent < frames; ++e.sent) {
        auto pkt = enc->encode(sine_frame(freq, e.sent));
        if (!pkt || !track.write_sample(*pkt, 20ms)) co_return;
        next += 20ms;
        t.expires_at(next);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> receive(End& e, RemoteTrack track) {
    auto dec = VoiceDecoder::create();
    for (;;) {
        auto p = co_await track.read_payload();
        if (!p) co_return;
        if (dec->decode(*p)) ++e.received;
    }
}

std::unique_ptr<End> make_end(asio::io_context& io, PeerRole role) {
    auto e = std::make_unique<End>();
    End* p = e.get();
    PeerConnection::Callbacks cb;
    cb.local_candidate = [p](LocalCandidate c) { p->candidates.push_back(std::move(c)); };
    cb.connection_state = [p](PeerState s) { p->connected |= s == PeerState::connected; };
    cb.track = [p, &io](RemoteTrack t) { asio::co_spawn(io, receive(*p, t), asio::detached); };
    auto pc = PeerConnection::create(io.get_executor(), {}, role, std::move(cb));
    if (!pc) {
        std::fprintf(stderr, "%s\n", pc.error().full().c_str());
        std::exit(1);
    }
    e->pc = *pc;
    return e;
}

asio::awaitable<void> hand_over(End& from, End& to) {
    for (; from.handed < from.candidates.size(); ++from.handed) {
        const LocalCandidate c = from.candidates[from.handed];
        (void)co_await to.pc->add_ice_candidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
    }
}

asio::awaitable<void> session(End& a, End& b, int frames, double& cpu, bool& ok) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    auto offer = co_await a.pc->create_offer();
    (void)co_await a.pc->set_local_description(*offer);
    (void)co_await b.pc->set_remote_description(
        *build_remote_description(SdpType::offer, offer->sdp()));
    auto answer = co_await b.pc->create_answer();
    (void)co_await b.pc->set_local_description(*answer);
    (void)co_await a.pc->set_remote_description(
        *build_remote_description(SdpType::answer, answer->sdp()));
    while (!(a.connected && b.connected)) {
        co_await hand_over(a, b);
        co_await hand_over(b, a);
        t.expires_after(10ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Let the connection settle (DTLS, the first RTCP) before measuring.
    t.expires_after(500ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    const double start = cpu_seconds();
    asio::co_spawn(ex, send(a, frames, 440), asio::detached);
    asio::co_spawn(ex, send(b, frames, 660), asio::detached);
    while (a.sent < frames || b.sent < frames) {
        t.expires_after(20ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    t.expires_after(200ms);  // the last packets arrive
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    cpu = cpu_seconds() - start;
    ok = a.received > frames / 2 && b.received > frames / 2;
    (void)a.pc->close();
    (void)b.pc->close();
}

double bare_opus(int frames) {
    auto enc_a = VoiceEncoder::create();
    auto enc_b = VoiceEncoder::create();
    auto dec_a = VoiceDecoder::create();
    auto dec_b = VoiceDecoder::create();
    const double start = cpu_seconds();
    for (int i = 0; i < frames; ++i) {
        auto pa = enc_a->encode(sine_frame(440, i));
        auto pb = enc_b->encode(sine_frame(660, i));
        (void)dec_b->decode(*pa);
        (void)dec_a->decode(*pb);
    }
    return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0 || !make_network()) return 2;
    const int frames = seconds * 50;

    asio::io_context io;
    auto a = make_end(io, PeerRole::caller);
    auto b = make_end(io, PeerRole::callee);
    double session_cpu = 0;
    bool ok = false;
    asio::co_spawn(io, session(*a, *b, frames, session_cpu, ok),
                   [&](std::exception_ptr) { io.stop(); });
    io.run();
    if (!ok) {
        std::fprintf(stderr, "the media did not flow (received %d and %d of %d)\n", a->received,
                     b->received, frames);
        return 1;
    }
    const double bare_cpu = bare_opus(frames);
    std::printf("audio: %d s each way (%d packets per direction)\n", seconds, frames);
    std::printf("media session CPU:   %.3f s (both ends; received %d and %d)\n", session_cpu,
                a->received, b->received);
    std::printf("bare Opus CPU:       %.3f s (encode + decode, both directions)\n", bare_cpu);
    std::printf("ratio session/bare:  %.2fx (budget 1.5x)\n", session_cpu / bare_cpu);
    return 0;
}
