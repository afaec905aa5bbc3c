// Where the data directory is and how it is prepared.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/data_dir.hpp"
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
