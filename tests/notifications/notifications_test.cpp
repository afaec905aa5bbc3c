// Desktop notifications reaching a stand-in org.freedesktop.Notifications service on a
// private session bus (the test runs under dbus-run-session).

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorvel/base/html.hpp"
#include "quorvel/notifications/notifications.hpp"

namespace quorvel::notifications {
namespace {

namespace bj = boost::json;

// The stand-in service as a child process; stops when its stdin closes.
class NotificationService {
  public:
    // Returns only once the child has written "ready", so a test can send its first notification
    // straight after construction. Each entry of `caps` becomes one trailing argument of the
    // script.
    NotificationService(const std::filesystem::path& log, std::vector<std::string> caps) {
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        const std::string script =
            std::string(source ? source : ".") + "/tests/notifications/notification_service.py";
        int in_pipe[2];
        int out_pipe[2];
        // Close-on-exec keeps the child from inheriting the write end of its own stdin pipe, which
        // would stop it from ever seeing end of file. The `dup2` copies on 0 and 1 do not carry
        // the flag and survive `execv`.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            std::vector<std::string> args{"python3", script, log.string()};
            args.insert(args.end(), caps.begin(), caps.end());
            // The pointers refer to the strings in `args`, so `args` must not change from here on;
            // `execv` needs the closing null.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/usr/bin/python3", argv.data());
            // Reached only when `execv` fails. `_exit` skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        close(in_pipe[0]);
        // With the parent's copy of the write end closed, a child that dies early gives end of
        // file below instead of a read that blocks forever.
        close(out_pipe[1]);
        to_child_ = in_pipe[1];
        // The read end stays open for the child's whole life, so nothing it writes can
        // end it with a broken pipe.
        from_child_ = out_pipe[0];
        std::string line;
        char c = 0;
        while (line.size() < 16) {
            ssize_t n = read(from_child_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line.push_back(c);
        }
        if (line != "ready") throw std::runtime_error("notification service did not start");
    }
    ~NotificationService() {
        // End of file on its stdin tells the child to stop.
        close(to_child_);
        close(from_child_);
        int status = 0;
        // Polls for up to about 5 s (50 × 100 ms) before killing; either way the child is reaped.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// A log that does not exist yet gives an empty vector, which lets callers poll for the first
// entry.
std::vector<bj::object> read_log(const std::filesystem::path& log) {
    std::vector<bj::object> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(bj::parse(line).as_object());
    return out;
}

class NotificationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs and other tests out of this directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvel-notify-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        log_ = dir_ / "notifications.jsonl";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::filesystem::path log_;
};

TEST_F(NotificationsTest, TextsForMessagesAndCallOffers) {
    auto call = notification_texts("Анна", "{\"version\":1}", true);
    EXPECT_EQ(call.summary, "Входящий звонок · Анна");
    EXPECT_EQ(call.body, "Откройте Quorvel, чтобы ответить");

    std::string long_text;
    // Each "я" takes two bytes in UTF-8, so 200 of them cut to 180 shows that the limit counts
    // characters (360 bytes kept), not bytes.
    for (int i = 0; i < 200; ++i) long_text += "я";
    auto message = notification_texts("Анна", long_text, false);
    EXPECT_EQ(message.summary, "Анна");
    std::string expected;
    for (int i = 0; i < 180; ++i) expected += "я";
    EXPECT_EQ(message.body, expected);
    EXPECT_EQ(notification_texts("t", "short", false).body, "short");

    EXPECT_EQ(escape_html_text("<b>a & b</b>"), "&lt;b&gt;a &amp; b&lt;/b&gt;");
}

TEST_F(NotificationsTest, MissingServiceIsAnErrorNotACrash) {
    // No `NotificationService` is started in this test, so the call has to report failure through
    // its result.
    auto shown = show_desktop_notification({"title", "body"});
    EXPECT_FALSE(shown);
}

TEST_F(NotificationsTest, BodyIsEscapedOnlyWhereTheServerReadsMarkup) {
    {
        // The block ends this service, and its destructor waits for the exit, before the next one
        // starts with other capabilities. Both write to the same log, hence two entries.
        NotificationService service(log_, {"body", "body-markup"});
        ASSERT_TRUE(show_desktop_notification({"Чат <1>", "<i>hi</i> & bye"}));
    }
    {
        NotificationService service(log_, {"body"});
        ASSERT_TRUE(show_desktop_notification({"Чат", "<i>hi</i>"}));
    }
    auto log = read_log(log_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("app_name").as_string(), "Quorvel");
    // The summary stays unescaped even when the service announces `body-markup`.
    EXPECT_EQ(log[0].at("summary").as_string(), "Чат <1>");
    EXPECT_EQ(log[0].at("body").as_string(), "&lt;i&gt;hi&lt;/i&gt; &amp; bye");
    EXPECT_EQ(log[1].at("body").as_string(), "<i>hi</i>");
}

TEST_F(NotificationsTest, SpawnedNotificationArrivesFromItsOwnThread) {
    NotificationService service(log_, {"body"});
    spawn_desktop_notification("Боб", "звонит", true);
    std::vector<bj::object> log;
    // The spawn call hands back no result, so the log is polled for up to about 10 s (200 × 50
    // ms), stopping at the first entry.
    for (int i = 0; i < 200 && log.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = read_log(log_);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].at("summary").as_string(), "Входящий звонок · Боб");
    EXPECT_EQ(log[0].at("body").as_string(), "Откройте Quorvel, чтобы ответить");
}

}  // namespace
}  // namespace quorvel::notifications
