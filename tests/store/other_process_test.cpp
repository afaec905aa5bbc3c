// The store while another process uses the same file (the `sqlite3` shell reading, writing
// a settings row, taking a backup), and a kept connection that breaks under it. The other
// process matters: SQLite orders the connections of one process through its own table of
// locks, while another process sees only the locks the kernel holds for this one.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/store/account.hpp"
#include "store_test_support.hpp"

extern char** environ;

namespace quorvel::store::testing {
namespace {

struct ShellRun {
    int status = -1;  // the exit status, or -1 when the shell did not exit by itself
    std::string output;
};

// Runs the `sqlite3` shell on `database` with one command, as a user would from a terminal,
// and reads what it prints.
ShellRun run_sqlite3_shell(const std::filesystem::path& database, const std::string& command) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<std::string> args = {"sqlite3",       "-bail",           "-cmd",
                                     ".timeout 5000", database.string(), command};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ShellRun run;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        run.output = "cannot start sqlite3";
        return run;
    }
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The record locks /proc/locks lists for this process on the file at `path`.
int locks_held_on(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    int held = 0;
    for (std::string line; std::getline(locks, line);) {
        // "1: POSIX  ADVISORY  READ 1234 fe:00:5678 1073741826 1073742335"
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        if (kind == "->") fields >> kind;  // a waiting request
        fields >> mode >> access >> pid >> where;
        if (kind == "POSIX" && pid == std::to_string(::getpid()) && where == file) ++held;
    }
    return held;
}

std::vector<std::string> keys_in(Connection& connection) {
    std::vector<std::string> keys;
    auto select = connection.prepare("SELECT key FROM client_metadata ORDER BY key");
    if (!select) {
        ADD_FAILURE() << select.error().full();
        return keys;
    }
    while (true) {
        auto stepped = select->step();
        if (!stepped) {
            ADD_FAILURE() << "kept connection: " << stepped.error().full();
            return keys;
        }
        if (!*stepped) return keys;
        keys.push_back(select->row().text(0));
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// What the `sqlite3` shell finds in a store nobody has open: its integrity check, then the
// keys of client_metadata, one per line.
std::string checked_keys(const std::filesystem::path& database) {
    auto run = run_sqlite3_shell(database,
                                 "PRAGMA integrity_check; SELECT key FROM client_metadata "
                                 "ORDER BY key;");
    EXPECT_EQ(run.status, 0) << run.output;
    return trimmed(run.output);
}

class OtherProcessTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(run_sqlite3_shell(store_.path, "SELECT 1;").output, "1\n")
            << "the sqlite3 shell is needed (scripts/install-deps installs it)";
    }
    void set(std::string_view key) {
        ASSERT_TRUE(set_client_metadata(store_, key, "1").ok()) << key;
    }
    void open_into(std::optional<Connection>& connection) {
        auto opened = open_store_connection(store_);
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        connection.emplace(std::move(*opened));
    }
};

TEST_F(OtherProcessTest, AnotherProcessOpeningTheStoreChangesNothingForThisOne) {
    struct Case {
        const char* what;
        std::string command;
        std::string printed;  // what the shell prints
        bool adds_setting;    // it writes the row "asr_engine_url"
        bool copies;          // it writes a copy of the store
    };
    const auto copy = dir_ / "copy.sqlite3";
    const std::vector<Case> cases = {
        {"a read", "SELECT COUNT(*) FROM client_metadata WHERE key LIKE 'before_%';", "2", false,
         false},
        {"a settings row written as the README tells",
         "INSERT INTO client_metadata (key, value) VALUES ('asr_engine_url', "
         "'https://example.invalid/whisper.zip') ON CONFLICT(key) DO UPDATE SET value = "
         "excluded.value;",
         "", true, false},
        {"a backup", ".backup '" + copy.string() + "'", "", false, true},
    };
    const std::string read_state(kReadStateMarker);
    const std::string summaries(kSummaryProjectionMarker);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(copy);
        raw().exec("DELETE FROM client_metadata WHERE key NOT LIKE 'conversation_%'");
        // A connection kept across operations, as the sync loop and the window keep theirs,
        // and per-operation ones opened and closed around it, one of them still open while
        // the other process comes and goes.
        std::optional<Connection> kept;
        ASSERT_NO_FATAL_FAILURE(open_into(kept));
        set("before_1");
        set("before_2");
        std::optional<Connection> open_meanwhile;
        ASSERT_NO_FATAL_FAILURE(open_into(open_meanwhile));
        EXPECT_GE(locks_held_on(store_.path), 1) << "no lock on the database file";

        const ShellRun outside = run_sqlite3_shell(store_.path, c.command);
        EXPECT_EQ(outside.status, 0) << outside.output;
        EXPECT_EQ(trimmed(outside.output), c.printed);

        EXPECT_GE(locks_held_on(store_.path), 1) << "the lock is gone after the other process";
        set("after");
        // Every key, in key order.
        std::vector<std::string> keys = {"after", "before_1", "before_2", read_state, summaries};
        if (c.adds_setting) keys.insert(keys.begin() + 1, "asr_engine_url");
        EXPECT_EQ(keys_in(*kept), keys) << "the kept connection";
        EXPECT_EQ(keys_in(*open_meanwhile), keys) << "the connection open meanwhile";

        // A clean close of every connection leaves a sound store with every row.
        kept.reset();
        open_meanwhile.reset();
        std::string listed = "ok";
        for (const auto& key : keys) listed += "\n" + key;
        EXPECT_EQ(checked_keys(store_.path), listed);
        if (c.copies) {
            EXPECT_EQ(checked_keys(copy),
                      "ok\nbefore_1\nbefore_2\n" + read_state + "\n" + summaries)
                << "the backup";
        }
    }
}

// The journal is removed under a connection kept open, as an outside process may remove it
// (after a checkpoint emptied it here, so that no row goes with it); the next connection
// makes a new one. The kept connection goes on reading the removed file and fails with an
// I/O error, until it is opened again.
void remove_journal_under(const ClientStore& store) {
    RawDb db(store.path);
    // busy, frames in the journal, frames checkpointed: all written to the database file.
    EXPECT_EQ(db.rows("PRAGMA wal_checkpoint(TRUNCATE)"),
              (std::vector<std::vector<std::string>>{{"0", "0", "0"}}));
    ASSERT_TRUE(std::filesystem::remove(store.path.string() + "-wal"));
}

TEST_F(OtherProcessTest, AKeptConnectionThatBreaksIsOpenedAgain) {
    std::optional<Connection> kept;
    int opened = 0;
    auto open = [&] {
        ++opened;
        return open_store_connection(store_);
    };
    auto read = [](Connection& connection) -> Result<std::vector<std::string>> {
        auto select = connection.prepare("SELECT key FROM client_metadata ORDER BY key");
        if (!select) return std::move(select).error();
        std::vector<std::string> keys;
        while (true) {
            auto stepped = select->step();
            if (!stepped) return std::move(stepped).error();
            if (!*stepped) return keys;
            keys.push_back(select->row().text(0));
        }
    };
    set("before");
    ASSERT_TRUE(run_on_kept_connection(kept, open, read).ok());
    ASSERT_EQ(opened, 1);

    remove_journal_under(store_);
    set("after");
    auto broken = read(*kept);
    ASSERT_FALSE(broken.ok()) << "the journal's removal did not break the kept connection";
    EXPECT_EQ(broken.error().message(), "disk I/O error");
    EXPECT_TRUE(kept->broken());

    auto healed = run_on_kept_connection(kept, open, read);
    ASSERT_TRUE(healed.ok()) << healed.error().full();
    EXPECT_EQ(*healed, (std::vector<std::string>{"after", "before", std::string(kReadStateMarker),
                                                 std::string(kSummaryProjectionMarker)}));
    EXPECT_EQ(opened, 2);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->broken());

    // Writes on the new connection land in the journal every other connection reads.
    ASSERT_TRUE(run_on_kept_connection(kept, open, [](Connection& connection) {
                    return connection.execute(
                        "INSERT INTO client_metadata (key, value) VALUES ('kept', '1')");
                }).ok());
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM client_metadata WHERE key IN ('before', 'after', "
                          "'kept')"),
              "3");
    kept.reset();
    EXPECT_EQ(checked_keys(store_.path), "ok\nafter\nbefore\n" + std::string(kReadStateMarker) +
                                             "\n" + std::string(kSummaryProjectionMarker) +
                                             "\nkept");
}

TEST_F(OtherProcessTest, OnlyCorruptNotADatabaseAndIoErrorsBreakAConnection) {
    // Failures that say nothing about the connection: it is kept, and the operation is not
    // run again.
    struct Case {
        const char* what;
        const char* sql;
        const char* error;
    };
    const Case kept_after[] = {
        {"a constraint",
         "INSERT INTO local_account (singleton, user_id, device_id, display_name) "
         "VALUES (2, 'u', 'd', 'n')",
         "CHECK constraint failed: singleton = 1"},
        {"a statement SQLite cannot prepare", "SELECT missing FROM nowhere",
         "no such table: nowhere"},
    };
    for (const auto& c : kept_after) {
        SCOPED_TRACE(c.what);
        std::optional<Connection> kept;
        int opened = 0;
        int runs = 0;
        auto failed = run_on_kept_connection(
            kept,
            [&] {
                ++opened;
                return open_store_connection(store_);
            },
            [&](Connection& connection) {
                ++runs;
                return connection.execute(c.sql);
            });
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(), c.error);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(runs, 1);
        ASSERT_TRUE(kept.has_value());
        EXPECT_FALSE(kept->broken());
    }

    // A damaged page: SQLite calls the image malformed.
    raw().exec("CREATE TABLE filler (x BLOB)");
    for (int i = 0; i < 20; ++i) raw().exec("INSERT INTO filler VALUES (zeroblob(1000))");
    const int root =
        std::stoi(raw().value("SELECT rootpage FROM sqlite_master WHERE name = 'filler'"));
    const int page_size = std::stoi(raw().value("PRAGMA page_size"));
    {
        // The last connection's close writes everything into the database file.
        std::fstream file(store_.path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(root - 1) * page_size);
        const std::string garbage(static_cast<std::size_t>(page_size), '\xee');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto connection = open_store_connection(store_);
    ASSERT_TRUE(connection.ok()) << connection.error().full();
    auto damaged = connection->execute("SELECT COUNT(*), SUM(length(x)) FROM filler");
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().message(), "database disk image is malformed");
    EXPECT_TRUE(connection->broken());
}

}  // namespace
}  // namespace quorvel::store::testing
