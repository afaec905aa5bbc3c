// What a user handed over outlives the window that took it. Another process runs the real
// window over Alice's data directory and does what a user does (texts in one chat or two,
// an edit, a file, a voice note) while the server holds the roster request or the upload;
// then its window is closed, and the process ends as the program does, within 2 s, or it
// is killed. The next start shows every item as a pending row of its own conversation, in
// the order made, with empty composers, and sends each once, in that order, none glued to
// another: the peers' stores hold exactly what was made, and the server each event once. A
// start while the server is down keeps them too, and what is typed there joins the queue.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window device's
// session and E2EE key.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "alsa_home.hpp"
#include "app_main.hpp"
#include "sending_window.hpp"
#include "test_env.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::choose_entry;
using quorvel::test::DrivenWindow;
using quorvel::test::own_sync_cycle;
using quorvel::test::pending;
using quorvel::test::pump;
using quorvel::test::select_conversation;
using quorvel::test::SendingWindow;
using quorvel::test::shown_rows;
using quorvel::test::stored_kinds;
using quorvel::test::stored_texts;
using quorvel::test::wait_until;

// ---------------------------------------------------------------- the other process

// The other process, run by start_hand_over_process below: a window over the data directory
// the test prepared runs the steps it is given, one a line, and reports after each what
// the window then shows on the descriptor it was given. Then it either closes its window and
// ends as the program does, once told to on the other descriptor it was given, or waits to
// be killed. The steps:
//   select ID     clicks the conversation's row in the list
//   type TEXT     types into the composer
//   return        presses Return in the composer
//   edit TEXT     opens the edit popup of the first row, types the text over it, presses Return
//   attach PATH   sends a file, as the file picker does once a file is chosen
//   voice         holds the action button for a voice note and releases it
//   show          nothing: reports what the window shows at start
// A report is the step's word, the composer's text and the rows of the conversation shown
// (shown_rows), each after a "|"; "edit" adds whether the popup is open.
constexpr const char* kHandOverSteps = "QUORVEL_HAND_OVER_STEPS";
constexpr const char* kHandOverEnd = "QUORVEL_HAND_OVER_END";
constexpr const char* kHandOverReport = "QUORVEL_HAND_OVER_REPORT";
constexpr int kReportDescriptor = 50;
constexpr int kGoDescriptor = 51;

void report(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(kReportDescriptor, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += "|" + part;
    return out;
}

// What a step reports: its word, the composer, the rows shown.
std::string step_report(const std::string& word, const std::string& composer,
                        const std::vector<std::string>& rows) {
    return word + "|" + composer + joined(rows);
}

void record_voice_note(DrivenWindow& w) {
    QQuickItem* action = w.item(QStringLiteral("actionArea"));
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(wait_until([&] { return action->property("enabled").toBool(); }));
    w.settle();
    const QPoint centre = w.centre_of(action);
    QTest::mousePress(&w.window(), Qt::LeftButton, Qt::NoModifier, centre);
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.backend().recording()) << w.backend().status().toStdString();
    ASSERT_TRUE(
        wait_until([&] { return w.js(QStringLiteral("recordingElapsedMs")).toInt() >= 1200; }));
    QTest::mouseRelease(&w.window(), Qt::LeftButton, Qt::NoModifier, centre);
    QCoreApplication::processEvents();
    ASSERT_TRUE(wait_until([&] { return !w.backend().recording(); }));
}

TEST(HandOverProcess, DISABLED_RunsItsStepsAndEnds) {
    const char* steps = std::getenv(kHandOverSteps);
    const char* end = std::getenv(kHandOverEnd);
    ASSERT_TRUE(steps != nullptr && end != nullptr);
    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    ASSERT_TRUE(wait_until([&] { return backend.e2ee_ready() && backend.conversation_count() > 0; },
                           60000));
    QQuickItem* input = w.item(QStringLiteral("composerInput"));
    for (const std::string& step : lines_of(steps)) {
        const std::size_t space = step.find(' ');
        const std::string word = step.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : step.substr(space + 1);
        if (word == "select") {
            ASSERT_NO_FATAL_FAILURE(select_conversation(w, *Uuid::parse(argument)));
        } else if (word == "type") {
            w.click(input);
            w.type(QString::fromStdString(argument));
        } else if (word == "return") {
            w.key(Qt::Key_Return);
        } else if (word == "edit") {
            ASSERT_NO_FATAL_FAILURE(choose_entry(w, 0, QStringLiteral("editEntry")));
            QObject* popup = w.object(QStringLiteral("editPopup"));
            ASSERT_TRUE(wait_until([&] { return popup->property("visible").toBool(); }));
            w.clear_field();
            w.type(QString::fromStdString(argument));
            w.key(Qt::Key_Return);
        } else if (word == "attach") {
            backend.send_attachment(QString::fromStdString(argument));
        } else if (word == "voice") {
            ASSERT_NO_FATAL_FAILURE(record_voice_note(w));
        } else {
            ASSERT_EQ(word, "show");
        }
        std::string said = word;
        if (word == "edit") {
            said += w.object(QStringLiteral("editPopup"))->property("visible").toBool()
                        ? " (popup open)"
                        : "";
        }
        report(step_report(said, input->property("text").toString().toStdString(),
                           shown_rows(backend)));
    }
    if (std::string_view(end) == "close") {
        // The test tells it to close once what was handed over hangs at the server: closed
        // sooner, the window would not have begun to send it.
        pollfd go{kGoDescriptor, POLLIN, 0};
        ASSERT_TRUE(wait_until([&] { return ::poll(&go, 1, 0) > 0; }, 600000));
        w.unload();
        quorvel::app::end_process(0);
    }
    wait_until([] { return false; }, 600000);
}

// A process started below. One the test did not end (it stopped at a failure) is killed.
struct HandOverProcess {
    pid_t pid = 0;
    int reports = -1;
    int go = -1;  // a line written here tells a process that is to close to do so

    HandOverProcess() = default;
    HandOverProcess(HandOverProcess&& other) noexcept
        : pid(std::exchange(other.pid, 0)),
          reports(std::exchange(other.reports, -1)),
          go(std::exchange(other.go, -1)) {}
    HandOverProcess& operator=(HandOverProcess&& other) noexcept {
        std::swap(pid, other.pid);
        std::swap(reports, other.reports);
        std::swap(go, other.go);
        return *this;
    }
    ~HandOverProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (reports >= 0) ::close(reports);
        if (go >= 0) ::close(go);
    }
};

// Runs this program again as the process above, with the environment of this one and
// `also` besides.
std::optional<HandOverProcess> start_hand_over_process(
    const std::vector<std::string>& steps, const std::string& end,
    const std::vector<std::pair<std::string, std::string>>& also = {}) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
    int go_ends[2];
    if (::pipe2(go_ends, O_CLOEXEC) != 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return std::nullopt;
    }
    // A pipe end numbered kReportDescriptor would be overwritten by the first copy below
    // before the second copied it, leaving the process without its go pipe: every end is
    // moved above both numbers first.
    for (int* end_fd : {&pipe_ends[0], &pipe_ends[1], &go_ends[0], &go_ends[1]}) {
        const int moved = ::fcntl(*end_fd, F_DUPFD_CLOEXEC, kGoDescriptor + 1);
        ::close(*end_fd);
        *end_fd = moved;
    }
    if (std::ranges::any_of(std::array{pipe_ends[0], pipe_ends[1], go_ends[0], go_ends[1]},
                            [](int fd) { return fd < 0; })) {
        for (int fd : {pipe_ends[0], pipe_ends[1], go_ends[0], go_ends[1]})
            if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], kReportDescriptor);
    posix_spawn_file_actions_adddup2(&actions, go_ends[0], kGoDescriptor);
    std::string lines;
    for (const std::string& step : steps) lines += step + "\n";
    std::deque<quorvel::test::ScopedEnv> environment;
    environment.emplace_back(kHandOverSteps, lines.c_str());
    environment.emplace_back(kHandOverEnd, end.c_str());
    environment.emplace_back(kHandOverReport, "1");
    for (const auto& [name, value] : also) environment.emplace_back(name.c_str(), value.c_str());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string also_disabled = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=HandOverProcess.DISABLED_RunsItsStepsAndEnds";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), also_disabled.data(), filter.data(),
                               nullptr};
    HandOverProcess process;
    const int spawned =
        posix_spawn(&process.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    environment.clear();
    ::close(pipe_ends[1]);
    ::close(go_ends[0]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        ::close(go_ends[1]);
        return std::nullopt;
    }
    process.reports = pipe_ends[0];
    process.go = go_ends[1];
    return process;
}

// The next line the process reports; empty once it has ended.
std::string next_report(const HandOverProcess& process) {
    std::string line;
    char c = 0;
    while (::read(process.reports, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The longest a closed window may take to end its process, whatever is in flight.
constexpr auto kClosedWindowEnds = 2s;

// Ends the process: "kill" kills it; "close" tells it to close its window and expects it to
// have ended, as the program does, within kClosedWindowEnds of that.
void end_hand_over_process(HandOverProcess& process, const std::string& end) {
    // A descriptor that becomes readable when the process ends.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    ASSERT_GE(watch, 0);
    if (end == "kill") {
        ASSERT_EQ(::kill(process.pid, SIGKILL), 0);
    } else {
        const auto told = std::chrono::steady_clock::now();
        if (::write(process.go, "close\n", 6) != 6) {
            // It could not be told: it ended before, or lost its end of the pipe. Say which,
            // and how it ended.
            const std::string why = std::strerror(errno);
            int status = 0;
            const pid_t pid = std::exchange(process.pid, 0);
            const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
            if (running) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            ::close(watch);
            FAIL() << "the process could not be told to close its window (" << why << "); "
                   << (running ? std::string("it was still running")
                       : WIFSIGNALED(status)
                           ? "it had ended by signal " + std::to_string(WTERMSIG(status))
                           : "it had exited with " + std::to_string(WEXITSTATUS(status)));
        }
        // A process that does not end is ended after a while, so the test goes on.
        pollfd ended{watch, POLLIN, 0};
        const bool gone = ::poll(&ended, 1, 60000) == 1;
        const auto took = std::chrono::steady_clock::now() - told;
        if (!gone) ::kill(process.pid, SIGKILL);
        EXPECT_TRUE(gone) << "the process was still running a minute after its window closed";
        EXPECT_LT(took, kClosedWindowEnds)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    int status = 0;
    const pid_t pid = std::exchange(process.pid, 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(watch);
    if (end == "close") {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A local port that refuses every connection, as a server that is down does: bound and
// not listening.
class ClosedPort {
  public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------- the tests

class HandOverWindow : public SendingWindow {
  protected:
    // The server holds every request of `path` (with `method`, if given) unanswered.
    void stall(const std::string& path, const std::string& method = {}) {
        boost::json::object rule{{"path", path}, {"stall", true}, {"times", -1}};
        if (!method.empty()) rule["method"] = method;
        server().control("inject", rule);
    }
    std::size_t requests_of(const std::string& path) { return server().requests(path).size(); }

    // The next start of the window, with the server up again. It holds the reply to the
    // first request of `path` (and `method`), so the test sees what the start shows before
    // anything of it is sent; release_held() lets it go.
    void restart_holding(const std::string& path, const std::string& method = {},
                         const std::vector<std::string>& also = {}) {
        server().control("clear_injections");
        server().control("release_stalled");
        for (const std::string& held : also)
            server().control("inject", {{"path", held}, {"hold", true}});
        boost::json::object rule{{"path", path}, {"hold", true}};
        if (!method.empty()) rule["method"] = method;
        server().control("inject", rule);
        window_.load();
        ASSERT_TRUE(wait_until([&] { return backend().e2ee_ready(); }, 60000))
            << backend().status().toStdString();
    }
    void release_held(std::int64_t count = 1) {
        ASSERT_TRUE(wait_until(
            [&] { return server().control("held").at("count").as_int64() >= count; }, 60000))
            << backend().status().toStdString();
        server().control("release_held");
    }
};

// One text typed in Alice's chat with Bob or in the one with Kira.
struct Typed {
    bool to_kira = false;
    std::string text;
};

struct TextsCase {
    const char* name;
    std::vector<Typed> typed;
    const char* end;  // "close" or "kill"
};

void PrintTo(const TextsCase& c, std::ostream* out) { *out << c.name; }

class HandedOverTexts : public HandOverWindow, public ::testing::WithParamInterface<TextsCase> {};

// Texts typed and handed over with Return while the server holds their roster request;
// then the window is closed (the process ends within 2 s) or the process killed. The next
// start shows each as a pending row of its own conversation, in the order typed, and both
// composers empty; once the server answers, each arrives once, in its conversation, in
// the order typed, none glued to another.
TEST_P(HandedOverTexts, ArriveOnceInTheirOwnConversationsInTheOrderTyped) {
    const TextsCase& c = GetParam();
    const auto kira = [&](const Typed& typed) { return typed.to_kira; };
    const bool two_chats = std::any_of(c.typed.begin(), c.typed.end(), kira);
    if (two_chats) add_second_chat();
    prepare_data_directory();
    stall(roster_path(conversation_));
    if (two_chats) stall(roster_path(other_));
    const Uuid first = c.typed.front().to_kira ? other_ : conversation_;
    const std::size_t rosters = requests_of(roster_path(first));

    std::vector<std::string> steps;
    std::vector<std::string> expected;  // the reports
    std::vector<std::string> to_bob, to_kira;
    std::optional<bool> shown;  // whether Kira's chat is the one shown
    for (const Typed& typed : c.typed) {
        std::vector<std::string>& texts = typed.to_kira ? to_kira : to_bob;
        std::vector<std::string> rows;
        for (const std::string& text : texts) rows.push_back(pending(text));
        if (shown != typed.to_kira) {
            steps.push_back("select " + (typed.to_kira ? other_ : conversation_).to_string());
            expected.push_back(step_report("select", "", rows));
            shown = typed.to_kira;
        }
        steps.push_back("type " + typed.text);
        expected.push_back(step_report("type", typed.text, rows));
        steps.push_back("return");
        texts.push_back(typed.text);
        rows.push_back(pending(typed.text));
        expected.push_back(step_report("return", "", rows));
    }
    auto process = start_hand_over_process(steps, c.end);
    ASSERT_TRUE(process);
    for (const std::string& line : expected) EXPECT_EQ(next_report(*process), line);
    // The first text is on its way: its roster request hangs at the server.
    ASSERT_TRUE(wait_until([&] { return requests_of(roster_path(first)) > rosters; }, 60000));
    ASSERT_NO_FATAL_FAILURE(end_hand_over_process(*process, c.end));

    // Each conversation's queue goes on its own: both are held, so that both show pending.
    ASSERT_NO_FATAL_FAILURE(restart_holding(
        roster_path(first), {},
        two_chats ? std::vector{roster_path(first == other_ ? conversation_ : other_)}
                  : std::vector<std::string>{}));
    const auto pending_rows = [](const std::vector<std::string>& texts) {
        std::vector<std::string> rows;
        for (const std::string& text : texts) rows.push_back(pending(text));
        return rows;
    };
    select(conversation_);
    EXPECT_EQ(shown_rows(backend()), pending_rows(to_bob));
    EXPECT_EQ(composer_text(), QString());
    if (two_chats) {
        select(other_);
        EXPECT_EQ(shown_rows(backend()), pending_rows(to_kira));
        EXPECT_EQ(composer_text(), QString());
    }
    ASSERT_NO_FATAL_FAILURE(release_held(two_chats ? 2 : 1));
    for (const Uuid& chat :
         two_chats ? std::vector{conversation_, other_} : std::vector{conversation_}) {
        const std::vector<std::string>& texts = chat == other_ ? to_kira : to_bob;
        select(chat);
        ASSERT_TRUE(wake_until([&] {
            return backend().message_count() == static_cast<int>(texts.size()) && all_sent();
        })) << backend().status().toStdString();
        EXPECT_EQ(shown_rows(backend()), texts);
        EXPECT_EQ(composer_text(), QString());
    }
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), to_bob);
    EXPECT_EQ(events_for(*bob_), to_bob.size());
    if (two_chats) {
        own_sync_cycle(*kira_);
        EXPECT_EQ(stored_texts(*kira_, other_), to_kira);
        EXPECT_EQ(events_for(*kira_), to_kira.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Window, HandedOverTexts,
    ::testing::Values(
        TextsCase{"TwoInOneChatThenClose", {{false, "раз"}, {false, "два"}}, "close"},
        TextsCase{"TwoInOneChatThenKill", {{false, "раз"}, {false, "два"}}, "kill"},
        TextsCase{"ThreeInOneChatThenClose",
                  {{false, "первое сообщение"}, {false, "второе сообщение"}, {false, "третье"}},
                  "close"},
        TextsCase{"ThreeInOneChatThenKill",
                  {{false, "первое сообщение"}, {false, "второе сообщение"}, {false, "третье"}},
                  "kill"},
        TextsCase{"TwoChatsThenClose",
                  {{false, "Борису раз"}, {true, "Кире"}, {false, "Борису два"}},
                  "close"},
        TextsCase{"TwoChatsThenKill",
                  {{false, "Борису раз"}, {true, "Кире"}, {false, "Борису два"}},
                  "kill"}),
    [](const ::testing::TestParamInfo<TextsCase>& info) { return std::string(info.param.name); });

// An edit saved in the popup while the server holds the roster request: the popup closes,
// the row shows the edit pending; the window is closed (the process ends within 2 s) or the
// process killed. The next start shows the edit pending on its row, no popup; once the
// server answers the peer gets it, once.
TEST_F(HandOverWindow, AnEditHandedOverOutlivesAClosedWindowAndAKilledProcess) {
    open_window_online();
    w().click(input());
    w().type(QStringLiteral("черновик"));
    w().key(Qt::Key_Return);
    wait_status("E2EE-сообщение отправлено");
    window_.unload();

    std::string shown = "черновик";
    for (const std::string end : {"close", "kill"}) {
        SCOPED_TRACE(end);
        const std::string edit = "исправлено (" + end + ")";
        stall(roster_path());
        const std::size_t rosters = requests_of(roster_path());
        auto process =
            start_hand_over_process({"select " + conversation_.to_string(), "edit " + edit}, end);
        ASSERT_TRUE(process);
        EXPECT_EQ(next_report(*process), step_report("select", "", {shown}));
        EXPECT_EQ(next_report(*process), step_report("edit", "", {pending(edit)}));
        ASSERT_TRUE(wait_until([&] { return requests_of(roster_path()) > rosters; }, 60000));
        ASSERT_NO_FATAL_FAILURE(end_hand_over_process(*process, end));

        ASSERT_NO_FATAL_FAILURE(restart_holding(roster_path()));
        EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{pending(edit)}));
        EXPECT_FALSE(edit_popup_open());
        EXPECT_EQ(composer_text(), QString());
        ASSERT_NO_FATAL_FAILURE(release_held());
        ASSERT_TRUE(wake_until([&] { return all_sent(); })) << backend().status().toStdString();
        EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{edit}));
        EXPECT_FALSE(edit_popup_open());
        window_.unload();
        shown = edit;
    }
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), (std::vector<std::string>{shown}));
    EXPECT_EQ(events_for(*bob_), 3u) << "the message and each edit once";
}

// A file chosen, or a voice note recorded and released, while the server holds the upload
// of its blob: it shows as a pending row at once; the window is closed (the process ends
// within 2 s) or the process killed. The next start shows it pending, uploads it again (the
// blob the first upload may have left is never used) and the peer gets it, once.
class HandedOverUploads : public HandOverWindow,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(HandedOverUploads, OutliveAClosedWindowAndAKilledProcessAndArriveOnce) {
    const std::string kind = GetParam();
    quorvel::test::TempDir files;
    const std::filesystem::path file = files.path() / "отчёт.txt";
    std::ofstream(file) << "строки отчёта\n";
    const std::string step = kind == "attachment" ? "attach " + file.string() : "voice";

    prepare_data_directory();
    std::vector<std::string> rows;  // as the window shows them once sent
    for (const std::string end : {"close", "kill"}) {
        SCOPED_TRACE(end);
        stall("/v1/blobs", "POST");
        const std::size_t uploads = requests_of("/v1/blobs");
        auto process = start_hand_over_process({"select " + conversation_.to_string(), step}, end);
        ASSERT_TRUE(process);
        EXPECT_EQ(next_report(*process), step_report("select", "", rows));
        const std::string made = next_report(*process);
        const std::string prefix = step_report(step.substr(0, step.find(' ')), "", rows) + "|";
        ASSERT_TRUE(made.starts_with(prefix)) << made;
        const std::string row = made.substr(prefix.size());
        ASSERT_TRUE(row.ends_with(pending(""))) << made;
        ASSERT_TRUE(wait_until([&] { return requests_of("/v1/blobs") > uploads; }, 60000));
        ASSERT_NO_FATAL_FAILURE(end_hand_over_process(*process, end));

        ASSERT_NO_FATAL_FAILURE(restart_holding("/v1/blobs", "POST"));
        std::vector<std::string> now = rows;
        now.push_back(row);
        EXPECT_EQ(shown_rows(backend()), now);
        ASSERT_NO_FATAL_FAILURE(release_held());
        ASSERT_TRUE(wake_until([&] { return all_sent(); })) << backend().status().toStdString();
        ASSERT_EQ(backend().message_count(), static_cast<int>(now.size()));
        rows = shown_rows(backend());
        window_.unload();
    }
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_kinds(*bob_, conversation_), (std::vector<std::string>{kind, kind}));
    EXPECT_EQ(events_for(*bob_), 2u);
}

INSTANTIATE_TEST_SUITE_P(Window, HandedOverUploads, ::testing::Values("attachment", "voice"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A text handed over while the roster request hangs; the window is closed. The next start
// finds the server down: the text shows pending, the composer is empty, and a text typed
// there joins the queue behind it; that window is closed too, and its process ends within
// 2 s. With the server up, the start after sends both, once each, in the order typed.
TEST_F(HandOverWindow, WhatWaitsWhileTheServerIsDownAtTheNextStartGoesOnceWhenItIsBack) {
    prepare_data_directory();
    stall(roster_path());
    const std::size_t rosters = requests_of(roster_path());
    const std::string select = "select " + conversation_.to_string();
    auto process = start_hand_over_process({select, "type Первое", "return"}, "close");
    ASSERT_TRUE(process);
    EXPECT_EQ(next_report(*process), step_report("select", "", {}));
    EXPECT_EQ(next_report(*process), step_report("type", "Первое", {}));
    EXPECT_EQ(next_report(*process), step_report("return", "", {pending("Первое")}));
    ASSERT_TRUE(wait_until([&] { return requests_of(roster_path()) > rosters; }, 60000));
    ASSERT_NO_FATAL_FAILURE(end_hand_over_process(*process, "close"));

    {
        const ClosedPort down;
        process = start_hand_over_process({"show", select, "type Второе", "return"}, "close",
                                          {{"QUORVEL_SERVER_URL", down.url()}});
        ASSERT_TRUE(process);
        EXPECT_EQ(next_report(*process), step_report("show", "", {pending("Первое")}));
        EXPECT_EQ(next_report(*process), step_report("select", "", {pending("Первое")}));
        EXPECT_EQ(next_report(*process), step_report("type", "Второе", {pending("Первое")}));
        EXPECT_EQ(next_report(*process),
                  step_report("return", "", {pending("Первое"), pending("Второе")}));
        ASSERT_NO_FATAL_FAILURE(end_hand_over_process(*process, "close"));
    }

    ASSERT_NO_FATAL_FAILURE(restart_holding(roster_path()));
    EXPECT_EQ(shown_rows(backend()),
              (std::vector<std::string>{pending("Первое"), pending("Второе")}));
    EXPECT_EQ(composer_text(), QString());
    ASSERT_NO_FATAL_FAILURE(release_held());
    ASSERT_TRUE(wake_until([&] { return backend().message_count() == 2 && all_sent(); }))
        << backend().status().toStdString();
    EXPECT_EQ(composer_text(), QString());
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), (std::vector<std::string>{"Первое", "Второе"}));
    EXPECT_EQ(events_for(*bob_), 2u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    // The other process works in the data directory of the test that started it, and
    // records from the sound device of that test's HOME.
    const bool other_process = std::getenv(kHandOverReport) != nullptr;
    std::optional<quorvel::test::ScopedEnv> local;
    std::optional<quorvel::test::AlsaHome> sound;
    if (!other_process) {
        local.emplace("LOCALAPPDATA", (data.path() / "lad").c_str());
        // HOME is the keyring's; the sound devices come from a HOME of their own, set before
        // alsa-lib reads its configuration: an endless sine to record, and a file to play to.
        sound.emplace();
        sound->configure(std::string("pcm_type.qtclock { lib \"") + QTCLOCK_PLUGIN +
                         "\" }\npcm.!default { type asym capture.pcm { type qtclock rate 16000 "
                         "channels 1 paced true } playback.pcm { type file slave.pcm \"null\" "
                         "file \"" +
                         sound->path("out.raw").string() + "\" format \"raw\" } }\n");
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
