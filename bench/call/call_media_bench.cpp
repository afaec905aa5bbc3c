// CPU of an active call's media against the same stack without our code. Ours: the two
// ends of a call in one process, each our peer connection with our call audio around it (the
// paced test microphone captured and encoded with libopus in our own code, written to the
// local track; the remote payloads decoded and played by our player on the paced test
// speaker). The baseline: two bare GStreamer webrtcbin peers in one process, each sending a
// live 20 ms sine through opusenc (the same bitrate and mode) and decoding what it receives
// with opusdec, with the same element settings (max-bundle, 60 ms jitter buffer, UPnP off).
// Both pairs connect over a veth pair in a private network namespace and are measured over
// the same span of media, each in a process of its own, alternating for a few rounds; the
// ratio of the medians is printed (budget 1.5x).
// Run as root: ./call_media_bench [seconds per measurement] [rounds]
// Exit status 3 when the ratio is over the budget.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alsa_home.hpp"
#include "call/call_audio.hpp"
#include "call/webrtc_peer.hpp"

namespace asio = boost::asio;
using namespace quorvel::call;
using namespace std::chrono_literals;

namespace {

constexpr double kBudget = 1.5;
constexpr auto kSettle = 500ms;  // DTLS and the first RTCP, before measuring
constexpr auto kTail = 200ms;    // the last packets arrive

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

// What one measurement gives: the CPU over the measured span and the packets each end
// decoded in it.
struct Measured {
    double cpu = 0;
    int received_a = 0;
    int received_b = 0;
    bool ok = false;
};

// ---- ours ----

// One end of our call media: the peer connection with our call audio around it, as a call
// session sets it up: the paced test microphone (a sine) captured and encoded by us, the
// packets written to the local track, the remote track's payloads decoded and played by
// our player on the paced test speaker.
struct End {
    std::shared_ptr<PeerConnection> pc;
    std::vector<LocalCandidate> candidates;
    std::size_t handed = 0;
    bool connected = false;
    std::atomic<bool> running{true};
    std::atomic<bool> muted{false};
    std::atomic<bool> speaking{false};
    std::shared_ptr<MicPacketChannel> mic;
    std::shared_ptr<PayloadQueue> payloads = std::make_shared<PayloadQueue>();
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
};

std::unique_ptr<End> make_end(asio::io_context& io, PeerRole role) {
    auto e = std::make_unique<End>();
    End* p = e.get();
    PeerConnection::Callbacks cb;
    cb.local_candidate = [p](LocalCandidate c) { p->candidates.push_back(std::move(c)); };
    cb.connection_state = [p](PeerState s) { p->connected |= s == PeerState::connected; };
    cb.track = [p, &io](RemoteTrack t) {
        asio::co_spawn(io, call_remote_track_task(std::move(t), p->payloads), asio::detached);
    };
    auto pc = PeerConnection::create(io.get_executor(), {}, role, std::move(cb));
    if (!pc) {
        std::fprintf(stderr, "%s\n", pc.error().full().c_str());
        std::exit(1);
    }
    e->pc = *pc;
    e->mic = std::make_shared<MicPacketChannel>(io.get_executor(), kMicQueueCapacity);
    e->threads.emplace_back([p] { (void)capture_call_microphone(p->running, p->muted, *p->mic); });
    asio::co_spawn(io, call_mic_sender_task(p->running, p->mic, p->pc->local_track()),
                   asio::detached);
    e->threads.emplace_back([p] { (void)play_call_audio(p->running, p->speaking, *p->payloads); });
    return e;
}

void stop_end(End& e) {
    e.running = false;
    for (auto& t : e.threads) t.join();
    (void)e.pc->close();
}

asio::awaitable<void> hand_over(End& from, End& to) {
    for (; from.handed < from.candidates.size(); ++from.handed) {
        const LocalCandidate c = from.candidates[from.handed];
        (void)co_await to.pc->add_ice_candidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
    }
}

asio::awaitable<void> wait(asio::steady_timer& t, std::chrono::steady_clock::duration d) {
    t.expires_after(d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> our_session(End& a, End& b, int frames, Measured& out) {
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
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!(a.connected && b.connected)) {
        if (std::chrono::steady_clock::now() > give_up) co_return;
        co_await hand_over(a, b);
        co_await hand_over(b, a);
        co_await wait(t, 10ms);
    }
    co_await wait(t, kSettle);
    const auto a_before = a.pc->last_media_received();
    const double start = cpu_seconds();
    co_await wait(t, frames * 20ms + kTail);
    out.cpu = cpu_seconds() - start;
    // Both ends still hear the other's sine at the end, and media kept arriving.
    out.ok = a.speaking && b.speaking && a.pc->last_media_received() != a_before;
    out.received_a = a.speaking ? 1 : 0;
    out.received_b = b.speaking ? 1 : 0;
}

Measured measure_ours(int frames) {
    Measured out;
    // The paced test devices: a 440 Hz sine for each microphone, the speakers keep time
    // and throw the sound away.
    quorvel::test::AlsaHome home;
    home.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" paced true");
    asio::io_context io;
    auto a = make_end(io, PeerRole::caller);
    auto b = make_end(io, PeerRole::callee);
    asio::co_spawn(io, our_session(*a, *b, frames, out), [&](std::exception_ptr) { io.stop(); });
    io.run();
    stop_end(*a);
    stop_end(*b);
    io.restart();
    io.run_for(1s);  // the tasks end with their queues
    return out;
}

// ---- the bare pair ----

struct BarePeer {
    GstElement* pipeline = nullptr;
    GstElement* pc = nullptr;
    std::mutex m;
    std::vector<std::pair<guint, std::string>> candidates;
    std::size_t handed = 0;
    std::atomic<int> received{0};
};

void bare_on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* p = static_cast<BarePeer*>(data);
    std::lock_guard lock(p->m);
    if (candidate) p->candidates.emplace_back(mline, candidate);
}

void bare_on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer data) {
    static_cast<BarePeer*>(data)->received.fetch_add(1, std::memory_order_relaxed);
}

void bare_on_pad(GstElement* pc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* bin = GST_ELEMENT(gst_element_get_parent(pc));
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* dec = gst_element_factory_make("opusdec", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(bare_on_handoff), data);
    gst_bin_add_many(GST_BIN(bin), depay, dec, sink, nullptr);
    gst_element_link_many(depay, dec, sink, nullptr);
    for (GstElement* e : {sink, dec, depay}) gst_element_sync_state_with_parent(e);
    GstPad* sinkpad = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_object_unref(bin);
}

std::unique_ptr<BarePeer> make_bare(double freq) {
    auto p = std::make_unique<BarePeer>();
    char description[640];
    std::snprintf(description, sizeof description,
                  "webrtcbin name=pc bundle-policy=max-bundle latency=60 "
                  "audiotestsrc is-live=true wave=sine freq=%.0f volume=0.5 samplesperbuffer=960 "
                  "! audio/x-raw,rate=48000,channels=1 "
                  "! opusenc bitrate=40000 audio-type=voice frame-size=20 "
                  "! rtpopuspay pt=111 "
                  "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                  "clock-rate=48000 ! pc.",
                  freq);
    GError* err = nullptr;
    p->pipeline = gst_parse_launch(description, &err);
    if (p->pipeline == nullptr) {
        std::fprintf(stderr, "bare pipeline: %s\n", err ? err->message : "?");
        std::exit(1);
    }
    p->pc = gst_bin_get_by_name(GST_BIN(p->pipeline), "pc");
    // The same ICE agent settings as ours: no UPnP.
    GObject* ice = nullptr;
    g_object_get(p->pc, "ice-agent", &ice, nullptr);
    if (ice) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }
    g_signal_connect(p->pc, "on-ice-candidate", G_CALLBACK(bare_on_candidate), p.get());
    g_signal_connect(p->pc, "pad-added", G_CALLBACK(bare_on_pad), p.get());
    gst_element_set_state(p->pipeline, GST_STATE_PLAYING);
    return p;
}

// Emits an element operation and waits for its reply (from this thread, never from the
// element's own).
GstWebRTCSessionDescription* bare_step(GstElement* pc, const char* signal,
                                       GstWebRTCSessionDescription* desc, const char* field) {
    GstPromise* promise = gst_promise_new();
    if (desc) {
        g_signal_emit_by_name(pc, signal, desc, promise);
    } else {
        g_signal_emit_by_name(pc, signal, nullptr, promise);
    }
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* made = nullptr;
    if (field) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply)
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
    }
    gst_promise_unref(promise);
    return made;
}

void bare_hand_over(BarePeer& from, BarePeer& to) {
    std::vector<std::pair<guint, std::string>> fresh;
    {
        std::lock_guard lock(from.m);
        fresh.assign(from.candidates.begin() + static_cast<std::ptrdiff_t>(from.handed),
                     from.candidates.end());
        from.handed = from.candidates.size();
    }
    for (const auto& [mline, text] : fresh)
        g_signal_emit_by_name(to.pc, "add-ice-candidate", mline, text.c_str());
}

bool bare_connected(const BarePeer& p) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(p.pc, "connection-state", &state, nullptr);
    return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

Measured measure_bare(int frames) {
    Measured out;
    auto a = make_bare(440);
    auto b = make_bare(660);
    GstWebRTCSessionDescription* offer = bare_step(a->pc, "create-offer", nullptr, "offer");
    if (offer == nullptr) return out;
    bare_step(a->pc, "set-local-description", offer, nullptr);
    bare_step(b->pc, "set-remote-description", offer, nullptr);
    GstWebRTCSessionDescription* answer = bare_step(b->pc, "create-answer", nullptr, "answer");
    if (answer == nullptr) return out;
    bare_step(b->pc, "set-local-description", answer, nullptr);
    bare_step(a->pc, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(offer);
    gst_webrtc_session_description_free(answer);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!(bare_connected(*a) && bare_connected(*b))) {
        if (std::chrono::steady_clock::now() > give_up) return out;
        bare_hand_over(*a, *b);
        bare_hand_over(*b, *a);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(kSettle);
    const int a_before = a->received, b_before = b->received;
    const double start = cpu_seconds();
    std::this_thread::sleep_for(frames * 20ms + kTail);
    out.cpu = cpu_seconds() - start;
    out.received_a = a->received - a_before;
    out.received_b = b->received - b_before;
    out.ok = out.received_a > frames / 2 && out.received_b > frames / 2;
    for (BarePeer* p : {a.get(), b.get()}) {
        gst_element_set_state(p->pipeline, GST_STATE_NULL);
        gst_object_unref(p->pc);
        gst_object_unref(p->pipeline);
    }
    return out;
}

// Runs one measurement in a child process (GStreamer starts there, fresh each time) and
// reads its result back.
Measured in_child(Measured (*measure)(int), int frames) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        if (!ensure_media_stack()) _exit(1);
        const Measured m = measure(frames);
        const ssize_t put = write(fds[1], &m, sizeof m);
        _exit(put == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    Measured m;
    const ssize_t got = read(fds[0], &m, sizeof m);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0 || !make_network()) return 2;
    const int frames = seconds * 50;

    std::vector<double> ours, bare;
    for (int r = 0; r < rounds; ++r) {
        // Alternating which goes first keeps a drift of the machine's load out of the ratio.
        const bool ours_first = r % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == ours_first;
            const Measured m = in_child(is_ours ? measure_ours : measure_bare, frames);
            if (!m.ok) {
                std::fprintf(stderr, "%s: the media did not flow both ways\n",
                             is_ours ? "ours" : "bare webrtcbin");
                return 1;
            }
            if (is_ours) {
                std::printf("round %d ours:           CPU %.3f s (both ends hear the other)\n",
                            r + 1, m.cpu);
            } else {
                std::printf("round %d bare webrtcbin: CPU %.3f s (decoded %d and %d)\n", r + 1,
                            m.cpu, m.received_a, m.received_b);
            }
            (is_ours ? ours : bare).push_back(m.cpu);
        }
    }
    const double ratio = median(ours) / median(bare);
    std::printf("audio: %d s each way per measurement (%d packets per direction), %d rounds\n",
                seconds, frames, rounds);
    std::printf("our media session CPU (median):  %.3f s (both ends)\n", median(ours));
    std::printf("bare webrtcbin pair CPU (median): %.3f s (both ends)\n", median(bare));
    std::printf("ratio ours/bare:                  %.2fx (budget %.1fx)\n", ratio, kBudget);
    return ratio > kBudget ? 3 : 0;
}
