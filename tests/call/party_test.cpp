// Our whole call session against an independent party (tests/call/call_party.py: aiortc,
// PyNaCl sealing and its own websocket) through the test server's relay, inside the test's
// own network namespace (see in_netns.sh), with the clocked ALSA test device as our
// microphone and speaker.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_home.hpp"
#include "call/call_session.hpp"
#include "call/call_state.hpp"
#include "eventually.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/rtc_signal.hpp"
#include "server_suite.hpp"

namespace quorvel::call {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

struct Device {
    Uuid id;
    std::string token;
};

// The text of a JSON value, or "" when it is not a string.
std::string_view text(const bj::value& v) {
    return v.is_string() ? std::string_view(v.as_string()) : "";
}

using test::eventually;

// The party as a child process: commands go to its stdin, its events are collected from its
// stdout by a reader thread.
class CallParty {
  public:
    explicit CallParty(std::vector<std::string> args) {
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        const std::string script = std::string(source ? source : ".") + "/tests/call/call_party.py";
        int in_pipe[2];
        int out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> argv_text{"python3", script};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            execv("/usr/bin/python3", argv.data());
            _exit(127);
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        to_child_ = in_pipe[1];
        reader_ = std::thread([this, fd = out_pipe[0]] { read_events(fd); });
    }

    ~CallParty() {
        close_input();
        int status = 0;
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                pid_ = -1;
            else
                std::this_thread::sleep_for(100ms);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    CallParty(const CallParty&) = delete;
    CallParty& operator=(const CallParty&) = delete;

    void command(const bj::object& cmd) {
        const std::string line = bj::serialize(cmd) + "\n";
        if (to_child_ < 0 ||
            write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "the party no longer takes commands";
    }
    void close_input() {
        if (to_child_ >= 0) close(to_child_);
        to_child_ = -1;
    }

    std::vector<bj::object> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    // Events of one kind ("event" member), oldest first.
    std::vector<bj::object> events(std::string_view name) const {
        std::vector<bj::object> out;
        for (auto& e : events())
            if (text(e.at("event")) == name) out.push_back(e);
        return out;
    }
    // The kinds of the signals it accepted ("signal") or sent ("sent"), in order.
    std::vector<std::string> kinds(std::string_view name) const {
        std::vector<std::string> out;
        for (auto& e : events(name))
            out.emplace_back(e.at("kind").is_string() ? e.at("kind").as_string() : "?");
        return out;
    }
    // The level of the newest measurement after `after` measurements, if any.
    std::optional<double> level_after(std::size_t after) const {
        auto levels = events("level");
        if (levels.size() <= after) return std::nullopt;
        return levels.back().at("level").to_number<double>();
    }
    std::size_t level_count() const { return events("level").size(); }
    // The "muted" of the newest media_state it received, if any.
    std::optional<bool> peer_muted() const {
        std::optional<bool> muted;
        for (auto& e : events("signal"))
            if (text(e.at("kind")) == "media_state")
                muted = e.at("signal").as_object().at("muted").as_bool();
        return muted;
    }
    std::optional<std::string> ended_by() const {
        auto ended = events("ended");
        if (ended.empty()) return std::nullopt;
        return std::string(ended.back().at("by").as_string());
    }
    bool connected() const {
        for (auto& e : events("state"))
            if (text(e.at("state")) == "connected") return true;
        return false;
    }

    std::string trace() const {
        std::string out;
        for (auto& e : events())
            if (text(e.at("event")) != "level") out += bj::serialize(e).substr(0, 160) + "\n";
        return out;
    }

  private:
    void read_events(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                boost::system::error_code ec;
                auto value = bj::parse(line, ec);
                std::lock_guard lock(m_);
                if (!ec && value.is_object())
                    events_.push_back(value.as_object());
                else
                    events_.push_back({{"event", "noise"}, {"text", line}});
            }
        }
        close(fd);
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    std::thread reader_;
    mutable std::mutex m_;
    std::vector<bj::object> events_;
};

// Our side of the call on its worker thread.
struct OurSide {
    CallSessionFlags flags = make_call_session_flags(true);
    std::optional<Status> result;
    std::atomic<bool> done{false};
    std::thread worker;

    void start(const std::string& base, const Device& self, const Device& peer,
               const crypto::CallSecret& secret, PeerRole role) {
        worker = std::thread([=, this] {
            result = run_call_worker(self.token, secret, base, flags, self.id, peer.id, role);
            done = true;
        });
    }
    ~OurSide() {
        flags.running->store(false);
        if (worker.joinable()) worker.join();
    }
    Status finish() {
        if (worker.joinable()) worker.join();
        return result.value_or(Status(Error("no result")));
    }
};

std::string secret_json(const crypto::CallSecret& s) {
    return bj::serialize(bj::object{{"version", s.version},
                                    {"call_id", s.call_id.to_string()},
                                    {"conversation_id", s.conversation_id.to_string()},
                                    {"key", s.key}});
}

// The DNS server the namespace's resolver asks (private_dns.sh): it answers nothing and
// keeps the name of every query that reaches it.
class DnsWatch {
  public:
    explicit DnsWatch(const char* address) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        if (fd_ < 0 || inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] { read(); });
    }
    ~DnsWatch() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    std::vector<std::string> names() const {
        std::lock_guard lock(m_);
        return names_;
    }
    // The queries that asked for any of these host names, blank-separated; empty when none did.
    std::string asked_for(const bj::array& hosts) const {
        std::string asked_for;
        for (const auto& asked : names())
            for (const auto& host : hosts)
                if (asked.find(std::string_view(host.as_string())) != std::string::npos) {
                    asked_for += asked + " ";
                    break;
                }
        return asked_for;
    }

  private:
    // The query name of a DNS message ("a.b.c"), or "?" when it cannot be read.
    static std::string query_name(const unsigned char* p, std::size_t n) {
        std::string name;
        for (std::size_t i = 12; i < n && p[i] != 0;) {
            const std::size_t len = p[i];
            if (len > 63 || i + 1 + len > n) return "?";
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(p + i + 1), len);
            i += 1 + len;
        }
        return name;
    }
    void read() {
        unsigned char packet[4096];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, packet, sizeof packet, 0);
            if (n <= 12) continue;
            std::lock_guard lock(m_);
            names_.push_back(query_name(packet, static_cast<std::size_t>(n)));
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    mutable std::mutex m_;
    std::vector<std::string> names_;
    std::thread reader_;
};

class CallWithParty : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        server().control("call_ice_config");
        home_.use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                        home_.path("out.raw").string() + "\" paced true");
        ours_ = seed();
        theirs_ = seed();
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
    }

    Device seed() {
        auto session = server().control("seed_session");
        return {*Uuid::parse(std::string(session.at("device_id").as_string())),
                std::string(session.at("access_token").as_string())};
    }

    std::unique_ptr<CallParty> start_party(PeerRole role, const std::string& ice = "[]",
                                           std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--base-url", server().base_url(),
                                      "--ca-file",  server().ca_file(),
                                      "--token",    theirs_.token,
                                      "--own",      theirs_.id.to_string(),
                                      "--peer",     ours_.id.to_string(),
                                      "--secret",   secret_json(secret_),
                                      "--role",     role == PeerRole::caller ? "caller" : "callee",
                                      "--ice",      ice};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<CallParty>(std::move(args));
    }

    // What our session sent through the relay, as the kinds of its signals in order.
    std::vector<std::string> our_kinds() {
        std::vector<std::string> kinds;
        crypto::RtcSignalInbox inbox(secret_, theirs_.id, ours_.id);
        const auto log = server().control("call_ws_log");
        for (const auto& entry : log.at("relayed").as_array()) {
            if (entry.at("sender").as_string() != ours_.id.to_string()) continue;
            auto outcome = inbox.receive(std::string(entry.at("text").as_string()));
            if (outcome.kind != crypto::RtcSignalInbox::Outcome::Kind::signal) continue;
            const auto* kind = json::unique_member(outcome.signal, "kind");
            kinds.push_back(kind ? kind->text : "?");
        }
        return kinds;
    }

    // Media flows both ways: both ends connected, we hear the party and it hears us.
    bool both_hear(OurSide& us, const CallParty& party) {
        auto level = party.level_after(0);
        return us.flags.connected->load() && us.flags.peer_speaking->load() && party.connected() &&
               level && *level > 0.05;
    }

    // The party's newest level, measured after the moment this was called.
    std::function<bool()> party_level(const CallParty& party, std::function<bool(double)> ok) {
        const std::size_t seen = party.level_count();
        return [&party, ok, seen] {
            auto level = party.level_after(seen);
            return level && ok(*level);
        };
    }

    test::AlsaHome home_;
    Device ours_, theirs_;
    crypto::CallSecret secret_;
};

struct Case {
    const char* name;
    PeerRole our_role;
    bool we_hang_up;
};

// Set-up, audio both ways, mute both ways and the hang-up from either side, with our
// session as caller and as callee.
TEST_F(CallWithParty, AWholeCallEitherWayRound) {
    const Case cases[] = {
        {"we call, we hang up", PeerRole::caller, true},
        {"we call, they hang up", PeerRole::caller, false},
        {"they call, we hang up", PeerRole::callee, true},
        {"they call, they hang up", PeerRole::callee, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
        OurSide us;
        us.start(server().base_url(), ours_, theirs_, secret_, c.our_role);
        auto party =
            start_party(c.our_role == PeerRole::caller ? PeerRole::callee : PeerRole::caller);
        ASSERT_TRUE(eventually([&] { return both_hear(us, *party); }))
            << "ours connected " << us.flags.connected->load() << " speaking "
            << us.flags.peer_speaking->load() << " done " << us.done << "\n"
            << party->trace();

        // The right opening on each side: the callee's "ready" first, one offer, one answer.
        const auto sent = party->kinds("sent");
        const auto got = party->kinds("signal");
        if (c.our_role == PeerRole::caller) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front(), "offer");
            EXPECT_EQ(std::count(got.begin(), got.end(), "offer"), 1);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), "answer"), 1);
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front(), "ready");
            EXPECT_EQ(std::count(got.begin(), got.end(), "answer"), 1);
            // The party's candidates went ahead of its offer, so ours held them.
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front(), "ice_candidate");
        }
        // Our candidates carry their media id (the party matches candidates by it).
        int ours_candidates = 0;
        for (auto& e : party->events("signal")) {
            if (text(e.at("kind")) != "ice_candidate") continue;
            ++ours_candidates;
            EXPECT_TRUE(e.at("signal").as_object().at("sdp_mid").is_string()) << e;
        }
        EXPECT_GE(ours_candidates, 1);

        // Our mute reaches the party, and it stops hearing us; unmuting brings both back.
        us.flags.muted->store(true);
        EXPECT_TRUE(eventually([&] { return party->peer_muted() == true; }));
        EXPECT_TRUE(eventually(party_level(*party, [](double v) { return v < 0.01; })));
        us.flags.muted->store(false);
        EXPECT_TRUE(eventually([&] { return party->peer_muted() == false; }));
        EXPECT_TRUE(eventually(party_level(*party, [](double v) { return v > 0.05; })));

        // The party's mute reaches us, and we stop hearing it.
        party->command({{"cmd", "mute"}, {"muted", true}});
        EXPECT_TRUE(eventually([&] { return us.flags.peer_muted->load(); }));
        EXPECT_TRUE(eventually([&] { return !us.flags.peer_speaking->load(); }));
        party->command({{"cmd", "mute"}, {"muted", false}});
        EXPECT_TRUE(eventually([&] { return !us.flags.peer_muted->load(); }));
        EXPECT_TRUE(eventually([&] { return us.flags.peer_speaking->load(); }));

        // The hang-up ends both sides; the side that did not hang up answers with its own.
        if (c.we_hang_up) {
            us.flags.running->store(false);
        } else {
            party->command({{"cmd", "hangup"}});
        }
        const auto result = us.finish();
        EXPECT_TRUE(result.ok()) << result.error().message();
        EXPECT_FALSE(us.flags.running->load());
        ASSERT_TRUE(eventually([&] { return party->ended_by().has_value(); })) << party->trace();
        EXPECT_EQ(*party->ended_by(), c.we_hang_up ? "peer" : "local") << party->trace();
        const auto ours = our_kinds();
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours.back(), "hangup");
        EXPECT_EQ(std::count(ours.begin(), ours.end(), "hangup"), 1);
        const auto theirs = party->kinds("sent");
        EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "hangup"), 1);

        // Every frame of ours carried the next sequence number, from 1 (as callee our
        // first "ready" may have gone out before the party was listening).
        const auto received = party->events("signal");
        std::uint64_t expected = received.front().at("seq").to_number<std::uint64_t>();
        if (c.our_role == PeerRole::caller) {
            EXPECT_EQ(expected, 1u);
        }
        for (auto& e : received) EXPECT_EQ(e.at("seq").to_number<std::uint64_t>(), expected++) << e;
        EXPECT_TRUE(party->events("dropped").empty()) << party->trace();
        EXPECT_TRUE(party->events("error").empty()) << party->trace();
    }

    // Our speaker played the party's sine.
    const auto out = test::read_floats(home_.path("out.raw"));
    ASSERT_GE(out.size(), 24000u);
    double level = 0;
    for (float v : out) level += std::fabs(v);
    EXPECT_GT(level / static_cast<double>(out.size()), 0.05);
}

// A party whose candidates name hosts (a ".local" name, another name, a related address
// given as a name), inside its offer or answer and as signals: none of those names reaches
// DNS, the candidates are dropped without ending the call, and its real candidates connect.
// Inside the description they also come with a blank, a tab or two blanks after "a=", which
// the element's SDP reader still takes as candidates.
TEST_F(CallWithParty, HostNameCandidatesAreNeverLookedUp) {
    const char* dns = std::getenv("QUORVEL_TEST_DNS");
    if (!dns) GTEST_SKIP() << "needs the private resolver of private_dns.sh";
    DnsWatch watch(dns);
    ASSERT_TRUE(watch.listening());
    for (const PeerRole our_role : {PeerRole::caller, PeerRole::callee}) {
        SCOPED_TRACE(our_role == PeerRole::caller ? "we call" : "they call");
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
        OurSide us;
        us.start(server().base_url(), ours_, theirs_, secret_, our_role);
        auto party = start_party(our_role == PeerRole::caller ? PeerRole::callee : PeerRole::caller,
                                 "[]", {"--hostile-candidates"});
        ASSERT_TRUE(eventually([&] { return both_hear(us, *party); }))
            << "ours connected " << us.flags.connected->load() << " done " << us.done << " "
            << (us.done && us.result && !us.result->ok() ? us.result->error().full() : "") << "\n"
            << party->trace();
        const auto hostile = party->events("hostile");
        ASSERT_EQ(hostile.size(), 1u);
        // Every hostile candidate went out and reached us.
        const auto sent = party->kinds("sent");
        EXPECT_GE(std::count(sent.begin(), sent.end(), "ice_candidate"), 4);
        std::this_thread::sleep_for(1500ms);  // a lookup would be on its way by now
        us.flags.running->store(false);
        const auto result = us.finish();
        EXPECT_TRUE(result.ok()) << result.error().message();
        const std::string leaked = watch.asked_for(hostile.front().at("names").as_array());
        EXPECT_TRUE(leaked.empty()) << "looked up in DNS: " << leaked;
        EXPECT_TRUE(party->events("error").empty()) << party->trace();
    }
}

// Trickled candidates with blanks between "a=" and the attribute's name are no candidates
// the grammar knows: the call ends with the candidate error, and their names never reach
// DNS, whichever side made the offer.
TEST_F(CallWithParty, TrickledCandidatesWithBlanksAfterTheirPrefixAreRefused) {
    const char* dns = std::getenv("QUORVEL_TEST_DNS");
    if (!dns) GTEST_SKIP() << "needs the private resolver of private_dns.sh";
    DnsWatch watch(dns);
    ASSERT_TRUE(watch.listening());
    const std::pair<const char*, PeerRole> forms[] = {
        {"a= ", PeerRole::caller}, {"a=\t", PeerRole::callee}, {"a=  ", PeerRole::caller}};
    for (const auto& [prefix, our_role] : forms) {
        SCOPED_TRACE(::testing::PrintToString(std::string(prefix)));
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
        OurSide us;
        us.start(server().base_url(), ours_, theirs_, secret_, our_role);
        auto party = start_party(our_role == PeerRole::caller ? PeerRole::callee : PeerRole::caller,
                                 "[]", {"--hostile-candidates", "--trickle-prefix", prefix});
        const auto result = us.finish();
        ASSERT_FALSE(result.ok()) << party->trace();
        EXPECT_EQ(result.error().message(), "ICE candidate: no candidate attribute");
        ASSERT_TRUE(eventually([&] { return party->events("hostile").size() == 1; }));
        const auto hostile = party->events("hostile");
        const std::string leaked = watch.asked_for(hostile.front().at("names").as_array());
        EXPECT_TRUE(leaked.empty()) << "looked up in DNS: " << leaked;
    }
}

// An offer with sixty video lines besides its audio line is refused before the element
// works on it: the call ends with the SDP error and no answer goes out.
TEST_F(CallWithParty, AnOfferWithManyMediaLinesIsRefused) {
    OurSide us;
    us.start(server().base_url(), ours_, theirs_, secret_, PeerRole::callee);
    auto party = start_party(PeerRole::caller, "[]", {"--extra-media", "60"});
    const auto result = us.finish();
    ASSERT_FALSE(result.ok()) << party->trace();
    EXPECT_EQ(result.error().message(), "SDP: more media lines than an audio call has");
    EXPECT_FALSE(us.flags.connected->load());
    const auto ours = our_kinds();
    EXPECT_EQ(std::count(ours.begin(), ours.end(), "answer"), 0);
    const auto theirs = party->kinds("sent");
    EXPECT_EQ(std::count(theirs.begin(), theirs.end(), "offer"), 1);
}

// A TURN server is handed out and every direct UDP path between the namespace's addresses
// is blackholed (relay_net.sh): the call still carries audio both ways, through the relay.
TEST_F(CallWithParty, RelayOnlyNetwork) {
    const char* url = std::getenv("QUORVEL_TURN_URL");
    const char* user = std::getenv("QUORVEL_TURN_USER");
    const char* password = std::getenv("QUORVEL_TURN_PASSWORD");
    if (!url || !user || !password) GTEST_SKIP() << "needs the TURN set-up of relay_net.sh";
    const bj::object server_entry{
        {"urls", bj::array{url}}, {"username", user}, {"credential", password}};
    server().control(
        "call_ice_config",
        {{"body", bj::object{{"ice_servers", bj::array{server_entry}}, {"ttl_seconds", 600}}}});
    OurSide us;
    us.start(server().base_url(), ours_, theirs_, secret_, PeerRole::caller);
    auto party = start_party(PeerRole::callee);
    ASSERT_TRUE(eventually([&] { return both_hear(us, *party); }))
        << "ours connected " << us.flags.connected->load() << " speaking "
        << us.flags.peer_speaking->load() << " done " << us.done << "\n"
        << party->trace();

    // The pair the party's media uses ends at our relayed candidate on the TURN server.
    const auto routes = party->events("route");
    ASSERT_FALSE(routes.empty()) << party->trace();
    EXPECT_EQ(text(routes.front().at("remote_type")), "relay") << party->trace();
    EXPECT_EQ(std::string(routes.front().at("remote").as_string()).rfind("10.231.0.1:", 0), 0u)
        << party->trace();

    us.flags.running->store(false);
    const auto result = us.finish();
    EXPECT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(eventually([&] { return party->ended_by() == "peer"; })) << party->trace();
}

}  // namespace
}  // namespace quorvel::call
