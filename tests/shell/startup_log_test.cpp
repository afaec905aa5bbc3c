// The start-up log line, the log file rules and the fault descriptions.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "backend/core/fault.hpp"
#include "backend/core/startup_log.hpp"
#include "test_env.hpp"

namespace fs = std::filesystem;
using namespace quorvel::app;
using quorvel::test::ScopedEnv;
using quorvel::test::TempDir;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    using namespace std::chrono;
    const sys_days date =
        year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
    return time_point_cast<system_clock::duration>(date + hours{h} + minutes{mi} + seconds{s} +
                                                   milliseconds{ms});
}

// Local time is what the line shows; pin the zone for the duration of a test.
class LocalZone {
  public:
    explicit LocalZone(const char* tz) : env_("TZ", tz) { tzset(); }
    ~LocalZone() { tzset(); }

  private:
    ScopedEnv env_;
};

}  // namespace

TEST(StartupLogLine, FormatsLocalTimeWithThreeDigitMillis) {
    LocalZone zone("UTC");
    struct Case {
        std::chrono::system_clock::time_point when;
        const char* stamp;
    } cases[] = {
        {utc(2025, 1, 31, 14, 5, 9, 123), "2025-01-31 14:05:09.123"},
        {utc(2025, 1, 31, 14, 5, 9, 7), "2025-01-31 14:05:09.007"},
        {utc(2025, 1, 31, 14, 5, 9, 0), "2025-01-31 14:05:09.000"},
        {utc(2025, 1, 31, 14, 5, 9, 999), "2025-01-31 14:05:09.999"},
        {utc(1999, 12, 31, 23, 59, 59, 50), "1999-12-31 23:59:59.050"},
        {utc(1969, 12, 31, 23, 59, 59, 999), "1969-12-31 23:59:59.999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_startup_log_line(c.when, 4242, "process started"),
                  std::string(c.stamp) + " pid=4242 process started\n");
    }
}

TEST(StartupLogLine, UsesTheLocalZoneAndKeepsTheMessageUnchanged) {
    LocalZone zone("UTC-03:00");  // POSIX sign: three hours east of UTC
    const std::string message = "panic: panicked at a.cpp:1:2:\nsecond line \xd0\xbf\xd1\x80";
    EXPECT_EQ(format_startup_log_line(utc(2025, 12, 31, 22, 30, 0, 1), 1, message),
              "2026-01-01 01:30:00.001 pid=1 " + message + "\n");
}

TEST(StartupLogFile, NothingWithoutLocalAppData) {
    TempDir tmp;
    ScopedEnv unset("LOCALAPPDATA", nullptr);
    quorvel::test::ScopedCwd cwd(tmp.path());
    write_startup_log("process started");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(StartupLogFile, CreatesMissingParentsAndAppendsLines) {
    TempDir tmp;
    const fs::path base = tmp.path() / "a" / "b";
    ScopedEnv env("LOCALAPPDATA", base.c_str());
    write_startup_log("process started");
    write_startup_log("second");

    const std::string text = read_file(base / "Quorvel" / "startup.log");
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} pid=(\d+) process started\n)"
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} pid=(\d+) second\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[1].str(), std::to_string(getpid()));
}

// The folder is the data directory too: private, like the file; parents keep the usual modes.
TEST(StartupLogFile, FolderAndFileArePrivate) {
    TempDir tmp;
    const fs::path base = tmp.path() / "a";
    ScopedEnv env("LOCALAPPDATA", base.c_str());
    const mode_t old = umask(022);
    write_startup_log("process started");
    umask(old);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(base), 0755u);
    EXPECT_EQ(mode(base / "Quorvel"), 0700u);
    EXPECT_EQ(mode(base / "Quorvel" / "startup.log"), 0600u);
}

// An empty or relative base counts as unset: nothing lands in the working directory.
TEST(StartupLogFile, EmptyOrRelativeValueWritesNothing) {
    for (const char* value : {"", "relative", "./lad", "Quorvel", "~/lad"}) {
        SCOPED_TRACE(value);
        TempDir tmp;
        quorvel::test::ScopedCwd cwd(tmp.path());
        ScopedEnv env("LOCALAPPDATA", value);
        write_startup_log("relative");
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

// Whoever prepared the folder must not choose the file this process appends to: neither the
// folder nor the file is reached through a symbolic link, whether its target exists or not.
TEST(StartupLogFile, FollowsNoSymbolicLink) {
    TempDir tmp;
    const fs::path base = tmp.path() / "lad";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(base);
    fs::create_directories(elsewhere);
    ScopedEnv env("LOCALAPPDATA", base.c_str());

    // The folder is a link to a folder of this user.
    fs::create_directory_symlink(elsewhere, base / "Quorvel");
    write_startup_log("through a folder link");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(base / "Quorvel"));
    fs::remove(base / "Quorvel");

    // The file is a link to an existing file, or to one that does not exist yet.
    fs::create_directory(base / "Quorvel");
    std::ofstream(elsewhere / "existing") << "kept";
    for (const char* target : {"existing", "missing"}) {
        SCOPED_TRACE(target);
        fs::create_symlink(elsewhere / target, base / "Quorvel" / "startup.log");
        write_startup_log("through a file link");
        EXPECT_TRUE(fs::is_symlink(base / "Quorvel" / "startup.log"));
        fs::remove(base / "Quorvel" / "startup.log");
    }
    EXPECT_EQ(read_file(elsewhere / "existing"), "kept");
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));

    // With the links gone the log is written again.
    write_startup_log("direct");
    EXPECT_NE(read_file(base / "Quorvel" / "startup.log").find(" direct\n"), std::string::npos);
}

// A FIFO in place of the file is not waited on: the caller may be the fault hook.
TEST(StartupLogFile, DoesNotBlockOnAFifo) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "Quorvel");
    ASSERT_EQ(mkfifo((tmp.path() / "Quorvel" / "startup.log").c_str(), 0600), 0);
    ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
    write_startup_log("nobody reads this");
    EXPECT_EQ(fs::status(tmp.path() / "Quorvel" / "startup.log").type(), fs::file_type::fifo);
}

// A folder of another user is refused, like the data directory; so is a file of another
// user planted in a folder of ours.
TEST(StartupLogFile, RefusesWhatAnotherUserOwns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir tmp;
    const fs::path dir = tmp.path() / "Quorvel";
    const fs::path file = dir / "startup.log";
    fs::create_directories(dir);
    ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());

    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    write_startup_log("into their folder");
    EXPECT_FALSE(fs::exists(file));

    ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
    std::ofstream(file) << "theirs\n";
    ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    write_startup_log("into their file");
    EXPECT_EQ(read_file(file), "theirs\n");

    ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
    write_startup_log("ours again");
    EXPECT_NE(read_file(file).find(" ours again\n"), std::string::npos);
}

TEST(StartupLogFile, FailuresAreSwallowed) {
    TempDir tmp;
    // "Quorvel" exists as a file, so the folder cannot be made; then the log is a folder.
    std::ofstream(tmp.path() / "Quorvel") << "x";
    {
        ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
        write_startup_log("lost");
    }
    TempDir tmp2;
    fs::create_directories(tmp2.path() / "Quorvel" / "startup.log");
    ScopedEnv env("LOCALAPPDATA", tmp2.path().c_str());
    write_startup_log("lost too");
    EXPECT_EQ(read_file(tmp.path() / "Quorvel"), "x");
    EXPECT_TRUE(fs::is_directory(tmp2.path() / "Quorvel" / "startup.log"));
}

TEST(StartupLogFile, ConcurrentWritersKeepLinesWhole) {
    TempDir tmp;
    ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) write_startup_log("thread " + std::to_string(t));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(read_file(tmp.path() / "Quorvel" / "startup.log"));
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} pid=\d+ thread [0-3])");
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 200);
}

TEST(FaultDescription, LocationThenMessage) {
    struct Case {
        const char* message;
        const char* expected_tail;
    } cases[] = {
        {"index out of bounds", ":\nindex out of bounds"},
        {"first line\nsecond line\n", ":\nfirst line\nsecond line\n"},
    };
    for (const auto& c : cases) {
        try {
            raise_fault(c.message);
            FAIL() << "raise_fault returned";
        } catch (const Fault& fault) {
            const std::string d = fault.description;
            const std::regex head(R"(panicked at .*startup_log_test\.cpp:\d+:\d+)");
            const std::string tail = c.expected_tail;
            ASSERT_GT(d.size(), tail.size());
            EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
            EXPECT_TRUE(std::regex_match(d.substr(0, d.size() - tail.size()), head)) << d;
        }
    }
}

TEST(FaultDescription, ExactLayoutAndNoMessageForm) {
    const auto here = std::source_location::current();
    const std::string loc = std::string("panicked at ") + here.file_name() + ":" +
                            std::to_string(here.line()) + ":" + std::to_string(here.column());
    EXPECT_EQ(describe_fault("boom", here), loc + ":\nboom");
    EXPECT_EQ(describe_fault(here), loc);
}

TEST(FaultHook, WritesPanicLinesAndWorkersSurvive) {
    TempDir tmp;
    ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
    bool after = false;
    std::thread worker([&] {
        guard_worker([] { raise_fault("worker broke\non two lines"); });
        guard_worker([] { throw std::runtime_error("plain exception"); });
        after = true;
    });
    worker.join();
    EXPECT_TRUE(after);

    const std::string text = read_file(tmp.path() / "Quorvel" / "startup.log");
    const std::regex expected(
        R"(\S+ \S+ pid=\d+ panic: panicked at .*startup_log_test\.cpp:\d+:\d+:\nworker broke\non two lines\n)"
        R"(\S+ \S+ pid=\d+ panic: panicked at [^\n]*:\nplain exception\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A fault in a call from Qt, and an exception nobody catches, end the process after the
// hook has logged them; nothing reaches standard error.
TEST(FaultHookDeathTest, FatalFaultsAreLoggedAndAbort) {
    TempDir tmp;
    ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());

    EXPECT_EXIT(guard_qt_call("select_conversation", [] { raise_fault("bad row"); }),
                testing::KilledBySignal(SIGABRT), "^$");
    EXPECT_EXIT(
        {
            install_startup_panic_hook();
            std::thread([] { throw std::logic_error("escaped"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "^$");

    const std::string text = read_file(tmp.path() / "Quorvel" / "startup.log");
    EXPECT_NE(text.find(":\nbad row\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" panic: fault in select_conversation\n"), std::string::npos) << text;
    EXPECT_NE(text.find(":\nescaped\n"), std::string::npos) << text;
}
