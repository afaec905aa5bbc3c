// Whole call sessions of ours, caller and callee, each on its own worker thread, through the
// test server's signaling relay inside the test's own network namespace (see in_netns.sh),
// with the clocked ALSA test device as microphone and speaker.

#include <gtest/gtest.h>

#include <glib.h>
#include <gst/gst.h>
#include <pthread.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_home.hpp"
#include "call/call_session.hpp"
#include "eventually.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/rtc_signal.hpp"
#include "quorvel/json/value.hpp"
#include "server_suite.hpp"

namespace quorvel::call {
namespace {

using namespace std::chrono_literals;

struct Device {
    Uuid id;
    std::string token;
};

// One side of a call: the worker thread and its outcome.
struct Side {
    CallSessionFlags flags = make_call_session_flags(true);
    std::optional<Status> result;
    std::atomic<bool> done{false};
    std::thread worker;

    void start(const std::string& base, const Device& self, const Device& peer,
               const crypto::CallSecret& secret, PeerRole role, CallSessionOptions options = {}) {
        worker = std::thread([=, this] {
            result =
                run_call_worker(self.token, secret, base, flags, self.id, peer.id, role, options);
            done = true;
        });
    }
    ~Side() {
        flags.running->store(false);
        if (worker.joinable()) worker.join();
    }
    Status finish() {
        if (worker.joinable()) worker.join();
        return result.value_or(Status(Error("no result")));
    }
};

using test::eventually;

// Watches every UDP datagram sent to port 1900 (SSDP, how UPnP finds a router) on every
// interface of the test's network namespace, in either direction, while it lives.
class SsdpWatch {
  public:
    SsdpWatch() {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ >= 0) reader_ = std::thread([this] { read(); });
    }
    ~SsdpWatch() { stop(); }
    bool watching() const { return fd_ >= 0; }
    // Stops watching; the count of SSDP datagrams seen.
    int stop() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return seen_;
    }

  private:
    static bool to_ssdp(const unsigned char* p, std::size_t n, std::uint16_t protocol) {
        std::size_t udp = 0;
        if (protocol == ETH_P_IP && n >= 20 && (p[0] >> 4) == 4 && p[9] == 17) {
            udp = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        } else if (protocol == ETH_P_IPV6 && n >= 40 && (p[0] >> 4) == 6 && p[6] == 17) {
            udp = 40;
        } else {
            return false;
        }
        return n >= udp + 4 && ((p[udp + 2] << 8) | p[udp + 3]) == 1900;
    }
    void read() {
        unsigned char packet[65536];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && to_ssdp(packet, static_cast<std::size_t>(n), ntohs(from.sll_protocol)))
                ++seen_;
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<int> seen_{0};
    std::thread reader_;
};

// Holds the WebRTC element's own operations thread (named "<element>:pc"): while held, each
// of the element's signals that it emits there (negotiation needed, a new transceiver, a
// local candidate) blocks, and every operation queued behind it waits, as an element that
// never answers would. Only the thread is held; the session's own thread never is. The hold
// keeps to the first element it stops, so other calls meanwhile run as usual.
class ElementHold {
  public:
    ElementHold() {
        if (!ensure_media_stack()) return;
        GstElement* probe = gst_element_factory_make("webrtcbin", nullptr);
        if (probe == nullptr) return;
        const GType type = G_OBJECT_TYPE(probe);
        gst_object_unref(probe);
        for (const char* name :
             {"on-negotiation-needed", "on-new-transceiver", "on-ice-candidate"}) {
            const guint id = g_signal_lookup(name, type);
            const gulong hook =
                id ? g_signal_add_emission_hook(id, 0, &ElementHold::hook, this, nullptr) : 0;
            if (hook) hooks_.emplace_back(id, hook);
        }
    }
    ~ElementHold() {
        release();
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return inside_ == 0; });
        for (auto [id, hook] : hooks_) g_signal_remove_emission_hook(id, hook);
    }
    bool installed() const { return hooks_.size() == 3; }
    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(m_);
            held_ = false;
            element_ = nullptr;
        }
        cv_.notify_all();
    }
    // Whether the element's thread is stopped right now.
    bool holding() const {
        std::lock_guard lock(m_);
        return inside_ > 0;
    }

  private:
    static gboolean hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
        static_cast<ElementHold*>(data)->maybe_block(n > 0 ? g_value_peek_pointer(params)
                                                           : nullptr);
        return TRUE;
    }
    void maybe_block(const void* element) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        const std::string_view thread(name);
        if (!thread.ends_with(":pc")) return;
        std::unique_lock lock(m_);
        if (!held_ || (element_ && element_ != element)) return;
        element_ = element;
        ++inside_;
        // The bound only keeps a broken test from hanging the process.
        cv_.wait_for(lock, 120s, [this] { return !held_; });
        --inside_;
        cv_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    const void* element_ = nullptr;  // the element held, once one is
    int inside_ = 0;
    std::vector<std::pair<guint, gulong>> hooks_;
};

// What the process holds that a call could leave behind: its threads, its descriptors, and
// those of its sockets that are bound to a local port (UDP or TCP, IPv4 or IPv6).
struct Holdings {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t bound_sockets = 0;
    // Each thread's id and name: ids are not handed out again for a long while, so a
    // thread a call started shows by its id even when another thread has ended meanwhile.
    std::map<std::string, std::string> thread_names;
    bool operator==(const Holdings&) const = default;
    // The threads here that `earlier` did not have.
    std::vector<std::string> threads_since(const Holdings& earlier) const {
        std::vector<std::string> added;
        for (const auto& [id, name] : thread_names)
            if (!earlier.thread_names.count(id)) added.push_back(id + " " + name);
        return added;
    }
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.threads << " threads, " << h.descriptors << " descriptors, " << h.bound_sockets
               << " bound sockets";
}

Holdings holdings() {
    namespace fs = std::filesystem;
    Holdings h;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        ++h.threads;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        h.thread_names[task.path().filename().string()] = name;
    }
    std::set<std::string> sockets;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        ++h.descriptors;
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:["))
            sockets.insert(target.substr(8, target.size() - 9));
    }
    // Each table line: "sl local_address rem_address st ... uid timeout inode ..."; the
    // local port is the hex number after the colon of the local address.
    for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
        std::ifstream in(std::string("/proc/self/net/") + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || local.substr(colon + 1) == "0000") continue;
            if (sockets.count(inode)) ++h.bound_sockets;
        }
    }
    return h;
}

// An offer as our own peer connection makes it, for a callee to take.
std::string an_offer() {
    boost::asio::io_context io;
    std::string sdp;
    auto pc = PeerConnection::create(io.get_executor(), {}, PeerRole::caller, {});
    if (!pc) return sdp;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto offer = co_await (*pc)->create_offer();
            if (offer) sdp = offer->sdp();
        },
        boost::asio::detached);
    io.run_for(10s);
    (void)(*pc)->close();
    return sdp;
}

class CallSession : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        server().control("call_ice_config");
        home_.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                        home_.path("out.raw").string() + "\" paced true");
        caller_ = seed();
        callee_ = seed();
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
    }

    Device seed() {
        auto session = server().control("seed_session");
        return {*Uuid::parse(std::string(session.at("device_id").as_string())),
                std::string(session.at("access_token").as_string())};
    }

    std::string base() { return server().base_url(); }

    void start_caller(Side& side, CallSessionOptions options = {}) {
        side.start(base(), caller_, callee_, secret_, PeerRole::caller, options);
    }
    void start_callee(Side& side, CallSessionOptions options = {}) {
        side.start(base(), callee_, caller_, secret_, PeerRole::callee, options);
    }

    // The relayed envelopes from `sender`, oldest first.
    std::vector<std::string> relayed_from(const Device& sender) {
        std::vector<std::string> out;
        auto log = server().control("call_ws_log");
        for (const auto& entry : log.at("relayed").as_array())
            if (entry.at("sender").as_string() == sender.id.to_string())
                out.emplace_back(entry.at("text").as_string());
        return out;
    }

    // The kinds of the signals `sender` sent through the relay, in order.
    std::vector<std::string> kinds_from(const Device& sender, const Device& receiver) {
        std::vector<std::string> kinds;
        crypto::RtcSignalInbox inbox(secret_, receiver.id, sender.id);
        for (const auto& text : relayed_from(sender)) {
            auto outcome = inbox.receive(text);
            if (outcome.kind != crypto::RtcSignalInbox::Outcome::Kind::signal) continue;
            const auto* kind = json::unique_member(outcome.signal, "kind");
            kinds.push_back(kind ? kind->text : "?");
        }
        return kinds;
    }

    // `signal` sealed by `from` for `to`, as the relay hands it to `to`.
    void push_signal(const Device& from, const Device& to, const json::Value& signal) {
        crypto::RtcSignalCounter counter(crypto::RtcSignalCounter::start_for(secret_.call_id));
        auto request = crypto::seal_rtc_signal_request(secret_, from.id, to.id, counter, signal);
        ASSERT_TRUE(request.ok()) << request.error().full();
        auto envelope = boost::json::parse(*request).as_object();
        envelope["sender_device_id"] = from.id.to_string();
        push_to(to, boost::json::serialize(envelope));
    }

    void push_to(const Device& device, const std::string& text) {
        server().control("call_ws_push", {{"device_id", device.id.to_string()}, {"text", text}});
    }

    std::string trace() {
        std::string out = "caller sent:";
        for (const auto& k : kinds_from(caller_, callee_)) out += " " + k;
        out += "; callee sent:";
        for (const auto& k : kinds_from(callee_, caller_)) out += " " + k;
        return out;
    }

    static bool both_hear(Side& a, Side& b) {
        return a.flags.connected->load() && b.flags.connected->load() &&
               a.flags.peer_speaking->load() && b.flags.peer_speaking->load();
    }

    // One ordinary call of its own: both sides connect and hear each other, then the caller
    // hangs up and both end normally.
    void one_call() {
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
        Side a, b;
        start_callee(b);
        start_caller(a);
        ASSERT_TRUE(eventually([&] { return both_hear(a, b); })) << trace();
        a.flags.running->store(false);
        EXPECT_TRUE(a.finish().ok());
        EXPECT_TRUE(b.finish().ok());
    }

    test::AlsaHome home_;
    Device caller_, callee_;
    crypto::CallSecret secret_;
};

TEST_F(CallSession, TwoSessionsTalkMuteAndHangUp) {
    Side a, b;
    start_callee(b);
    start_caller(a);
    ASSERT_TRUE(eventually([&] { return both_hear(a, b); }))
        << "connected " << a.flags.connected->load() << b.flags.connected->load() << " speaking "
        << a.flags.peer_speaking->load() << b.flags.peer_speaking->load() << " " << trace()
        << " done " << a.done << b.done << " "
        << (a.done && a.result && !a.result->ok() ? a.result->error().full() : "");

    // Mute travels to the peer, and the peer stops hearing us; unmuting brings both back.
    a.flags.muted->store(true);
    EXPECT_TRUE(eventually([&] { return b.flags.peer_muted->load(); }));
    EXPECT_TRUE(eventually([&] { return !b.flags.peer_speaking->load(); }));
    a.flags.muted->store(false);
    EXPECT_TRUE(eventually([&] { return !b.flags.peer_muted->load(); }));
    EXPECT_TRUE(eventually([&] { return b.flags.peer_speaking->load(); }));
    std::this_thread::sleep_for(1s);  // some more speech for the speaker's file

    // The caller hangs up: both end with success and the callee's call is over too.
    a.flags.running->store(false);
    const auto ra = a.finish();
    const auto rb = b.finish();
    EXPECT_TRUE(ra.ok()) << ra.error().message();
    EXPECT_TRUE(rb.ok()) << rb.error().message();
    EXPECT_FALSE(b.flags.running->load());

    const auto from_a = kinds_from(caller_, callee_);
    const auto from_b = kinds_from(callee_, caller_);
    ASSERT_FALSE(from_a.empty());
    ASSERT_FALSE(from_b.empty());
    EXPECT_EQ(from_a.front(), "offer");
    EXPECT_EQ(from_b.front(), "ready");
    EXPECT_EQ(from_a.back(), "hangup");
    EXPECT_EQ(from_b.back(), "hangup");
    EXPECT_EQ(std::count(from_a.begin(), from_a.end(), "offer"), 1);
    EXPECT_EQ(std::count(from_b.begin(), from_b.end(), "answer"), 1);
    EXPECT_EQ(std::count(from_a.begin(), from_a.end(), "media_state"), 2);
    EXPECT_GE(std::count(from_a.begin(), from_a.end(), "ice_candidate"), 1);

    // Both sessions played the other's sine into the shared test speaker.
    const auto out = test::read_floats(home_.path("out.raw"));
    ASSERT_GE(out.size(), 24000u);
    double level = 0;
    for (float v : out) level += std::fabs(v);
    EXPECT_GT(level / static_cast<double>(out.size()), 0.05);
}

// A call asks the local network for no UPnP router (which would map its ports on a home
// router without the user asking): not one SSDP datagram from set-up to hang-up.
TEST_F(CallSession, NoRouterIsAskedToMapPorts) {
    SsdpWatch ssdp;
    ASSERT_TRUE(ssdp.watching()) << "a packet socket needs root in the test's namespace";
    Side a, b;
    start_callee(b);
    start_caller(a);
    ASSERT_TRUE(eventually([&] { return both_hear(a, b); })) << trace();
    std::this_thread::sleep_for(1s);  // discovery would go on after gathering
    a.flags.running->store(false);
    EXPECT_TRUE(a.finish().ok());
    EXPECT_TRUE(b.finish().ok());
    EXPECT_EQ(ssdp.stop(), 0);
}

// The element does not answer while the call waits for it (an offer to be made, a peer's
// offer to be applied): a hang-up still ends the call at once, for the user and for the next
// calls. The session tells the peer and returns, without a description sent, while the
// element is still held; three next calls meanwhile connect and carry audio both ways, and
// once they are over the process holds nothing of theirs (their pipelines are not kept
// waiting behind the held one). Once the held element runs again, its pipeline is stopped
// and freed as well.
TEST_F(CallSession, AHangUpDoesNotWaitForTheElement) {
    // No finished thread is kept in GLib's pool, so the counts show what the calls hold (see
    // the next test).
    g_thread_pool_set_max_unused_threads(0);
    const std::string offer = an_offer();
    ASSERT_FALSE(offer.empty());
    // What a process keeps for all its calls is started by a first one.
    one_call();
    ASSERT_TRUE(wait_for_closed_peer_connections(60s));
    ElementHold element;
    ASSERT_TRUE(element.installed());
    for (const PeerRole role : {PeerRole::caller, PeerRole::callee}) {
        SCOPED_TRACE(role == PeerRole::caller ? "making the offer" : "applying the offer");
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
        const Device& self = role == PeerRole::caller ? caller_ : callee_;
        const Device& peer = role == PeerRole::caller ? callee_ : caller_;
        element.hold();
        Side side;
        side.start(base(), self, peer, secret_, role);
        ASSERT_TRUE(eventually([&] {
            return server()
                       .control("call_ws_count", {{"device_id", self.id.to_string()}})
                       .at("count")
                       .to_number<int>() > 0;
        }));
        json::Value signal = json::Value::object();
        if (role == PeerRole::caller) {
            signal.set("kind", json::Value("ready"));
        } else {
            signal.set("kind", json::Value("offer"));
            signal.set("sdp", json::Value(offer));
        }
        push_signal(peer, self, signal);
        ASSERT_TRUE(eventually([&] { return element.holding(); }));
        std::this_thread::sleep_for(300ms);  // the session is waiting for the element now
        side.flags.running->store(false);

        // The call is over, its result handed back, while the element is still held.
        const bool ended = eventually([&] { return side.done.load(); }, 20s);
        EXPECT_TRUE(ended) << "the call waited for the element";
        EXPECT_TRUE(element.holding());
        if (ended) {
            const auto result = side.finish();
            EXPECT_TRUE(result.ok()) << result.error().message();
            const auto sent = kinds_from(self, peer);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), "offer"), 0);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), "answer"), 0);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(), "hangup");

            // The next calls: both sides connect and hear each other meanwhile, and once
            // they are over nothing of them stays, though the element is still held.
            const Holdings held = holdings();
            for (int i = 0; i < 3; ++i) one_call();
            Holdings after = holdings();
            const bool released = eventually(
                [&] {
                    after = holdings();
                    return after.threads_since(held).empty() && after.threads <= held.threads &&
                           after.descriptors <= held.descriptors &&
                           after.bound_sockets <= held.bound_sockets;
                },
                60s);
            EXPECT_TRUE(released) << "with the held call's pipeline stopping: " << held
                                  << "; after three more calls: " << after
                                  << "; threads started since: "
                                  << ::testing::PrintToString(after.threads_since(held));
            EXPECT_TRUE(element.holding());
        }
        element.release();
        (void)side.finish();
        EXPECT_TRUE(wait_for_closed_peer_connections(60s));
    }
}

// Calls leave nothing behind, on either side: once they are over and their pipelines have
// been released, the process holds no more threads, descriptors and bound sockets than it
// held before them, and none of the threads they started (as caller and callee both run
// here, a side's leftovers would show).
TEST_F(CallSession, CallsLeaveNoThreadDescriptorOrSocketBehind) {
    // GLib keeps finished worker threads for later work (GStreamer's streaming threads come
    // from that pool): none is kept, so the count shows only what the calls hold. Such a
    // thread ends just after its work does, so the count is waited for, not read once.
    g_thread_pool_set_max_unused_threads(0);
    // The first call also starts what a process keeps for all its calls (GLib's and
    // GStreamer's own threads, such as the clock's): the count starts after it.
    one_call();
    ASSERT_TRUE(wait_for_closed_peer_connections(60s));
    const Holdings before = holdings();
    for (int i = 0; i < 3; ++i) one_call();
    ASSERT_TRUE(wait_for_closed_peer_connections(60s));
    Holdings after = holdings();
    const bool back = eventually(
        [&] {
            after = holdings();
            return after.threads <= before.threads && after.threads_since(before).empty() &&
                   after.descriptors == before.descriptors &&
                   after.bound_sockets == before.bound_sockets;
        },
        60s);
    EXPECT_TRUE(back) << "before the calls: " << before << "; after them: " << after
                      << "; threads started since: "
                      << ::testing::PrintToString(after.threads_since(before));
}

// The callee's first "ready" goes out while the caller has no websocket yet; the repeated
// one still starts the call.
TEST_F(CallSession, ALostReadyIsRepeated) {
    Side a, b;
    start_callee(b);
    ASSERT_TRUE(eventually([&] { return !relayed_from(callee_).empty(); }));
    start_caller(a);
    ASSERT_TRUE(eventually([&] { return both_hear(a, b); }));
    b.flags.running->store(false);
    EXPECT_TRUE(a.finish().ok());
    EXPECT_TRUE(b.finish().ok());
    const auto from_b = kinds_from(callee_, caller_);
    EXPECT_GE(std::count(from_b.begin(), from_b.end(), "ready"), 2);
    EXPECT_EQ(std::count(from_b.begin(), from_b.end(), "answer"), 1);
}

// Set-up steps that never complete are abandoned once the call is hung up.
TEST_F(CallSession, AnUnansweredIceRequestEndsWithTheFlag) {
    server().control("call_ice_config", {{"silent", true}});
    Side a;
    start_caller(a);
    std::this_thread::sleep_for(300ms);
    a.flags.running->store(false);
    const auto result = a.finish();
    EXPECT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(relayed_from(caller_).empty());
}

TEST_F(CallSession, SetUpFailuresKeepTheirTexts) {
    server().control("call_ice_config",
                     {{"body", boost::json::parse(R"({"ice_servers":[],"ttl_seconds":5})")}});
    Side a;
    start_caller(a);
    auto result = a.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Сервер не вернул STUN/TURN");

    server().control("call_ice_config");
    Side b;
    b.start(base(), {caller_.id, "at_not_a_session"}, callee_, secret_, PeerRole::caller);
    result = b.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("ICE config: ", 0), 0u) << result.error().message();
}

// Signals that are replayed or not for this call are dropped and the call goes on; a frame
// that fails authentication ends that side with the opening error, without a hang-up, and
// the other side notices the silence of the vanished peer.
TEST_F(CallSession, ReplayedAndForgedSignalsAndAVanishedPeer) {
    Side a, b;
    CallSessionOptions watchful;
    watchful.media_silence_limit = 2s;
    start_callee(b);
    start_caller(a, watchful);
    ASSERT_TRUE(eventually([&] { return both_hear(a, b); }));

    // The caller's offer again: an older frame, dropped (no second answer either).
    const auto from_a = relayed_from(caller_);
    ASSERT_FALSE(from_a.empty());
    push_to(callee_, from_a.front());
    // An envelope of another call, whatever its content.
    auto other = boost::json::parse(from_a.back()).as_object();
    other["call_id"] = Uuid::new_v4().to_string();
    other["payload"].as_object()["ciphertext"] = "not base64";
    push_to(callee_, boost::json::serialize(other));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(b.flags.running->load());
    EXPECT_TRUE(a.flags.running->load());
    const auto answers = kinds_from(callee_, caller_);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "answer"), 1);

    // A frame of this call whose ciphertext was altered on the way: it fails authentication.
    auto tampered = boost::json::parse(from_a.back()).as_object();
    auto& cipher = tampered["payload"].as_object()["ciphertext"];
    std::string altered(cipher.as_string());
    ASSERT_GT(altered.size(), 8u);
    char& c = altered[altered.size() - 6];
    c = c == 'A' ? 'B' : 'A';
    cipher = altered;
    push_to(callee_, boost::json::serialize(tampered));

    const auto rb = b.finish();
    ASSERT_FALSE(rb.ok());
    EXPECT_FALSE(rb.error().message().empty());
    // The caller got no hang-up: its watchdog ends the call once the media stops.
    const auto ra = a.finish();
    EXPECT_TRUE(ra.ok()) << ra.error().message();
    const auto from_b = kinds_from(callee_, caller_);
    EXPECT_EQ(std::count(from_b.begin(), from_b.end(), "hangup"), 0);
    EXPECT_EQ(std::count(from_b.begin(), from_b.end(), "answer"), 1);
}

// The server ends the callee's websocket in the middle of the call: with a closing
// handshake that is the normal end of the call; without one it is a signaling failure.
TEST_F(CallSession, TheSignalingSocketDroppedMidCall) {
    for (const bool abrupt : {false, true}) {
        SCOPED_TRACE(abrupt ? "abrupt" : "closing handshake");
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
        Side a, b;
        CallSessionOptions watchful;
        watchful.media_silence_limit = 2s;
        start_callee(b);
        start_caller(a, watchful);
        ASSERT_TRUE(eventually([&] { return both_hear(a, b); }));
        server().control("call_ws_drop",
                         {{"device_id", callee_.id.to_string()}, {"abrupt", abrupt}});
        const auto rb = b.finish();
        if (abrupt) {
            ASSERT_FALSE(rb.ok());
            EXPECT_EQ(rb.error().message().rfind("WebRTC signaling: ", 0), 0u)
                << rb.error().message();
        } else {
            EXPECT_TRUE(rb.ok()) << rb.error().message();
        }
        EXPECT_FALSE(b.flags.running->load());
        EXPECT_TRUE(a.finish().ok());
    }
}

}  // namespace
}  // namespace quorvel::call
