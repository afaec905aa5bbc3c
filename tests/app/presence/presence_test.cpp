// Presence of the selected peer: the relative "last seen" texts, and refresh_presence against
// the loopback test server: the request it makes, the answers it shows, the failures it turns
// into "статус недоступен", and answers that arrive late or out of order.

#include <QCoreApplication>

#include <boost/json.hpp>
#include <limits>

#include "backend/core/state.hpp"
#include "backend/presence/presence.hpp"
#include "backend/presence/presence_internal.hpp"
#include "backend_test_support.hpp"
#include "quorvel/base/time.hpp"
#include "test_server.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::BackendOverStore;
using quorvel::test::ChangeCounter;
using quorvel::test::pump_until;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(FormatLastSeen, AgesAndTheirUnits) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::int64_t last_seen;
        std::int64_t now;
        const char* text;
    } cases[] = {
        {now, now, "только что"},
        {now - 59'999, now, "только что"},
        {now - kMinute, now, "1 мин. назад"},
        {now - 3'599'999, now, "59 мин. назад"},
        {now - kHour, now, "1 ч. назад"},
        {now - kDay + 1, now, "23 ч. назад"},
        {now - kDay, now, "1 дн. назад"},
        {now - 400 * kDay - 5, now, "400 дн. назад"},
        // A time in the future is a negative age.
        {now + kDay, now, "только что"},
        {kMax, now, "только что"},
        // A clock before the epoch reads as 0.
        {1, 0, "только что"},
        {-kMinute, 0, "1 мин. назад"},
        // An age beyond the 64-bit range counts as the largest one; no grouping of digits.
        {kMin, now, "106751991167 дн. назад"},
        {kMin, kMax, "106751991167 дн. назад"},
        {1, kMax, "106751991167 дн. назад"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_last_seen(c.last_seen, c.now), c.text)
            << c.last_seen << " seen at " << c.now;
    }
}

TEST(FormatLastSeen, PresenceLineOfAnAnswer) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        api::PresenceReply reply;
        const char* text;
    } cases[] = {
        {{true, 0}, "в сети"},
        {{true, now - 5 * kMinute}, "в сети"},
        {{false, 0}, "не в сети"},
        {{false, -7}, "не в сети"},
        {{false, 1}, "был(а) в сети 19675 дн. назад"},
        {{false, now - 59'999}, "был(а) в сети только что"},
        {{false, now - 5 * kMinute}, "был(а) в сети 5 мин. назад"},
        {{false, now + kHour}, "был(а) в сети только что"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(presence_text(c.reply, now), c.text) << c.reply.last_seen_ms;
    }
}

class Presence : public BackendOverStore {
  protected:
    static void SetUpTestSuite() {
        server_ = new quorvel::testing::TestServer();
        setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static quorvel::testing::TestServer& server() { return *server_; }

    void SetUp() override {
        BackendOverStore::SetUp();
        setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1);
        server().control("clear_injections");
        asker_ = server().control("seed_session", {{"display_name", "Asker"}});
        peer_ = id_of(server().control("seed_session", {{"display_name", "Peer"}}));
        other_ = id_of(server().control("seed_session", {{"display_name", "Other"}}));
        seed().commit();
        ChatBackend& b = open();
        // The session a restored or activated device holds.
        backend_state_mut(b).access_token = token();
        b.setSelected_peer_id(QString::fromStdString(peer_));
    }

    static std::string id_of(const boost::json::object& account) {
        return std::string(account.at("device_id").as_string());
    }
    std::string token() const { return std::string(asker_.at("access_token").as_string()); }
    std::string presence_path(const std::string& device) const {
        return "/v1/devices/" + device + "/presence";
    }
    void set_presence(const std::string& device, boost::json::value presence) {
        server().control("set_presence", {{"device_id", device}, {"presence", presence}});
    }
    void inject(const std::string& device, boost::json::object rule) {
        rule["path"] = presence_path(device);
        server().control("inject", rule);
    }
    int held() { return static_cast<int>(server().control("held").at("count").as_int64()); }

    // Asks once and waits for every answer still to come.
    void refresh_and_settle() {
        refresh_presence(backend());
        settle();
    }
    void settle() {
        ASSERT_TRUE(
            pump_until([&] { return backend_state(backend()).presence_answers_pending == 0; }));
    }
    QString line() { return backend().peer_presence(); }

    static inline quorvel::testing::TestServer* server_ = nullptr;
    boost::json::object asker_;
    std::string peer_;
    std::string other_;
};

TEST_F(Presence, AsksForTheSelectedPeerWithTheTokenAndShowsItsState) {
    ChatBackend& b = backend();
    EXPECT_EQ(line(), QStringLiteral("Статус неизвестен"));

    // Seeded and never used: the server has never seen the peer.
    ChangeCounter changes(b);
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("не в сети"));
    EXPECT_FALSE(b.peer_online());
    EXPECT_EQ(changes.of("peer_presence"), 1);
    EXPECT_EQ(changes.of("busy"), 0);
    EXPECT_EQ(changes.of("status"), 0);
    auto sent = server().requests(presence_path(peer_));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("method").as_string(), "GET");
    EXPECT_EQ(sent[0].at("authorization").as_string(), "Bearer " + token());

    // The peer's own requests make it seen.
    server().control("set_last_seen", {{"device_id", peer_}, {"last_seen_ms", now_unix_ms()}});
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("был(а) в сети только что"));
    server().control("set_last_seen",
                     {{"device_id", peer_}, {"last_seen_ms", now_unix_ms() - 3 * kHour - 1000}});
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("был(а) в сети 3 ч. назад"));

    // The same answer again changes nothing.
    ChangeCounter again(b);
    refresh_and_settle();
    EXPECT_EQ(again.total(), 0);
}

TEST_F(Presence, OnlyTheTwoMembersOfTheirOwnTypesAreRead) {
    ChatBackend& b = backend();
    const std::int64_t five_minutes_ago = now_unix_ms() - 5 * kMinute - 1000;
    struct Case {
        const char* json;
        bool online;
        QString text;
    } cases[] = {
        {R"({"online":true,"last_seen_ms":0})", true, QStringLiteral("в сети")},
        {R"({"online":true})", true, QStringLiteral("в сети")},
        {R"({"online":"true","last_seen_ms":0})", false, QStringLiteral("не в сети")},
        {R"({"online":false})", false, QStringLiteral("не в сети")},
        {R"({"online":false,"last_seen_ms":-5})", false, QStringLiteral("не в сети")},
        {R"({"online":false,"last_seen_ms":1.5e12})", false, QStringLiteral("не в сети")},
        {R"({"online":false,"last_seen_ms":"123"})", false, QStringLiteral("не в сети")},
        {R"({"online":1,"last_seen_ms":18446744073709551615})", false, QStringLiteral("не в сети")},
        {R"({"online":null,"last_seen_ms":FIVE,"extra":[1,2]})", false,
         QStringLiteral("был(а) в сети 5 мин. назад")},
        // Valid JSON that is not an object: both members missing.
        {R"([true])", false, QStringLiteral("не в сети")},
        {R"("online")", false, QStringLiteral("не в сети")},
        {R"(null)", false, QStringLiteral("не в сети")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string body = c.json;
        if (auto at = body.find("FIVE"); at != std::string::npos) {
            body.replace(at, 4, std::to_string(five_minutes_ago));
        }
        // Start from the opposite state, so every field is seen to change.
        b.setPeer_online(!c.online);
        b.setPeer_presence(QStringLiteral("—"));
        inject(peer_, {{"status", 200}, {"body", body}});
        refresh_and_settle();
        EXPECT_EQ(b.peer_online(), c.online);
        EXPECT_EQ(line(), c.text);
    }
}

TEST_F(Presence, EveryFailureShowsUnavailableWithoutItsCause) {
    ChatBackend& b = backend();
    const QString status = b.status();
    struct Case {
        const char* name;
        boost::json::object rule;  // injected on the peer's presence path
    } cases[] = {
        {"server error", {{"status", 500}, {"body", R"({"online":true})"}}},
        {"refused", {{"status", 401}, {"body", R"({"error":"unauthorized"})"}}},
        {"not JSON", {{"status", 200}, {"body", R"({"online":true)"}}},
        {"empty body", {{"status", 200}, {"body", ""}}},
        {"connection dropped", {{"drop", true}}},
        {"body cut short", {{"cut_body", true}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.setPeer_online(true);
        b.setPeer_presence(QStringLiteral("в сети"));
        inject(peer_, c.rule);
        refresh_and_settle();
        EXPECT_FALSE(b.peer_online());
        EXPECT_EQ(line(), QStringLiteral("статус недоступен"));
        EXPECT_EQ(b.status(), status) << "the cause is not shown";
    }

    // A peer the server does not know: 404.
    b.setPeer_presence(QStringLiteral("в сети"));
    b.setSelected_peer_id(QString::fromStdString(Uuid::new_v4().to_string()));
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("статус недоступен"));

    // A token the server no longer takes.
    b.setSelected_peer_id(QString::fromStdString(peer_));
    b.setPeer_presence(QStringLiteral("в сети"));
    server().control("revoke_access_token", {{"token", token()}});
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("статус недоступен"));

    // A token that cannot be sent, and a server address that is not one: no request at all.
    server().control("clear_requests");
    for (const char* bad_token : {"tok\r\nX-Injected: 1", " "}) {
        b.setPeer_presence(QStringLiteral("в сети"));
        backend_state_mut(b).access_token = bad_token;
        refresh_and_settle();
        EXPECT_EQ(line(), QStringLiteral("статус недоступен"));
    }
    backend_state_mut(b).access_token = token();
    setenv("QUORVEL_SERVER_URL", "http://127.0.0.1:9", 1);
    b.setPeer_presence(QStringLiteral("в сети"));
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("статус недоступен"));
    EXPECT_EQ(server().requests(presence_path(peer_)).size(), 0u);

    // No server at all behind the address (a closed local port).
    setenv("QUORVEL_SERVER_URL", "https://127.0.0.1:9", 1);
    b.setPeer_presence(QStringLiteral("в сети"));
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("статус недоступен"));
}

TEST_F(Presence, NothingHappensWithoutATokenAndAnUnknownPeerIsUnknown) {
    ChatBackend& b = backend();
    backend_state_mut(b).access_token.reset();
    b.setPeer_online(true);
    b.setPeer_presence(QStringLiteral("в сети"));
    ChangeCounter changes(b);
    refresh_presence(b);
    EXPECT_EQ(backend_state(b).presence_answers_pending, 0u);
    EXPECT_EQ(changes.total(), 0);

    backend_state_mut(b).access_token = token();
    for (const char* peer : {"", "not-a-device", "{00000000-0000-0000-0000-000000000000"}) {
        SCOPED_TRACE(peer);
        b.setPeer_online(true);
        b.setPeer_presence(QStringLiteral("в сети"));
        b.setSelected_peer_id(QString::fromUtf8(peer));
        refresh_presence(b);
        // Decided at once, without asking anyone.
        EXPECT_EQ(backend_state(b).presence_answers_pending, 0u);
        EXPECT_FALSE(b.peer_online());
        EXPECT_EQ(line(), QStringLiteral("Статус неизвестен"));
    }
    EXPECT_EQ(server().requests(presence_path(peer_)).size(), 0u);
}

// An older answer that arrives after a newer one is dropped; the newest one stays shown.
TEST_F(Presence, ALateAnswerNeverReplacesANewerOne) {
    ChatBackend& b = backend();
    // The first answer is made while the peer is offline and held back...
    inject(peer_, {{"hold", true}});
    refresh_presence(b);
    ASSERT_TRUE(pump_until([&] { return held() == 1; }));
    // ...the peer comes online and a second request is answered at once.
    set_presence(peer_, boost::json::object{{"online", true}, {"last_seen_ms", 5}});
    refresh_presence(b);
    ASSERT_TRUE(pump_until([&] { return backend_state(b).presence_answers_pending == 1; }));
    EXPECT_EQ(line(), QStringLiteral("в сети"));
    EXPECT_TRUE(b.peer_online());

    ChangeCounter changes(b);
    server().control("release_held");
    settle();
    EXPECT_EQ(changes.total(), 0);
    EXPECT_EQ(line(), QStringLiteral("в сети"));

    // An older answer that comes first is shown, until the newer one replaces it.
    set_presence(peer_, nullptr);
    inject(peer_, {{"hold", true}});
    refresh_presence(b);
    ASSERT_TRUE(pump_until([&] { return held() == 1; }));
    set_presence(peer_, boost::json::object{{"online", false}, {"last_seen_ms", 5}});
    inject(peer_, {{"hold", true}});
    refresh_presence(b);
    ASSERT_TRUE(pump_until([&] { return held() == 2; }));
    server().control("release_held", {{"count", 1}});
    ASSERT_TRUE(pump_until([&] { return backend_state(b).presence_answers_pending == 1; }));
    EXPECT_EQ(line(), QStringLiteral("не в сети"));
    server().control("release_held");
    settle();
    EXPECT_EQ(line(), QString::fromStdString("был(а) в сети " + format_last_seen(5)));
}

// An answer about a peer that is no longer selected is not shown under another peer.
TEST_F(Presence, AnAnswerForAPeerNoLongerSelectedIsDropped) {
    ChatBackend& b = backend();
    set_presence(peer_, boost::json::object{{"online", true}});
    inject(peer_, {{"hold", true}});
    refresh_presence(b);
    ASSERT_TRUE(pump_until([&] { return held() == 1; }));

    // The selection moves to a group (no peer), then to another peer.
    b.setSelected_peer_id(QString());
    refresh_presence(b);
    EXPECT_EQ(line(), QStringLiteral("Статус неизвестен"));
    ChangeCounter changes(b);
    server().control("release_held");
    settle();
    EXPECT_EQ(changes.total(), 0);
    EXPECT_FALSE(b.peer_online());

    inject(peer_, {{"hold", true}});
    b.setSelected_peer_id(QString::fromStdString(peer_));
    refresh_presence(b);
    ASSERT_TRUE(pump_until([&] { return held() == 1; }));
    b.setSelected_peer_id(QString::fromStdString(other_));
    server().control("release_held");
    settle();
    EXPECT_EQ(line(), QStringLiteral("Статус неизвестен"));
    EXPECT_FALSE(b.peer_online());
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("не в сети"));

    // Back on the first peer, its answer is shown again.
    b.setSelected_peer_id(QString::fromStdString(peer_));
    refresh_and_settle();
    EXPECT_EQ(line(), QStringLiteral("в сети"));
    EXPECT_TRUE(b.peer_online());
}

// A backend closed while its request is out: the late answer finds it gone.
TEST_F(Presence, AnAnswerAfterTheBackendIsGoneIsDropped) {
    inject(peer_, {{"hold", true}});
    refresh_presence(backend());
    ASSERT_TRUE(pump_until([&] { return held() == 1; }));
    app::QtThreadHandle handle = app::clone_qt_thread_handle(backend());
    close();
    server().control("release_held");
    EXPECT_TRUE(pump_until([&] { return handle.use_count() == 1; }));
}

}  // namespace
