// The secret-store entries and the session refresh against a real Secret Service
// (gnome-keyring in a private D-Bus session, see with_keyring.sh) and the test server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "quorvel/api/client.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "run_async.hpp"
#include "test_server.hpp"

namespace quorvel::api {
using namespace quorvel::secret_store;
namespace {

using namespace std::chrono_literals;
using quorvel::testing::run_async;
using quorvel::testing::TestServer;

// Returns the command's standard output byte for byte. The exit status is not looked at, and a
// pipe that fails to open gives the same empty text as a command that prints nothing.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Values are passed through files so that any byte survives the shell.
void tool_store(const std::string& entry, const std::string& value) {
    char path[] = "/tmp/quorvel-secret-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size()));
    close(fd);
    // The tool takes the secret from its standard input, so the value never passes through shell
    // quoting. The file is removed once the command has finished.
    shell("secret-tool store --label=test service com.tarnwick.quorvel username " + entry + " < " +
          path);
    unlink(path);
}

// Reads an entry past the code under test, so that the stored text itself can be checked. A
// missing entry gives empty text.
std::string tool_lookup(const std::string& entry) {
    return shell("secret-tool lookup service com.tarnwick.quorvel username " + entry);
}

void tool_clear(const std::string& entry) {
    shell("secret-tool clear service com.tarnwick.quorvel username " + entry);
}

// Leaves both expiry times unset; tests that need them fill them in.
StoredSession session(std::string access, std::string refresh) {
    StoredSession s;
    s.version = 1;
    s.access_token = std::move(access);
    s.refresh_token = std::move(refresh);
    return s;
}

// Clears both entries before each test, as the keyring lives on between tests and a leftover
// session or key would change what a first load does.
class SecretStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tool_clear("default-session");
        tool_clear("default-e2ee-pickle-key");
    }
};

TEST_F(SecretStoreTest, SessionSaveLoadOverwriteAndToolReadsIt) {
    auto missing = load_stored_session();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Сохранённая сессия не найдена");

    StoredSession first = session("access-1", "");
    ASSERT_TRUE(save_stored_session(first).ok());
    auto loaded = load_stored_session();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(*loaded, first);
    // The stored text is compared whole, so field order and the explicit nulls for unset expiry
    // times are part of the format. An empty refresh token is written as an empty string and not
    // as null.
    EXPECT_EQ(tool_lookup("default-session"),
              R"({"version":1,"access_token":"access-1","refresh_token":"",)"
              R"("access_expires_at":null,"refresh_expires_at":null})");

    // Saving again replaces the entry, and the expiry times come back as the same text.
    StoredSession second = session("access-2", "refresh-2");
    second.access_expires_at = "2030-01-01T00:00:00Z";
    second.refresh_expires_at = "2030-02-01T00:00:00Z";
    ASSERT_TRUE(save_stored_session(second).ok());
    EXPECT_EQ(*load_stored_session(), second);
}

TEST_F(SecretStoreTest, DamagedSessionTextIsABareToken) {
    struct Case {
        std::string stored;
        std::string access;
    };
    // Text that does not decode as a session is taken whole as the access token, with version 0
    // and nothing else filled in. That holds for JSON without its closing brace and also for
    // well-formed JSON whose version is 300. Blanks are not trimmed.
    const Case cases[] = {
        {"abc", "abc"},
        {R"({"version":1,"access_token":"x")", R"({"version":1,"access_token":"x")"},
        {R"({"version":300,"access_token":"x"})", R"({"version":300,"access_token":"x"})"},
        {" spaced ", " spaced "},
        {"", ""},
    };
    for (const auto& c : cases) {
        tool_store("default-session", c.stored);
        auto loaded = load_stored_session();
        ASSERT_TRUE(loaded.ok()) << c.stored;
        EXPECT_EQ(loaded->version, 0) << c.stored;
        EXPECT_EQ(loaded->access_token, c.access);
        EXPECT_EQ(loaded->refresh_token, "");
        EXPECT_FALSE(loaded->access_expires_at.has_value());
    }
    // The empty bare token cannot build a client.
    auto client = new_api_client("", "https://h", load_stored_session()->access_token);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), "access token cannot be empty");
}

TEST_F(SecretStoreTest, PickleKeyIsCreatedOnceAndReadBack) {
    auto created = load_or_create_pickle_key();
    ASSERT_TRUE(created.ok()) << created.error().message();
    std::string hex = tool_lookup("default-e2ee-pickle-key");
    // 32 key bytes are stored as 64 lower-case hexadecimal digits.
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto again = load_or_create_pickle_key();
    ASSERT_TRUE(again.ok());
    // The second call must read the stored key instead of making a new one, or data encrypted
    // under the first key could no longer be opened.
    EXPECT_EQ(*again, *created);
    EXPECT_EQ(tool_lookup("default-e2ee-pickle-key"), hex);
}

TEST_F(SecretStoreTest, StoredPickleKeyForms) {
    std::array<std::uint8_t, 32> expected{};
    // Gives the bytes a0 to bf, so the text starts "a0a1a2". Each byte holds a letter digit, which
    // makes the upper-case form differ from the lower-case one.
    for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(0xa0 + i);
    std::string lower;
    for (auto b : expected) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        lower += two;
    }
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string with_bad_digit = lower;
    // Position 10 is the first digit of the sixth byte, a5, so the length stays right and only the
    // digit is bad.
    with_bad_digit[10] = 'g';

    struct Case {
        std::string stored;
        const char* error;  // nullptr: accepted
    };
    // 62 and 66 digits decode to 31 and 33 bytes and are refused for their length. 63 digits
    // cannot form whole bytes and count as damaged, so decoding comes before the length check. The
    // last row has 64 characters, and its leading blank is not skipped.
    const Case cases[] = {
        {lower, nullptr},
        {upper, nullptr},
        {lower.substr(0, 62), "Сохранённый ключ E2EE имеет неверную длину"},
        {lower + "00", "Сохранённый ключ E2EE имеет неверную длину"},
        {lower.substr(0, 63), "Сохранённый ключ E2EE повреждён"},
        {with_bad_digit, "Сохранённый ключ E2EE повреждён"},
        {" " + lower.substr(1), "Сохранённый ключ E2EE повреждён"},
    };
    for (const auto& c : cases) {
        // Written with the outside tool, because the code under test stores only keys that it made
        // itself.
        tool_store("default-e2ee-pickle-key", c.stored);
        auto key = load_or_create_pickle_key();
        if (c.error) {
            ASSERT_FALSE(key.ok()) << c.stored;
            EXPECT_EQ(key.error().message(), c.error) << c.stored;
            // A damaged key is never replaced.
            EXPECT_EQ(tool_lookup("default-e2ee-pickle-key"), c.stored);
        } else {
            ASSERT_TRUE(key.ok()) << c.stored;
            EXPECT_EQ(*key, expected);
        }
    }
}

// Six threads find no key at the same moment. If each kept the one it made, all but one would hold
// a key that the store has since lost.
TEST_F(SecretStoreTest, ConcurrentFirstLoadsAgreeOnOneKey) {
    constexpr int kThreads = 6;
    std::vector<std::array<std::uint8_t, 32>> keys(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes only its own slot, so the vector needs no lock. Failures are counted
        // and checked after the join, on the test's thread.
        threads.emplace_back([&, i] {
            auto key = load_or_create_pickle_key();
            if (key) {
                keys[i] = *key;
            } else {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    EXPECT_EQ(tool_lookup("default-e2ee-pickle-key").size(), 64u);
}

// ---------------------------------------------------------------- session refresh

class RefreshTest : public SecretStoreTest {
  protected:
    // One server serves all tests of the suite. Its authority must be in SSL_CERT_FILE before the
    // first refresh, or the handshake would be refused.
    static void SetUpTestSuite() {
        server_ = new TestServer();
        setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Clears the keyring first and then stores a session the server knows, so that current_ and
    // the stored entry are equal. Tests also call this directly to start afresh halfway through.
    void SetUp() override {
        SecretStoreTest::SetUp();
        server().control("clear_injections");
        server().control("clear_requests");
        auto seeded = server().control("seed_session");
        current_ = session(std::string(seeded.at("access_token").as_string()),
                           std::string(seeded.at("refresh_token").as_string()));
        ASSERT_TRUE(save_stored_session(current_).ok());
    }
    static TestServer& server() { return *server_; }

    // Blocks until the refresh is done, on a context of its own, which lets several threads call
    // it at once.
    Result<StoredSession> refresh(StoredSession current, RefreshOptions options = {}) {
        return run_async(
            refresh_device_session(std::move(current), server().base_url(), std::move(options)));
    }

    static TestServer* server_;
    StoredSession current_;
};

TestServer* RefreshTest::server_ = nullptr;

TEST_F(RefreshTest, ExchangesTokenAndSavesNewSession) {
    auto refreshed = refresh(current_);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
    EXPECT_EQ(refreshed->version, 1);
    EXPECT_NE(refreshed->access_token, current_.access_token);
    EXPECT_NE(refreshed->refresh_token, current_.refresh_token);
    EXPECT_TRUE(refreshed->access_expires_at.has_value());
    EXPECT_TRUE(refreshed->refresh_expires_at.has_value());
    // The new session must be in the store by the time the caller gets it, since the old tokens
    // have been exchanged.
    EXPECT_EQ(*load_stored_session(), *refreshed);

    auto sent = server().requests("/v2/sessions/refresh");
    ASSERT_EQ(sent.size(), 1u);
    // The refresh token in the body is the only credential sent; the old access token is left out.
    EXPECT_TRUE(sent[0].at("authorization").is_null());
    EXPECT_EQ(sent[0].at("body").as_string(),
              R"({"refresh_token":")" + current_.refresh_token + R"("})");
}

TEST_F(RefreshTest, ConcurrentRefreshesSendOneRequest) {
    constexpr int kWorkers = 4;
    // The filler is an error, so a worker that never stored its result fails the checks below.
    std::vector<Result<StoredSession>> results(kWorkers, Error("not run"));
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        // All workers start from the same session. One request in the log and equal results mean
        // that a single worker made the exchange and the others took over what it had saved.
        workers.emplace_back([&, i] { results[i] = refresh(current_); });
    }
    for (auto& w : workers) w.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, *results[0]);
    }
    EXPECT_EQ(server().requests("/v2/sessions/refresh").size(), 1u);
    EXPECT_EQ(*load_stored_session(), *results[0]);
}

TEST_F(RefreshTest, NewerStoredSessionIsAdoptedWithoutRequest) {
    // The server does not know these tokens, so success can only come from the store. A stored
    // session that differs from the caller's is taken as the result of someone else's refresh.
    StoredSession newer = session("newer-access", "newer-refresh");
    ASSERT_TRUE(save_stored_session(newer).ok());
    auto result = refresh(current_);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, newer);
    EXPECT_TRUE(server().requests("/v2/sessions/refresh").empty());
}

TEST_F(RefreshTest, FailuresLeaveStoredSessionUnchanged) {
    std::string long_token(4097, 'r');
    // The prepare step may change the session, the server address or the options, or inject a
    // fault. The count is the number of requests the server must have logged: 0 where the refusal
    // comes before sending, 1 where the exchange itself fails.
    struct Case {
        const char* name;
        std::function<void(StoredSession&, std::string&, RefreshOptions&)> prepare;
        const char* error;
        std::size_t requests;
    };
    const std::string rejected = "Session refresh failed: device session refresh rejected";
    const Case cases[] = {
        {"bare token",
         [](StoredSession& s, std::string&, RefreshOptions&) { s.refresh_token.clear(); },
         "Session expired and cannot be refreshed", 0},
        {"too long",
         [&](StoredSession& s, std::string&, RefreshOptions&) {
             // The long token is also saved, so that the stored session still equals the caller's.
             // Otherwise the stored one would be adopted and the length check never reached.
             s.refresh_token = long_token;
             (void)save_stored_session(s);
         },
         "Session refresh failed: refresh token has invalid length", 0},
        {"not canonical", [](StoredSession&, std::string& base, RefreshOptions&) { base += "/"; },
         "Session refresh failed: session server origin must be canonical HTTPS", 0},
        {"unauthorised",
         [](StoredSession&, std::string&, RefreshOptions&) {
             server().control("inject", {{"path", "/v2/sessions/refresh"}, {"status", 401}});
         },
         "Session refresh failed: device session refresh rejected", 1},
        {"server error",
         [](StoredSession&, std::string&, RefreshOptions&) {
             server().control("inject", {{"path", "/v2/sessions/refresh"}, {"status", 500}});
         },
         "Session refresh failed: device session refresh rejected", 1},
        {"missing field",
         [](StoredSession&, std::string&, RefreshOptions&) {
             // The answer lacks refresh_expires_at, and one missing field is enough to refuse it
             // whole.
             server().control("inject", {{"path", "/v2/sessions/refresh"},
                                         {"status", 200},
                                         {"body", R"({"access_token":"a","refresh_token":"r",)"
                                                  R"("access_expires_at":"x"})"}});
         },
         "Session refresh failed: decode refreshed device session", 1},
        {"not json",
         [](StoredSession&, std::string&, RefreshOptions&) {
             server().control("inject",
                              {{"path", "/v2/sessions/refresh"}, {"status", 200}, {"body", "<"}});
         },
         "Session refresh failed: decode refreshed device session", 1},
        {"body lost after the head",
         [](StoredSession&, std::string&, RefreshOptions&) {
             // The status is a good one here, so the lost body surfaces as a decoding error.
             server().control("inject", {{"path", "/v2/sessions/refresh"}, {"cut_body", true}});
         },
         "Session refresh failed: decode refreshed device session", 1},
        {"refusal whose body is lost",
         [](StoredSession&, std::string&, RefreshOptions&) {
             // The same lost body with status 401 is reported as a rejection: the status is judged
             // before the body is needed.
             server().control(
                 "inject", {{"path", "/v2/sessions/refresh"}, {"cut_body", true}, {"status", 401}});
         },
         "Session refresh failed: device session refresh rejected", 1},
        {"stalled",
         [](StoredSession&, std::string&, RefreshOptions& o) {
             server().control("inject", {{"path", "/v2/sessions/refresh"}, {"stall", true}});
             // Shortens the limit so that this case ends in 300 ms. The request did reach the
             // server, so it still counts as one.
             o.timeouts.request = 300ms;
         },
         "Session refresh failed: refresh device session", 1},
    };
    for (const auto& c : cases) {
        // Each case needs a new session, an empty log and no leftover injection, because the
        // counts are per case.
        SetUp();
        StoredSession current = current_;
        std::string base = server().base_url();
        RefreshOptions options;
        c.prepare(current, base, options);
        // Read after prepare, since the case with the long token changes the stored session
        // itself.
        auto before = load_stored_session();
        auto result = run_async(refresh_device_session(current, base, options));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
        EXPECT_EQ(server().requests("/v2/sessions/refresh").size(), c.requests) << c.name;
        EXPECT_EQ(*load_stored_session(), *before) << c.name;
    }
}

TEST_F(RefreshTest, FailedSaveIsRetried) {
    int calls = 0;
    RefreshOptions options;
    options.save_retry_delay = 10ms;
    options.save = [&calls](const StoredSession& s) -> Result<void> {
        // The first two calls fail and the third saves for real, so success needs exactly three
        // calls. The shortened delay above keeps the waits between them brief.
        if (++calls < 3) return Error("Не удалось сохранить сессию в системном хранилище");
        return save_stored_session(s);
    };
    auto result = refresh(current_, options);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(*load_stored_session(), *result);

    // The first half replaced the stored session, so starting again from the old current_ would
    // adopt that one and never reach the save hook.
    SetUp();
    calls = 0;
    options.save = [&calls](const StoredSession&) -> Result<void> {
        ++calls;
        return Error("Не удалось сохранить сессию в системном хранилище");
    };
    auto failed = refresh(current_, options);
    ASSERT_FALSE(failed.ok());
    // The error of the save comes back as it is, without the prefix that failed exchanges get.
    EXPECT_EQ(failed.error().message(), "Не удалось сохранить сессию в системном хранилище");
    // The hook runs once per allowed attempt, with the default count, and then the refresh gives
    // up.
    EXPECT_EQ(calls, options.save_attempts);
}

}  // namespace
}  // namespace quorvel::api
