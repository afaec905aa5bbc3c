// Where the data directory is and how it is prepared.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "backend/core/data_dir.hpp"
#include "test_env.hpp"

namespace fs = std::filesystem;
using namespace quorvel::app;
using quorvel::test::ScopedEnv;
using quorvel::test::TempDir;

TEST(DataDirectoryPath, FollowsTheEnvironment) {
    struct Case {
        const char* local;  // nullptr: unset
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/srv/app", "/x/data", "/home/u", "/srv/app/Quorvel"},
        // Present but empty or relative: as if unset, never under the working directory.
        {"", "/x/data", "/home/u", "/x/data/Quorvel"},
        {"lad", "/x/data", "/home/u", "/x/data/Quorvel"},
        {"./lad", nullptr, "/home/u", "/home/u/.local/share/Quorvel"},
        {nullptr, "/x/data", "/home/u", "/x/data/Quorvel"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/Quorvel"},
        {nullptr, "", "/home/u", "/home/u/.local/share/Quorvel"},
        {nullptr, "relative/data", "/home/u", "/home/u/.local/share/Quorvel"},
    };
    for (const auto& c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(data_directory_path(), fs::path(c.expected))
            << (c.local ? c.local : "(unset)") << " " << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(DataDirectoryPath, WithoutHomeUsesThePasswordDatabase) {
    ScopedEnv local("LOCALAPPDATA", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(data_directory_path(), fs::path(me->pw_dir) / ".local" / "share" / "Quorvel");
}

class PrepareDataDirectory : public testing::Test {
  protected:
    void SetUp() override { old_umask_ = umask(022); }
    void TearDown() override { umask(old_umask_); }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    TempDir tmp_;
    mode_t old_umask_ = 0;
};

TEST_F(PrepareDataDirectory, CreatesAPrivateFolderWithItsParents) {
    ScopedEnv local("LOCALAPPDATA", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", tmp_.path().c_str());

    auto dir = prepare_data_directory();
    ASSERT_TRUE(dir.ok()) << dir.error().full();
    EXPECT_EQ(*dir, tmp_.path() / ".local" / "share" / "Quorvel");
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(mode_of(tmp_.path() / ".local" / "share"), 0755u);

    // A second start finds it and succeeds again.
    ASSERT_TRUE(prepare_data_directory().ok());
}

TEST_F(PrepareDataDirectory, LocalAppDataIsUsedAndAnExistingFolderIsKept) {
    const fs::path base = tmp_.path() / "lad";
    fs::create_directories(base / "Quorvel");
    fs::permissions(base / "Quorvel", fs::perms(0750));
    std::ofstream(base / "Quorvel" / "client.sqlite3") << "data";
    ScopedEnv local("LOCALAPPDATA", base.c_str());

    auto dir = prepare_data_directory();
    ASSERT_TRUE(dir.ok()) << dir.error().full();
    EXPECT_EQ(*dir, base / "Quorvel");
    EXPECT_EQ(mode_of(*dir), 0750u);
    EXPECT_TRUE(fs::exists(base / "Quorvel" / "client.sqlite3"));
}

TEST_F(PrepareDataDirectory, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path base = tmp_.path() / "lad";
    fs::create_directories(base / "Quorvel");
    ASSERT_EQ(chown((base / "Quorvel").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ScopedEnv local("LOCALAPPDATA", base.c_str());

    auto dir = prepare_data_directory();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "data directory " + (base / "Quorvel").string() +
                                         " is owned by another user (uid " +
                                         std::to_string(nobody->pw_uid) + ")");
}

TEST_F(PrepareDataDirectory, RefusesWhatIsNotAFolder) {
    const fs::path base = tmp_.path() / "lad";
    fs::create_directories(base);
    std::ofstream(base / "Quorvel") << "x";
    ScopedEnv local("LOCALAPPDATA", base.c_str());
    auto dir = prepare_data_directory();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(),
              "data directory " + (base / "Quorvel").string() + " is not a directory");

    // A parent that is a file.
    ScopedEnv nested("LOCALAPPDATA", (base / "Quorvel" / "deeper").c_str());
    auto below = prepare_data_directory();
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().message().rfind("create data directory ", 0), 0u)
        << below.error().message();
}

namespace {

// Another process that takes the lock file of `dir` with flock and holds it until killed.
class LockHolder {
  public:
    explicit LockHolder(const fs::path& dir) {
        const std::string command =
            "exec /usr/bin/python3 -c 'import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
            "try:\n"
            "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
            "    print(os.getpid(), \"held\", flush=True)\n"
            "except BlockingIOError:\n"
            "    print(os.getpid(), \"busy\", flush=True)\n"
            "sys.stdin.read()' " +
            (dir / kDataDirectoryLockName).string() + " < /dev/zero";
        pipe_ = ::popen(command.c_str(), "r");
        if (pipe_ != nullptr && std::fscanf(pipe_, "%d %15s", &pid_, word_) != 2) pid_ = -1;
    }
    ~LockHolder() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    bool held() const { return pid_ > 0 && std::string(word_) == "held"; }
    // Ends the process as a crash would: no chance to clean anything up.
    void crash() {
        ::kill(pid_, SIGKILL);
        ::pclose(pipe_);
        pipe_ = nullptr;
        pid_ = -1;
    }

  private:
    FILE* pipe_ = nullptr;
    int pid_ = -1;
    char word_[16] = {};
};

}  // namespace

// One process per data directory: a lock that another process holds is refused, this process
// keeps the one it took, and a holder that dies (here, killed) leaves nothing stale behind.
TEST(LockDataDirectory, OneProcessAtATimeAndNothingStaleAfterACrash) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "Quorvel";
    fs::create_directories(dir);
    {
        LockHolder other(dir);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(lock_data_directory(dir), DataDirectoryLock::in_use);
        EXPECT_EQ(lock_data_directory(dir), DataDirectoryLock::in_use);
        other.crash();
    }
    EXPECT_EQ(lock_data_directory(dir), DataDirectoryLock::held);
    // Held for the rest of this process: asked again, and by another process.
    EXPECT_EQ(lock_data_directory(dir / "."), DataDirectoryLock::held);
    LockHolder late(dir);
    EXPECT_FALSE(late.held());

    // A lock file that is a link is not followed; a folder that cannot hold one refuses.
    const fs::path linked = tmp.path() / "linked";
    fs::create_directories(linked);
    fs::create_symlink(tmp.path() / "elsewhere", linked / kDataDirectoryLockName);
    EXPECT_EQ(lock_data_directory(linked), DataDirectoryLock::unavailable);
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
    EXPECT_EQ(lock_data_directory(tmp.path() / "missing"), DataDirectoryLock::unavailable);
}

// A lock that cannot be taken says why, whatever stands in the lock file's place: a link
// (never followed), a folder, a file another user owns, or no folder at all.
TEST(LockDataDirectory, ALockThatCannotBeTakenSaysWhy) {
    TempDir tmp;
    const auto text = [](int error) {
        return std::error_code(error, std::generic_category()).message();
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> plant;
        int error;
    } cases[] = {
        {"link", [&](const fs::path& lock) { fs::create_symlink(tmp.path() / "elsewhere", lock); },
         ELOOP},
        {"folder", [](const fs::path& lock) { fs::create_directory(lock); }, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp.path() / c.name;
        fs::create_directories(dir);
        c.plant(dir / kDataDirectoryLockName);
        std::string reason;
        EXPECT_EQ(lock_data_directory(dir, &reason), DataDirectoryLock::unavailable);
        EXPECT_EQ(reason, text(c.error));
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
    std::string missing;
    EXPECT_EQ(lock_data_directory(tmp.path() / "missing", &missing),
              DataDirectoryLock::unavailable);
    EXPECT_EQ(missing, text(ENOENT));

    // A lock file of another user, in this user's folder: a child that runs as "nobody"
    // cannot open root's file. (Root opens any file, so only a child without that power
    // meets the refusal a user meets.)
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path theirs = tmp.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::permissions(tmp.path(), fs::perms(0755));
    std::ofstream(theirs / kDataDirectoryLockName) << "";
    fs::permissions(theirs / kDataDirectoryLockName, fs::perms(0600));
    const auto as_nobody = [&] {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0) {
            _exit(2);
        }
        // The folder is the child's own: only the file in it is not.
        if (::access(theirs.c_str(), W_OK | X_OK) != 0) _exit(3);
        std::string reason;
        const bool refused = lock_data_directory(theirs, &reason) == DataDirectoryLock::unavailable;
        _exit(refused && reason == text(EACCES) ? 0 : 1);
    };
    EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
}
