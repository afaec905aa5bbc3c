// One side of a call as a process of its own, for tests and benchmarks that put two of
// them on the two ends of a call: the call worker with its own HOME and paced test sound
// device, driven from the command line and from standard input, reporting what changes.
//
//   quorvel_call_side new-secret CONVERSATION_ID
//       prints a new call offer (the call secret) as its JSON text
//   quorvel_call_side run --server URL --token TOKEN --own UUID --peer UUID
//       --secret OFFER_JSON --role caller|callee [--device QTCLOCK_FIELDS]
//       [--hangup-after MS] [--limit S]
//
// "run" prints one line per change: "connected", "peer_speaking true|false",
// "peer_muted true|false", "running false", and at the end "ended ok" or "ended error: TEXT"
// (exit status 0 or 1). Standard input takes the lines "hangup", "mute" and "unmute".
// --hangup-after hangs up that long after "connected"; --limit (default 120 s) hangs up
// anyway, so a forgotten process ends. --device gives the fields of the paced test device
// ("rate 48000 channels 1 outfile \"/abs/out.raw\" ..."), written to a private HOME.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "alsa_home.hpp"
#include "call/call_session.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/json/codec.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

int usage() {
    std::fprintf(stderr,
                 "usage: quorvel_call_side new-secret CONVERSATION_ID\n"
                 "       quorvel_call_side run --server URL --token TOKEN --own UUID --peer UUID\n"
                 "           --secret OFFER_JSON --role caller|callee [--device FIELDS]\n"
                 "           [--hangup-after MS] [--limit S]\n");
    return 2;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int new_secret(const char* conversation) {
    auto id = Uuid::parse(conversation);
    if (!id) return usage();
    auto secret = crypto::new_call_secret(*id);
    if (!secret) {
        std::fprintf(stderr, "%s\n", secret.error().full().c_str());
        return 1;
    }
    say(json::write(*secret));
    return 0;
}

// Reads whole lines from standard input without blocking; an ended input stays quiet.
class Commands {
  public:
    std::optional<std::string> next(std::chrono::milliseconds wait) {
        if (auto line = take_line()) return line;
        if (ended_) {
            std::this_thread::sleep_for(wait);
            return std::nullopt;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        char chunk[256];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            ended_ = true;
            return std::nullopt;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        return take_line();
    }

  private:
    std::optional<std::string> take_line() {
        const auto end = pending_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }
    std::string pending_;
    bool ended_ = false;
};

int run(const std::map<std::string, std::string>& args) {
    auto arg = [&](const char* name) -> const std::string* {
        auto it = args.find(name);
        return it == args.end() ? nullptr : &it->second;
    };
    const std::string* server = arg("--server");
    const std::string* token = arg("--token");
    const std::string* own_text = arg("--own");
    const std::string* peer_text = arg("--peer");
    const std::string* secret_text = arg("--secret");
    const std::string* role_text = arg("--role");
    if (!server || !token || !own_text || !peer_text || !secret_text || !role_text) {
        return usage();
    }
    auto own = Uuid::parse(*own_text);
    auto peer = Uuid::parse(*peer_text);
    auto secret = json::read<crypto::CallSecret>(*secret_text);
    if (!own || !peer || !secret || (*role_text != "caller" && *role_text != "callee")) {
        if (!secret) std::fprintf(stderr, "secret: %s\n", secret.error().full().c_str());
        return usage();
    }
    const auto role = *role_text == "caller" ? call::PeerRole::caller : call::PeerRole::callee;
    auto number = [](const std::string* text) -> std::optional<long> {
        long value = 0;
        if (!text) return std::nullopt;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc() || end != text->data() + text->size() || value < 0) return -1;
        return value;
    };
    const auto hangup_ms = number(arg("--hangup-after"));
    const auto limit_s = number(arg("--limit"));
    if (hangup_ms == -1 || limit_s == -1) return usage();
    std::optional<std::chrono::milliseconds> hangup_after;
    if (hangup_ms) hangup_after = std::chrono::milliseconds(*hangup_ms);
    const std::chrono::seconds limit(limit_s.value_or(120));

    // The sound device lives in a private HOME for the life of the process.
    test::AlsaHome home;
    if (const auto* fields = arg("--device")) home.use_clock(*fields);

    auto flags = call::make_call_session_flags(true);
    std::atomic<bool> done{false};
    Status result;
    std::thread worker([&] {
        result = call::run_call_worker(*token, *secret, *server, flags, *own, *peer, role);
        done = true;
    });

    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> connected_at;
    bool running = true;
    bool speaking = false;
    bool peer_muted = false;
    Commands commands;
    auto report_changes = [&] {
        if (!connected_at && flags.connected->load()) {
            connected_at = std::chrono::steady_clock::now();
            say("connected");
        }
        if (speaking != flags.peer_speaking->load()) {
            speaking = !speaking;
            say(std::string("peer_speaking ") + (speaking ? "true" : "false"));
        }
        if (peer_muted != flags.peer_muted->load()) {
            peer_muted = !peer_muted;
            say(std::string("peer_muted ") + (peer_muted ? "true" : "false"));
        }
        if (running && !flags.running->load()) {
            running = false;
            say("running false");
        }
    };
    while (!done) {
        report_changes();
        const auto now = std::chrono::steady_clock::now();
        if (now - started > limit ||
            (hangup_after && connected_at && now - *connected_at >= *hangup_after)) {
            flags.running->store(false);
        }
        if (auto line = commands.next(20ms)) {
            if (*line == "hangup") flags.running->store(false);
            if (*line == "mute") flags.muted->store(true);
            if (*line == "unmute") flags.muted->store(false);
        }
    }
    worker.join();
    report_changes();
    if (result.ok()) {
        say("ended ok");
        return 0;
    }
    say("ended error: " + result.error().full());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "new-secret") == 0) return new_secret(argv[2]);
    if (argc < 2 || std::strcmp(argv[1], "run") != 0 || argc % 2 != 0) return usage();
    std::map<std::string, std::string> args;
    for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    return run(args);
}
