#include "call/call_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <random>
#include <variant>

#include "call/call_audio.hpp"
#include "call/ice_config.hpp"
#include "call/stop_watch.hpp"
#include "quorvel/json/tree.hpp"
#include "quorvel/json/value.hpp"

namespace quorvel::call {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

CallSessionFlags make_call_session_flags(bool running) {
    return {std::make_shared<std::atomic<bool>>(running),
            std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
            std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
}

void CallThreads::start(std::function<void()> body) {
    std::lock_guard lock(m_);
    threads_.emplace_back(std::move(body));
}

void CallThreads::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Wakes a waiting loop: cancelling a timer that nobody waits on does nothing, and the loop
// looks at its sources before each wait, so no wake-up is lost on one thread.
struct Waker {
    explicit Waker(asio::any_io_executor ex) : timer(ex) {}
    void wake() { timer.cancel(); }
    asio::steady_timer timer;
};

// The outgoing signal queue: bounded, in the order signals entered it. Producers either
// wait for room or try once; everything runs on the session's one thread.
class SignalQueue {
  public:
    SignalQueue(asio::any_io_executor ex, std::shared_ptr<Waker> reader)
        : room_(ex), reader_(std::move(reader)) {}

    enum class Push { queued, closed, stopped };

    bool try_push(json::Value v) {
        if (closed_ || items_.size() >= kOutgoingSignalCapacity) return false;
        items_.push_back(std::move(v));
        reader_->wake();
        return true;
    }

    // Waits for room; gives up when the queue closes or `running` clears (then the session
    // is ending anyway and nothing more is sent).
    asio::awaitable<Push> push(json::Value v, std::shared_ptr<std::atomic<bool>> running) {
        while (!closed_ && items_.size() >= kOutgoingSignalCapacity) {
            if (!running->load()) co_return Push::stopped;
            room_.expires_after(kSessionTick);
            co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (closed_) co_return Push::closed;
        items_.push_back(std::move(v));
        reader_->wake();
        co_return Push::queued;
    }

    std::optional<json::Value> try_pop() {
        if (items_.empty()) return std::nullopt;
        json::Value v = std::move(items_.front());
        items_.pop_front();
        room_.cancel();
        return v;
    }
    bool empty() const { return items_.empty(); }

    void close() {
        closed_ = true;
        room_.cancel();
    }

  private:
    std::deque<json::Value> items_;
    bool closed_ = false;
    asio::steady_timer room_;
    std::shared_ptr<Waker> reader_;
};

// Local candidates wait here until the description they belong to is queued, so none goes
// out ahead of its offer or answer: the element's reply and its first candidates reach
// this thread in no fixed order.
struct CandidateGate {
    bool open = false;
    std::vector<json::Value> held;
};

// Queues one signal for the peer without holding up the caller: when the queue is full
// it waits for room on its own, and gives up when the call ends.
void queue_soon(const asio::any_io_executor& ex, const std::shared_ptr<SignalQueue>& queue,
                const std::shared_ptr<std::atomic<bool>>& running, json::Value signal) {
    asio::co_spawn(
        ex,
        [queue, running, signal = std::move(signal)]() mutable -> asio::awaitable<void> {
            (void)co_await queue->push(std::move(signal), running);
        },
        asio::detached);
}

json::Value signal_of(std::string_view kind) {
    json::Value v = json::Value::object();
    v.set("kind", json::Value(kind));
    return v;
}

json::Value sdp_signal(std::string_view kind, const std::string& sdp) {
    json::Value v = signal_of(kind);
    v.set("sdp", json::Value(sdp));
    return v;
}

json::Value candidate_signal(const LocalCandidate& c) {
    json::Value v = signal_of("ice_candidate");
    v.set("candidate", json::Value(c.candidate));
    v.set("sdp_mid", c.sdp_mid ? json::Value(*c.sdp_mid) : json::Value(nullptr));
    v.set("sdp_mline_index", json::Value(static_cast<unsigned>(c.sdp_mline_index.value_or(0))));
    return v;
}

const json::JsonNode* member(const json::JsonNode& signal, std::string_view key) {
    return json::unique_member(signal, key);
}

std::optional<std::string> string_member(const json::JsonNode& signal, std::string_view key) {
    const auto* m = member(signal, key);
    if (!m || m->kind != json::JsonNode::Kind::string) return std::nullopt;
    return m->text;
}

struct RemoteCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
};

// What one session works on between the events of its loop.
struct Session {
    Session(std::string token, crypto::CallSecret secret, std::string base_url,
            CallSessionFlags flags, Uuid own, Uuid peer, PeerRole role, CallThreads& threads,
            CallSessionOptions options)
        : token(std::move(token)),
          secret(std::move(secret)),
          base_url(std::move(base_url)),
          flags(std::move(flags)),
          own(own),
          peer(peer),
          role(role),
          threads(threads),
          options(options) {}

    std::string token;
    crypto::CallSecret secret;
    std::string base_url;
    CallSessionFlags flags;
    Uuid own;
    Uuid peer;
    PeerRole role;
    CallThreads& threads;
    CallSessionOptions options;

    std::shared_ptr<PeerConnection> pc;
    std::optional<SignalingSocket> socket;
    std::shared_ptr<Waker> waker;
    std::shared_ptr<SignalQueue> outgoing;
    std::shared_ptr<CandidateGate> candidates = std::make_shared<CandidateGate>();
    std::deque<SignalingSocket::Event> incoming;

    std::unique_ptr<crypto::RtcSignalCounter> counter;
    std::unique_ptr<crypto::RtcSignalInbox> inbox;
    bool remote_description_set = false;
    bool offer_sent = false;
    bool offer_answered = false;
    std::vector<RemoteCandidate> pending_candidates;
    bool last_sent_muted = false;
    Clock::time_point last_ready{};
    // When this side first saw "connected"; shared with the connection-state callback.
    std::shared_ptr<std::optional<Clock::time_point>> connected_at =
        std::make_shared<std::optional<Clock::time_point>>();
};

// Takes the websocket's events into the session's inbox, waking the loop for each. It does
// not keep the session alive: dropping the session drops the socket, which ends the wait.
asio::awaitable<void> read_socket(std::weak_ptr<Session> weak) {
    for (;;) {
        SignalingSocket* socket = nullptr;
        if (auto s = weak.lock(); s && s->socket) socket = &*s->socket;
        if (!socket) co_return;
        auto event = co_await socket->next();
        auto s = weak.lock();
        if (!s) co_return;
        const bool last = event.kind == SignalingSocket::Event::Kind::end ||
                          event.kind == SignalingSocket::Event::Kind::error;
        s->incoming.push_back(std::move(event));
        s->waker->wake();
        if (last) co_return;
    }
}

// Seals one signal and writes it on the websocket.
asio::awaitable<Status> send_signal(Session& s, const json::Value& signal) {
    auto text = crypto::seal_rtc_signal_request(s.secret, s.own, s.peer, *s.counter, signal);
    if (!text) co_return Error(text.error().message());
    auto sent = co_await s.socket->send(std::move(*text));
    if (!sent) co_return Error(sent.error().message());
    co_return Status{};
}

asio::awaitable<Status> queue_for_peer(Session& s, json::Value signal) {
    auto pushed = co_await s.outgoing->push(std::move(signal), s.flags.running);
    if (pushed == SignalQueue::Push::closed) co_return Error(std::string(kSignalingStoppedText));
    co_return Status{};
}

asio::awaitable<Status> add_candidate(Session& s, RemoteCandidate c) {
    auto added = co_await s.pc->add_ice_candidate(std::move(c.candidate), std::move(c.sdp_mid),
                                                  c.sdp_mline_index);
    if (!added) co_return Error(added.error().message());
    co_return Status{};
}

asio::awaitable<Status> apply_remote(Session& s, SdpType type, const std::string& sdp) {
    auto desc = build_remote_description(type, sdp);
    if (!desc) co_return Error(desc.error().message());
    // The element's answer races the hang-up: a hung-up call does not wait for it.
    auto set = co_await unless_stopped(s.pc->set_remote_description(*desc), s.flags.running);
    if (!set) co_return Status{};
    if (!*set) co_return Error(set->error().message());
    s.remote_description_set = true;
    auto held = std::move(s.pending_candidates);
    s.pending_candidates.clear();
    for (auto& c : held) {
        auto added = co_await add_candidate(s, std::move(c));
        if (!added) co_return added;
    }
    co_return Status{};
}

// Creates an offer or answer, sets it locally and queues it for the peer.
asio::awaitable<Status> make_local(Session& s, SdpType type) {
    // Two statements: GCC 12 mishandles co_await inside a conditional expression. Each
    // wait for the element races the hang-up.
    std::optional<Result<Description>> desc;
    if (type == SdpType::offer) {
        desc = co_await unless_stopped(s.pc->create_offer(), s.flags.running);
    } else {
        desc = co_await unless_stopped(s.pc->create_answer(), s.flags.running);
    }
    if (!desc) co_return Status{};
    if (!*desc) co_return Error(desc->error().message());
    auto set = co_await unless_stopped(s.pc->set_local_description(**desc), s.flags.running);
    if (!set) co_return Status{};
    if (!*set) co_return Error(set->error().message());
    auto queued = co_await queue_for_peer(
        s, sdp_signal(type == SdpType::offer ? "offer" : "answer", (*desc)->sdp()));
    if (!queued) co_return queued;
    // The candidates gathered meanwhile follow the description, in the order they came.
    auto gate = s.candidates;
    gate->open = true;
    auto ex = co_await asio::this_coro::executor;
    for (auto& held : gate->held) queue_soon(ex, s.outgoing, s.flags.running, std::move(held));
    gate->held.clear();
    co_return Status{};
}

asio::awaitable<Status> handle_signal(Session& s, const json::JsonNode& signal) {
    const auto kind = string_member(signal, "kind");
    if (!kind) co_return Status{};
    if (*kind == "ready") {
        if (s.role != PeerRole::caller || s.offer_sent) co_return Status{};
        s.offer_sent = true;
        co_return co_await make_local(s, SdpType::offer);
    }
    if (*kind == "offer") {
        if (s.role != PeerRole::callee) co_return Status{};
        const auto sdp = string_member(signal, "sdp");
        if (!sdp) co_return Error(std::string(kNoSdpOfferText));
        // One answer per call: a further offer (replayed or from a confused peer) would
        // renegotiate under the peer's control.
        if (s.offer_answered) co_return Status{};
        s.offer_answered = true;
        if (auto applied = co_await apply_remote(s, SdpType::offer, *sdp); !applied)
            co_return applied;
        co_return co_await make_local(s, SdpType::answer);
    }
    if (*kind == "answer") {
        if (s.role != PeerRole::caller) co_return Status{};
        const auto sdp = string_member(signal, "sdp");
        if (!sdp) co_return Error(std::string(kNoSdpAnswerText));
        co_return co_await apply_remote(s, SdpType::answer, *sdp);
    }
    if (*kind == "ice_candidate") {
        const auto text = string_member(signal, "candidate");
        if (!text) co_return Error(std::string(kNoIceCandidateText));
        RemoteCandidate c{*text, string_member(signal, "sdp_mid"), std::nullopt};
        if (const auto* index = member(signal, "sdp_mline_index");
            index && index->kind == json::JsonNode::Kind::unsigned_int &&
            index->unsigned_int < 65536)
            c.sdp_mline_index = static_cast<std::uint16_t>(index->unsigned_int);
        if (s.remote_description_set) co_return co_await add_candidate(s, std::move(c));
        s.pending_candidates.push_back(std::move(c));
        co_return Status{};
    }
    if (*kind == "media_state") {
        const auto* muted = member(signal, "muted");
        s.flags.peer_muted->store(muted && muted->kind == json::JsonNode::Kind::boolean &&
                                  muted->boolean);
        co_return Status{};
    }
    if (*kind == "hangup") s.flags.running->store(false);
    co_return Status{};
}

void on_tick(Session& s) {
    const bool muted = s.flags.muted->load();
    if (muted != s.last_sent_muted) {
        s.last_sent_muted = muted;
        json::Value v = signal_of("media_state");
        v.set("muted", json::Value(muted));
        s.outgoing->try_push(std::move(v));
    }
    const auto now = Clock::now();
    if (s.role == PeerRole::callee && !s.offer_answered &&
        now - s.last_ready >= s.options.ready_repeat) {
        if (s.outgoing->try_push(signal_of("ready"))) s.last_ready = now;
    }
    // The element keeps a vanished peer "connected": no media for too long ends the call.
    if (s.flags.connected->load() && s.connected_at->has_value()) {
        auto last = s.pc->last_media_received().value_or(**s.connected_at);
        if (last < **s.connected_at) last = **s.connected_at;
        if (now - last >= s.options.media_silence_limit) s.flags.running->store(false);
    }
}

// The loop; returns the failure of a step, or nothing when the call ended normally.
asio::awaitable<Status> signaling_loop(std::shared_ptr<Session> s) {
    std::minstd_rand random(std::random_device{}());
    auto next_tick = Clock::now();
    while (s->flags.running->load()) {
        const auto now = Clock::now();
        const bool ready[3] = {now >= next_tick, !s->outgoing->empty(), !s->incoming.empty()};
        if (!ready[0] && !ready[1] && !ready[2]) {
            s->waker->timer.expires_at(next_tick);
            co_await s->waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        const int start = static_cast<int>(random() % 3);
        int pick = start;
        for (int i = 0; i < 3; ++i)
            if (ready[(start + i) % 3]) {
                pick = (start + i) % 3;
                break;
            }
        if (pick == 0) {
            next_tick += kSessionTick;
            if (next_tick < now) next_tick = now + kSessionTick;
            on_tick(*s);
        } else if (pick == 1) {
            auto signal = s->outgoing->try_pop();
            if (auto sent = co_await send_signal(*s, *signal); !sent) co_return sent;
        } else {
            auto event = std::move(s->incoming.front());
            s->incoming.pop_front();
            using Kind = SignalingSocket::Event::Kind;
            if (event.kind == Kind::end) break;
            if (event.kind == Kind::error) co_return Error(std::move(event.data));
            if (event.kind != Kind::text) continue;
            auto outcome = s->inbox->receive(event.data);
            if (outcome.kind == crypto::RtcSignalInbox::Outcome::Kind::failed)
                co_return Error(std::move(outcome.error));
            if (outcome.kind != crypto::RtcSignalInbox::Outcome::Kind::signal) continue;
            if (auto handled = co_await handle_signal(*s, outcome.signal); !handled)
                co_return handled;
        }
    }
    co_return Status{};
}

// Normal end: a last "hangup" to the peer, then everything closed.
asio::awaitable<Status> end_call(Session& s) {
    json::Value hangup = signal_of("hangup");
    hangup.set("reason", json::Value(kCallEndedReason));
    auto text = crypto::seal_rtc_signal_request(s.secret, s.own, s.peer, *s.counter, hangup);
    if (!text) co_return Error(text.error().message());
    (void)co_await s.socket->send(std::move(*text), kSignalingFinalTimeout);
    s.flags.running->store(false);
    co_await s.socket->close(kSignalingFinalTimeout);
    s.outgoing->close();
    if (auto closed = s.pc->close(); !closed) co_return Error(closed.error().message());
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_call_session(std::string access_token, crypto::CallSecret secret,
                                         std::string base_url, CallSessionFlags flags,
                                         Uuid own_device_id, Uuid peer_device_id, PeerRole role,
                                         CallThreads& threads, CallSessionOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto s =
        std::make_shared<Session>(std::move(access_token), std::move(secret), std::move(base_url),
                                  flags, own_device_id, peer_device_id, role, threads, options);
    const auto running = flags.running;

    // 1. The STUN/TURN servers.
    auto config =
        co_await unless_stopped(fetch_ice_config(s->base_url, s->token, options.http), running);
    if (!config) co_return Status{};
    if (!*config) co_return Error(config->error().message());

    // 2-3. The peer connection and its local track; its callbacks run on this thread.
    std::vector<IceServer> servers;
    for (const auto& server : (*config)->ice_servers)
        servers.push_back(
            {server.urls, server.username.value_or(""), server.credential.value_or("")});

    s->waker = std::make_shared<Waker>(ex);
    s->outgoing = std::make_shared<SignalQueue>(ex, s->waker);
    auto payloads = std::make_shared<PayloadQueue>(kPayloadQueueCapacity);

    PeerConnection::Callbacks callbacks;
    callbacks.track = [ex, payloads](RemoteTrack track) {
        if (!ascii_iequals(track.mime_type(), "audio/opus")) return;
        asio::co_spawn(ex, call_remote_track_task(std::move(track), payloads), asio::detached);
    };
    callbacks.connection_state = [running, connected = flags.connected,
                                  connected_at = s->connected_at](PeerState state) {
        if (state == PeerState::connected) {
            if (!connected_at->has_value()) *connected_at = Clock::now();
            connected->store(true);
        } else if (state == PeerState::failed || state == PeerState::closed) {
            running->store(false);
        }
    };
    callbacks.local_candidate = [ex, queue = std::weak_ptr<SignalQueue>(s->outgoing),
                                 gate = s->candidates, running](LocalCandidate c) {
        if (c.candidate.empty()) return;  // the end of gathering
        auto q = queue.lock();
        if (!q) return;
        if (!gate->open) {
            gate->held.push_back(candidate_signal(c));
            return;
        }
        queue_soon(ex, q, running, candidate_signal(c));
    };
    if (auto ready = ensure_media_stack(); !ready) co_return Error(ready.error().message());
    auto pc = PeerConnection::create(ex, servers, role, std::move(callbacks));
    if (!pc) co_return Error(pc.error().message());
    s->pc = *pc;

    // 5-6. The call audio; it starts before the websocket is connected.
    auto mic = std::make_shared<MicPacketChannel>(ex, kMicQueueCapacity);
    threads.start([running, muted = flags.muted, mic] {
        report_audio_stop(kCaptureStoppedPrefix, capture_call_microphone(*running, *muted, *mic));
    });
    asio::co_spawn(ex, call_mic_sender_task(*running, mic, s->pc->local_track()), asio::detached);
    threads.start([running, speaking = flags.peer_speaking, payloads] {
        report_audio_stop(kPlaybackStoppedPrefix, play_call_audio(*running, *speaking, *payloads));
    });

    // 10. The signaling websocket.
    auto socket = co_await unless_stopped(
        SignalingSocket::connect(s->base_url, s->token, options.websocket_connect), running);
    if (!socket) co_return Status{};
    if (!*socket) co_return Error(socket->error().message());
    s->socket.emplace(std::move(**socket));
    s->counter = std::make_unique<crypto::RtcSignalCounter>(
        crypto::RtcSignalCounter::start_for(s->secret.call_id));
    s->inbox = std::make_unique<crypto::RtcSignalInbox>(s->secret, s->own, s->peer);
    asio::co_spawn(ex, read_socket(s), asio::detached);

    // 11. The callee announces that it is ready; the caller waits for that.
    if (role == PeerRole::callee) {
        auto queued = co_await s->outgoing->push(signal_of("ready"), running);
        if (queued == SignalQueue::Push::closed)
            co_return Error(std::string(kSignalingStoppedText));
        s->last_ready = Clock::now();
    }

    // 12. The loop.
    s->last_sent_muted = flags.muted->load();
    auto looped = co_await signaling_loop(s);
    if (!looped) {
        s->outgoing->close();
        co_return looped;
    }
    co_return co_await end_call(*s);
}

Status run_call_worker(std::string access_token, crypto::CallSecret secret, std::string base_url,
                       CallSessionFlags flags, Uuid own_device_id, Uuid peer_device_id,
                       PeerRole role, CallSessionOptions options) {
    CallThreads threads;
    // Only the session's own outcome is a success: a session that never completed is not.
    Status result = Error(std::string(kSessionUnfinishedText));
    {
        asio::io_context io;
        bool done = false;
        asio::co_spawn(
            io,
            run_call_session(std::move(access_token), std::move(secret), std::move(base_url), flags,
                             own_device_id, peer_device_id, role, threads, options),
            [&](std::exception_ptr error, Status status) {
                done = true;
                result = error ? Status(Error("call session failed")) : std::move(status);
            });
        while (!done && io.run_one() > 0) {
        }
        // The audio threads see `running` within one wait; the tasks left on the context
        // then end with their queues and the closed peer connection. The bound only
        // guards against a task that would not.
        flags.running->store(false);
        threads.join();
        io.restart();
        io.run_for(std::chrono::seconds(2));
        io.stop();
    }
    return result;
}

}  // namespace quorvel::call
