// One signed-in device in its own process, driven line by line for the multi-process tests.
//
//   quorvel_test_device <data directory>
//
// The server address comes from QUORVEL_TEST_BASE_URL and its certificate authority from
// SSL_CERT_FILE. The session and the pickle key live in the Secret Service of the process's
// D-Bus session, so a restarted process finds them as the application would.
//
// Commands, one per line on standard input; each answer ends with a line "ok ..." or
// "error <text>", data lines before it:
//   login <user id> <device id> <access token> <refresh token> <display name>
//   create <peer device id>                      -> ok <conversation id>
//   send <conversation> <peer device> <text>     -> ok <event id>
//   edit <conversation> <peer device> <event id> <text>   -> ok <event id>
//   sync                                         -> status <line>..., ok
//   run <cycle wait ms>    the loop keeps running (with realtime wake-ups) in the background
//   dump <conversation>    -> row <event id> <sender device> <kind> <edited> <pending> <text>
//   quit

#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::testing::run_async;

// Short enough for bounded tests, long enough that a stalled request is still in flight
// when the test kills the process.
const api::HttpTimeouts kTimeouts{2000ms, 10000ms};

// Held while a line is written, so output from different threads cannot interleave inside one
// line.
std::mutex out_mutex;

// Flushes after every line because standard output into a pipe is normally block-buffered, and the
// driving process would wait forever for an answer still sitting in the buffer.
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << '\n' << std::flush;
}

// Everything the sink hears, as "status" lines; the cycle count ends a one-shot run.
class LineSink : public sync::SyncSink {
  public:
    explicit LineSink(bool one_cycle) : one_cycle_(one_cycle) {}
    // Filled only in one-cycle mode. sync_once() reads it after io.run() has returned, on the same
    // thread, so it needs no lock.
    std::vector<std::string> lines;

    // The return value tells the loop whether to go on: false in one-cycle mode, so the first
    // progress report ends the run, and true for the background loop.
    bool apply_sync_progress(bool, std::string status) override {
        record(std::move(status));
        return !one_cycle_;
    }
    void apply_e2ee_ready() override {}
    void apply_e2ee_failure() override { record("e2ee_failure"); }
    void apply_trust_unavailable() override { record("trust_unavailable"); }
    // The argument is dropped and only the fact of the refresh is recorded.
    void apply_refreshed_session(std::string) override { record("session_refreshed"); }
    void apply_sync_status(std::string status) override { record(std::move(status)); }
    void apply_session_token(std::string) override {}
    void notify(std::string, std::string, bool) override {}
    void play_sound(std::string) override {}

  private:
    // In background mode the line is discarded, so a long-running loop neither grows the vector
    // nor touches it from its own thread.
    void record(std::string line) {
        if (one_cycle_) lines.push_back(std::move(line));
    }
    bool one_cycle_;
};

// Keeps a value within one protocol line by turning each line break character into a space. The
// length stays the same, so "a\r\nb" becomes "a", two spaces and "b".
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The rest of the line after `count` space-separated words.
std::string tail_after(const std::string& line, int count) {
    // Counts single spaces, not words, so the leading words must be separated by exactly one space
    // each. For "send A B hi  you" and a count of 3, the position moves to 5, 7 and 9, and the
    // result is "hi  you" with its double space kept. With fewer than `count` spaces the result is
    // empty.
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        at = line.find(' ', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    return line.substr(at);
}

// Holds the local store, the pickle key and at most one background loop. open() must succeed
// before any other operation, since it fills the store and key the others use. The account and
// access token are loaded again for each command instead of being cached here.
class Device {
  public:
    Device(std::filesystem::path dir, std::string base_url)
        : dir_(std::move(dir)), base_url_(std::move(base_url)) {}

    // Destroying a std::thread that is still joinable terminates the process, so the loop has to
    // be stopped and joined first.
    ~Device() { stop_loop(); }

    // Creates the data directory if needed, then opens the store and fetches the key. An existing
    // directory is fine, which lets a restarted process reuse the same path. The first failing
    // step returns its error and skips the rest.
    Status open() {
        std::filesystem::create_directories(dir_);
        auto opened = store::open_client_store(dir_ / "client.sqlite3");
        if (!opened) return std::move(opened).error();
        store_ = *opened;
        auto key = secret_store::load_or_create_pickle_key();
        if (!key) return std::move(key).error();
        key_ = *key;
        return {};
    }

    Status login(const std::vector<std::string>& words, const std::string& line) {
        // Six words are the command plus five arguments. The count may be higher because the
        // display name can contain spaces; it is taken from the raw line after the fifth space.
        if (words.size() < 6) return Error("login needs five arguments");
        auto user = Uuid::parse(words[1]);
        auto device = Uuid::parse(words[2]);
        if (!user || !device) return Error("login: malformed id");
        // As on a first device after activation: the account, no identity yet (the first
        // sync's trust step creates it for the genesis).
        if (auto s = store::save_local_account(store_, {*user, *device, tail_after(line, 5)}); !s)
            return s;
        api::StoredSession session;
        session.version = 1;
        session.access_token = words[3];
        session.refresh_token = words[4];
        return api::save_stored_session(session);
    }

    // Asks the server for a direct conversation that names only the peer device, and returns the
    // id the server assigned. Nothing is written to the local store here.
    Result<Uuid> create(const std::vector<std::string>& words) {
        if (words.size() != 2) return Error("create needs the peer device");
        auto peer = Uuid::parse(words[1]);
        if (!peer) return Error("create: malformed id");
        auto token = access_token();
        if (!token) return std::move(token).error();
        records::CreateConversationRequest request;
        request.kind = records::ConversationKind::direct;
        request.member_device_ids = {*peer};
        auto session = api::open_server_session(base_url_, *token);
        if (!session) return std::move(session).error();
        auto created = run_async(api::create_conversation(*session, request, kTimeouts));
        if (!created) return std::move(created).error();
        return created->conversation.id;
    }

    // Queues a text or an edit for the peer; the flush happens in a later cycle.
    Result<Uuid> send(const Uuid& conversation, const Uuid& peer, std::string kind,
                      std::vector<std::uint8_t> body) {
        auto client = device_client();
        if (!client) return std::move(client).error();
        // The event id is freshly generated for each call, edits included, so an edit gets an id
        // of its own, distinct from the event it targets.
        outbox::OutgoingContent content{conversation, Uuid::new_v4(), std::move(kind),
                                        std::move(body), now_unix_ms()};
        auto queued = run_async(sync::select_peer_devices(*client, content, peer));
        if (!queued) return std::move(queued).error();
        return content.client_event_id;
    }

    // Runs the sync loop on the calling thread until the sink ends it, then returns the recorded
    // lines. The sink is declared before the io_context, so it is destroyed after it and outlives
    // any leftover handlers that refer to it.
    Result<std::vector<std::string>> sync_once() {
        auto account = local_account();
        if (!account) return std::move(account).error();
        LineSink sink(true);
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            sync::run_sync_loop(inputs(*account), sink, sync::default_sync_services(),
                                options(false, 30'000ms)),
            [&io](std::exception_ptr e) {
                // Stops the context explicitly, so run() returns even if other work is still
                // queued. A rethrown exception leaves through io.run() to the caller.
                io.stop();
                if (e) std::rethrow_exception(e);
            });
        io.run();
        return sink.lines;
    }

    Status start_loop(std::chrono::milliseconds cycle_wait) {
        // The thread stays joinable until stop_loop() joins it, even if the loop itself has
        // already ended. As no command stops the loop, "run" can succeed only once per process.
        if (loop_thread_.joinable()) return Error("the loop is already running");
        auto account = local_account();
        if (!account) return std::move(account).error();
        loop_io_ = std::make_unique<boost::asio::io_context>();
        // The sink is a member rather than a local because the coroutine holds a reference to it
        // long after this method has returned.
        loop_sink_ = std::make_unique<LineSink>(false);
        boost::asio::co_spawn(
            *loop_io_,
            sync::run_sync_loop(inputs(*account), *loop_sink_, sync::default_sync_services(),
                                options(true, cycle_wait)),
            [](std::exception_ptr e) {
                // Rethrown on the loop thread, where nothing catches it, so a failed loop ends the
                // whole process instead of going quiet.
                if (e) std::rethrow_exception(e);
            });
        // The thread starts after co_spawn has queued the coroutine; io_context::run() returns at
        // once when there is no work, so the reverse order could end the thread before the loop
        // began.
        loop_thread_ = std::thread([io = loop_io_.get()] { io->run(); });
        return {};
    }

    // Safe to repeat: after the join the thread is no longer joinable, so the destructor's call
    // does nothing once main() has stopped the loop. stop() abandons pending work rather than
    // letting the current cycle finish; join() then waits for the handler that is running.
    void stop_loop() {
        if (!loop_thread_.joinable()) return;
        loop_io_->stop();
        loop_thread_.join();
    }

    Result<std::vector<std::string>> dump(const Uuid& conversation) {
        auto account = local_account();
        if (!account) return std::move(account).error();
        auto rows = store::load_message_page(store_, conversation, account->device_id, 10'000);
        if (!rows) return std::move(rows).error();
        std::vector<std::string> lines;
        for (const auto& row : *rows) {
            std::ostringstream line;
            // The text goes last because it may contain spaces; a reader splits off the six words
            // before it. An unedited message still pending ends in "0 1 hello".
            line << "row " << row.client_event_id.to_string() << ' '
                 << row.sender_device_id.to_string() << ' ' << row.content_kind << ' '
                 << (row.is_edited ? 1 : 0) << ' ' << (row.is_pending ? 1 : 0) << ' '
                 << one_line(row.text);
            lines.push_back(line.str());
        }
        return lines;
    }

  private:
    // Reads the stored session on every call, so a token replaced there since the last command is
    // picked up by the next one.
    Result<std::string> access_token() const {
        auto session = api::load_stored_session();
        if (!session) return std::move(session).error();
        return session->access_token;
    }

    // Separates two outcomes: a failed load returns the store's error, while a successful load
    // that finds no account becomes "not signed in".
    Result<store::LocalAccount> local_account() const {
        auto account = store::load_local_account(store_);
        if (!account) return std::move(account).error();
        if (!*account) return Error("not signed in");
        return **account;
    }

    Result<api::DeviceApiClient> device_client() const {
        auto account = local_account();
        if (!account) return std::move(account).error();
        auto token = access_token();
        if (!token) return std::move(token).error();
        return api::new_long_api_client(store_.path.string(), base_url_, *token, account->device_id,
                                        key_, kTimeouts);
    }

    // Passes the store's path rather than the open store_ handle. The visibility flag is set to
    // true and no reference to it is kept, so this class never changes it during a run.
    sync::SyncInputs inputs(const store::LocalAccount& account) const {
        sync::SyncInputs in;
        in.store_path = store_.path.string();
        in.base_url = base_url_;
        in.device_id = account.device_id;
        in.e2ee_store_key = key_;
        in.app_visible = std::make_shared<std::atomic<bool>>(true);
        return in;
    }

    // One-shot and background runs differ only in the realtime flag and the cycle wait; the
    // timeouts and the realtime retry delay are shared.
    static sync::SyncOptions options(bool realtime, std::chrono::milliseconds cycle_wait) {
        sync::SyncOptions options;
        options.sync_timeouts = kTimeouts;
        options.core_timeouts = kTimeouts;
        options.start_realtime = realtime;
        options.cycle_wait = cycle_wait;
        options.realtime.retry_delay = 200ms;
        return options;
    }

    std::filesystem::path dir_;
    std::string base_url_;
    store::ClientStore store_;
    // All zero until open() has loaded the real key.
    std::array<std::uint8_t, 32> key_{};
    // The loop thread uses this context through a raw pointer, so it must not be replaced or
    // destroyed before the thread is joined.
    std::unique_ptr<boost::asio::io_context> loop_io_;
    std::unique_ptr<LineSink> loop_sink_;
    std::thread loop_thread_;
};

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Writes the single closing line of a command, so data lines must be printed before this call.
// Errors are flattened to one line, since a line break in the message would look like another
// answer.
template <class T>
void answer(const Result<T>& result, const std::string& ok_text) {
    if (result) {
        say("ok" + (ok_text.empty() ? "" : " " + ok_text));
    } else {
        say("error " + one_line(result.error().full()));
    }
}

// One command; false on "quit".
bool handle(Device& device, const std::string& line) {
    const auto words = words_of(line);
    // A blank line is skipped without any answer, so the driver must not wait for one.
    if (words.empty()) return true;
    const std::string& command = words[0];
    if (command == "quit") return false;
    if (command == "login") {
        auto done = device.login(words, line);
        answer(done, "");
    } else if (command == "create") {
        auto created = device.create(words);
        answer(created, created ? created->to_string() : "");
    } else if (command == "send" || command == "edit") {
        // Number of words before the text: the command and two ids for "send", plus the event id
        // for "edit". One more is required, so "send" needs at least four words and "edit" five,
        // and an empty text is refused.
        const std::size_t fixed = command == "send" ? 3 : 4;
        if (words.size() < fixed + 1) {
            say("error " + command + " needs more arguments");
            return true;
        }
        auto conversation = Uuid::parse(words[1]);
        auto peer = Uuid::parse(words[2]);
        std::optional<Uuid> target;
        if (command == "edit") {
            if (auto parsed = Uuid::parse(words[3])) target = *parsed;
        }
        if (!conversation || !peer || (command == "edit" && !target)) {
            say("error malformed id");
            return true;
        }
        const std::string text = tail_after(line, static_cast<int>(fixed));
        std::vector<std::uint8_t> body;
        if (command == "send") {
            // A plain message is sent as the raw bytes of its text, while an edit is a JSON object
            // with the target id and the new text, which also takes care of escaping quotes in the
            // text.
            body = bytes_of(text);
        } else {
            body = bytes_of(boost::json::serialize(
                boost::json::object{{"target", target->to_string()}, {"text", text}}));
        }
        auto sent =
            device.send(*conversation, *peer, command == "send" ? "text" : "edit", std::move(body));
        answer(sent, sent ? sent->to_string() : "");
    } else if (command == "sync") {
        auto lines = device.sync_once();
        if (lines) {
            for (const auto& status : *lines) say("status " + one_line(status));
        }
        answer(lines, "");
    } else if (command == "run") {
        std::chrono::milliseconds wait{30'000};
        // "run 500" waits 500 ms between cycles and a bare "run" uses 30 seconds. A word that does
        // not start with a number is read as 0.
        if (words.size() == 2) wait = std::chrono::milliseconds(std::atoll(words[1].c_str()));
        auto started = device.start_loop(wait);
        answer(started, "");
    } else if (command == "dump") {
        auto conversation = Uuid::parse(words.size() == 2 ? words[1] : std::string());
        if (!conversation) {
            say("error dump needs a conversation id");
            return true;
        }
        auto lines = device.dump(*conversation);
        if (lines) {
            for (const auto& row : *lines) say(row);
        }
        answer(lines, "");
    } else {
        say("error unknown command " + one_line(command));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: quorvel_test_device <data directory>\n";
        return 2;
    }
    const char* base_url = ::getenv("QUORVEL_TEST_BASE_URL");
    if (base_url == nullptr) {
        std::cerr << "QUORVEL_TEST_BASE_URL is not set\n";
        return 2;
    }
    Device device(argv[1], base_url);
    if (auto opened = device.open(); !opened) {
        say("error " + one_line(opened.error().full()));
        return 1;
    }
    // Printed only once the store and key are available, so the driver can take it as the signal
    // to send commands.
    say("ready");
    // End of input ends the session just as "quit" does, so the process also exits when the driver
    // closes the pipe.
    for (std::string line; std::getline(std::cin, line);) {
        if (!handle(device, line)) break;
    }
    device.stop_loop();
    return 0;
}
