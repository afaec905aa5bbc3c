// Activation with an invite and the server's health check, through ChatBackend against the
// loopback test server, with the Secret Service of a private keyring
// (tests/api/with_keyring.sh): the refusals made before any request, the server's refusals
// and broken answers (nothing is kept), a stalled and a dropped request, the success with
// everything it keeps and the sync it starts, a restart over the same data, the identity an
// unfinished link attempt left behind, and the health answers.
//
// The suite ActivationWithoutSecretService runs alone with no session bus at all.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/account/activation.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "quorvel/store/trust.hpp"
#include "run_async.hpp"
#include "test_server.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using namespace std::chrono_literals;
using quorvel::test::BackendOverStore;
using quorvel::test::pump_until;
using quorvel::testing::TestServer;
namespace secrets = quorvel::secret_store;
namespace bj = boost::json;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

QString q(std::string_view text) { return qstring_from_utf8(text); }

const char* const kSyncIdle = "E2EE-синхронизация активна";

// secret-tool reports a failure when there was nothing to clear; what counts is that the
// entry is gone afterwards.
void clear_entry(std::string_view name) {
    const std::string command =
        "secret-tool clear service com.tarnwick.quorvel username " + std::string(name);
    (void)std::system(command.c_str());
    ASSERT_EQ(secrets::read_secret(name).status, secrets::SecretReadStatus::missing);
}

class ActivationServer : public BackendOverStore {
  protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        setenv("QUORVEL_SERVER_URL", server_->base_url().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer& server() { return *server_; }

    void SetUp() override {
        BackendOverStore::SetUp();
        ASSERT_TRUE(secrets::open_secret_service());
        clear_entry(secrets::kSessionEntry);
        clear_entry(secrets::kPickleKeyEntry);
        server().control("clear_injections");
        server().control("clear_requests");
    }
    void TearDown() override {
        close_and_end_loops();
        server().control("clear_injections");
        server().control("release_stalled");
        BackendOverStore::TearDown();
    }

    // A backend over the test's data directory whose workers the test waits out at its end.
    ChatBackend& open_window() {
        ChatBackend& b = open();
        handles_.push_back(clone_qt_thread_handle(b));
        return b;
    }
    // Closes the window; a sync loop it started posts at its next wake-up, finds the window
    // gone and ends, releasing its hand-back handle.
    void close_and_end_loops() {
        close();
        const bool ended = pump_until(
            [&] {
                server().control("push_ws");
                test::pump_for(50ms);
                return std::all_of(handles_.begin(), handles_.end(),
                                   [](const QtThreadHandle& h) { return h.use_count() == 1; });
            },
            60s);
        EXPECT_TRUE(ended) << "a worker of a closed window still runs";
        handles_.clear();
    }

    std::string issue_invite() {
        return std::string(server().control("issue_invite").at("invite").as_string());
    }
    std::string invite_state(const std::string& invite) {
        return std::string(
            server().control("invite_state", {{"token", invite}}).at("state").as_string());
    }
    void inject(bj::object rule) {
        rule["path"] = "/v1/activate";
        server().control("inject", std::move(rule));
    }
    store::ClientStore local_store() const { return store::ClientStore{database_path().string()}; }

    // Activates from the window's side and waits for the result closure.
    void activate_and_wait(ChatBackend& b, const std::string& invite, const std::string& name) {
        b.activate(q(invite), q(name));
        ASSERT_TRUE(b.busy());
        ASSERT_EQ(b.status(), q(kActivatingText));
        ASSERT_TRUE(pump_until([&] { return !b.busy(); })) << b.status().toStdString();
    }

    // A failed activation keeps nothing and changes nothing but `busy` and `status`.
    void expect_nothing_kept(const ChatBackend& b, const std::string& why) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(b.activated());
        EXPECT_FALSE(b.online());
        EXPECT_FALSE(b.e2ee_ready());
        EXPECT_TRUE(b.device_id().isEmpty());
        EXPECT_TRUE(b.display_name().isEmpty());
        EXPECT_FALSE(backend_state(b).access_token.has_value());
        EXPECT_FALSE(backend_state(b).sync_started);
        EXPECT_EQ(secrets::read_secret(secrets::kSessionEntry).status,
                  secrets::SecretReadStatus::missing);
        auto account = store::load_local_account(local_store());
        ASSERT_TRUE(account) << account.error().full();
        EXPECT_FALSE(account->has_value());
        auto snapshot = store::load_crypto_snapshot(local_store());
        ASSERT_TRUE(snapshot);
        EXPECT_FALSE(snapshot->has_value());
    }

    // Waits until the window's sync loop has run a cycle.
    void wait_for_sync(const ChatBackend& b) {
        ASSERT_TRUE(pump_until([&] { return b.status() == q(kSyncIdle) && b.online(); }))
            << b.status().toStdString();
    }

  private:
    static inline TestServer* server_ = nullptr;
    std::vector<QtThreadHandle> handles_;
};

TEST_F(ActivationServer, InputTheStoreWouldRefuseIsRefusedBeforeAnyRequest) {
    ChatBackend& b = open_window();
    const std::string invite = issue_invite();
    const std::string too_long = std::string(48 * 2, 'x') + "y";                    // 97 bytes
    const std::string cyrillic_too_long = std::string("я") + std::string(95, 'x');  // 97 bytes
    struct Case {
        std::string invite;
        std::string name;
        std::string status;
    };
    const std::string name_refused =
        std::string(kNameNotStorableText) + "display name must contain 1..=96 bytes";
    const std::vector<Case> cases{
        {"", "Анна", std::string(kActivationInputMissingText)},
        {" \t\n\u3000", "Анна", std::string(kActivationInputMissingText)},
        {invite, "", std::string(kActivationInputMissingText)},
        {invite, " \u00a0 ", std::string(kActivationInputMissingText)},
        {"", "", std::string(kActivationInputMissingText)},
        {invite, too_long, name_refused},
        {invite, cyrillic_too_long, name_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_status(b, QStringLiteral("before"));
        b.activate(q(c.invite), q(c.name));
        EXPECT_FALSE(b.busy());
        EXPECT_EQ(b.status(), q(c.status));
    }
    test::pump_for(200ms);
    EXPECT_TRUE(server().requests("/v1/activate").empty());
    EXPECT_EQ(invite_state(invite), "open");
    expect_nothing_kept(b, "refused input");
}

TEST_F(ActivationServer, RefusalsAndBrokenAnswersKeepNothing) {
    ChatBackend& b = open_window();
    // An invite that an earlier activation spent.
    const std::string spent = issue_invite();
    auto first = quorvel::testing::run_async(api::activate_device(
        server().base_url(), records::make_activate_request(spent, "someone else")));
    ASSERT_TRUE(first) << first.error().full();

    const std::string invalid = "Приглашение недействительно или уже использовано";
    const std::string refused = "Сервер отклонил активацию";
    const std::string bad_reply = "Некорректный ответ сервера";
    const std::string no_connection = "Нет соединения с сервером";
    struct Case {
        std::string what;
        std::optional<bj::object> rule;  // how the server answers instead of its own handler
        bool known_invite;
        std::string status;
    };
    const std::vector<Case> cases{
        {"unknown invite", std::nullopt, false, invalid},
        {"spent invite", std::nullopt, false, invalid},
        {"403", bj::object{{"status", 403}, {"body", "{}"}}, true, refused},
        {"500", bj::object{{"status", 500}, {"body", "oops"}}, true, refused},
        {"400", bj::object{{"status", 400}, {"body", "{}"}}, true, refused},
        {"200 without a device id",
         bj::object{{"status", 200},
                    {"body",
                     "{\"user_id\":\"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b\","
                     "\"access_token\":\"at\"}"}},
         true, bad_reply},
        {"200 with a device id that is no UUID",
         bj::object{{"status", 200},
                    {"body",
                     "{\"user_id\":\"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b\","
                     "\"device_id\":\"device\",\"access_token\":\"at\"}"}},
         true, bad_reply},
        {"200 that is not JSON", bj::object{{"status", 200}, {"body", "ok"}}, true, bad_reply},
        {"200 whose body is cut off", bj::object{{"cut_body", true}}, true, bad_reply},
        {"dropped connection", bj::object{{"drop", true}}, true, no_connection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server().control("clear_requests");
        std::string invite = c.what == "spent invite" ? spent
                             : c.known_invite         ? issue_invite()
                                                      : "inv_never_issued";
        if (c.rule) inject(*c.rule);
        activate_and_wait(b, invite, "Анна");
        EXPECT_EQ(b.status(), q(c.status));
        EXPECT_EQ(server().requests("/v1/activate").size(), 1u);
        if (c.known_invite) {
            EXPECT_EQ(invite_state(invite), "open");
        }
        expect_nothing_kept(b, c.what);
    }
}

TEST_F(ActivationServer, StalledServerEndsWithNoConnectionAndASecondPressIsIgnored) {
    ChatBackend& b = open_window();
    const std::string invite = issue_invite();
    inject({{"stall", true}});
    b.activate(q(invite), q("Анна"));
    ASSERT_TRUE(b.busy());
    ASSERT_TRUE(pump_until([&] { return server().requests("/v1/activate").size() == 1; }));

    // While busy, another press changes nothing, the status included.
    test::ChangeCounter changes(b);
    b.activate(q(issue_invite()), q("Борис"));
    EXPECT_EQ(changes.total(), 0);
    EXPECT_EQ(b.status(), q(kActivatingText));

    // The request's own time-out ends it.
    ASSERT_TRUE(pump_until([&] { return !b.busy(); }, 60s));
    EXPECT_EQ(b.status(), QStringLiteral("Нет соединения с сервером"));
    EXPECT_EQ(server().requests("/v1/activate").size(), 1u);
    expect_nothing_kept(b, "stalled");
    EXPECT_EQ(invite_state(invite), "open");
}

TEST_F(ActivationServer, SuccessKeepsTheDeviceStartsSyncAndARestartComesBackSignedIn) {
    ChatBackend& b = open_window();
    std::vector<QString> statuses;
    QObject::connect(&b, &ChatBackend::statusChanged, [&] { statuses.push_back(b.status()); });
    const std::string invite = issue_invite();
    // Surrounding blanks travel and are kept as typed.
    const std::string name = " Анна ";
    activate_and_wait(b, invite, name);
    ASSERT_TRUE(b.activated()) << b.status().toStdString();

    const bj::array sent = server().requests("/v1/activate");
    ASSERT_EQ(sent.size(), 1u);
    const bj::object body = bj::parse(sent[0].at("body").as_string()).as_object();
    EXPECT_EQ(body.at("invite_token").as_string(), invite);
    EXPECT_EQ(body.at("display_name").as_string(), name);
    const bj::array& key = body.at("device_public_key").as_array();
    ASSERT_EQ(key.size(), 32u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(key[i], key[i + 16]);
    EXPECT_EQ(key[6].as_int64() >> 4, 4);
    EXPECT_EQ(invite_state(invite), "spent");

    // What the server made of it is what the window and the store hold.
    const auto state = server().control("state");
    const std::string device = b.device_id().toStdString();
    ASSERT_TRUE(Uuid::parse(device)) << device;
    bool listed = false;
    for (const auto& id : state.at("devices").as_array()) listed |= id.as_string() == device;
    EXPECT_TRUE(listed);
    EXPECT_EQ(b.display_name(), q(name));
    EXPECT_TRUE(b.e2ee_ready());
    EXPECT_TRUE(backend_state(b).sync_started);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], q(kActivatingText));
    EXPECT_EQ(statuses[1], q(kActivatedText));

    auto session = api::load_stored_session();
    ASSERT_TRUE(session) << session.error().full();
    EXPECT_EQ(*session, records::stored_session_after_activation(*backend_state(b).access_token));
    EXPECT_EQ(secrets::read_secret(secrets::kSessionEntry).value,
              "{\"version\":1,\"access_token\":\"" + session->access_token +
                  "\",\"refresh_token\":\"\",\"access_expires_at\":null,"
                  "\"refresh_expires_at\":null}");
    auto account = store::load_local_account(local_store());
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->device_id.to_string(), device);
    EXPECT_EQ((*account)->display_name, name);
    auto key_entry = secrets::load_or_create_pickle_key();
    ASSERT_TRUE(key_entry);
    EXPECT_EQ(backend_state(b).e2ee_store_key, *key_entry);

    // The sync loop the activation started founds the account's trust, publishes the keys
    // and runs its first cycle.
    wait_for_sync(b);
    EXPECT_EQ(server().requests("/v2/account/trust/genesis").size(), 1u);
    EXPECT_EQ(server().requests("/v1/devices/" + device + "/keys").size(), 1u);
    auto pinned = store::load_trust_checkpoint(local_store());
    ASSERT_TRUE(pinned && *pinned);
    EXPECT_EQ(store::get_client_metadata(local_store(), "e2ee_identity_published").value(),
              std::optional<std::string>("1"));
    auto identity = crypto_state::load_e2ee_identity(local_store(), *key_entry);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->device_id.to_string(), device);

    // A new start over the same data and keyring is signed in and syncs again, without a
    // second genesis or upload.
    close_and_end_loops();
    server().control("clear_requests");
    ChatBackend& again = open_window();
    EXPECT_TRUE(again.activated());
    EXPECT_TRUE(again.e2ee_ready());
    EXPECT_EQ(again.device_id().toStdString(), device);
    EXPECT_EQ(again.display_name(), q(name));
    EXPECT_EQ(again.status(), QStringLiteral("Сессия восстановлена · E2EE запускается"));
    again.start_sync();
    wait_for_sync(again);
    EXPECT_TRUE(server().requests("/v2/account/trust/genesis").empty());
    EXPECT_TRUE(server().requests("/v1/devices/" + device + "/keys").empty());
    EXPECT_FALSE(server().requests("/v2/sync").empty());
}

// Interim replies the server sends before its answer (100 Continue, 103 Early Hints) are
// not the answer: the activation the server made is the one the client keeps.
TEST_F(ActivationServer, InterimRepliesBeforeTheAnswerAreSkipped) {
    ChatBackend& b = open_window();
    const std::string invite = issue_invite();
    inject({{"interim", bj::array{100, 103}}});
    activate_and_wait(b, invite, "Анна");
    EXPECT_TRUE(b.activated()) << b.status().toStdString();
    EXPECT_EQ(invite_state(invite), "spent");
    const auto state = server().control("state");
    bool listed = false;
    for (const auto& id : state.at("devices").as_array()) {
        listed |= id.as_string() == b.device_id().toStdString();
    }
    EXPECT_TRUE(listed) << b.device_id().toStdString();
    wait_for_sync(b);
}

// An unfinished link attempt leaves an identity of the device it was for; an activation
// afterwards replaces it when it never went out, and leaves a published one alone.
class LeftIdentity : public ActivationServer {
  protected:
    // Stores an identity of another device, activates, and gives that device's id.
    Uuid activate_over_left_identity(ChatBackend& b, bool published) {
        auto key = secrets::load_or_create_pickle_key();
        EXPECT_TRUE(key);
        key_ = *key;
        const Uuid other = Uuid::new_v4();
        EXPECT_TRUE(crypto_state::ensure_e2ee_identity(local_store(), key_, other));
        if (published) {
            EXPECT_TRUE(store::set_client_metadata(local_store(), "e2ee_identity_published", "1"));
        }
        activate_and_wait(b, issue_invite(), "Анна");
        EXPECT_TRUE(b.activated()) << b.status().toStdString();
        return other;
    }
    std::string stored_identity_device() {
        auto identity = crypto_state::load_e2ee_identity(local_store(), key_);
        EXPECT_TRUE(identity);
        return identity ? identity->device_id.to_string() : std::string();
    }
    std::array<std::uint8_t, 32> key_{};
};

TEST_F(LeftIdentity, UnpublishedOneIsReplacedAndSyncStarts) {
    ChatBackend& b = open_window();
    activate_over_left_identity(b, false);
    EXPECT_EQ(stored_identity_device(), b.device_id().toStdString());
    wait_for_sync(b);
    EXPECT_TRUE(b.e2ee_ready());
    EXPECT_EQ(stored_identity_device(), b.device_id().toStdString());
}

TEST_F(LeftIdentity, PublishedOneStaysAndSyncStops) {
    ChatBackend& b = open_window();
    const Uuid other = activate_over_left_identity(b, true);
    EXPECT_EQ(stored_identity_device(), other.to_string());
    ASSERT_TRUE(pump_until([&] {
        return b.device_trust_state() == QStringLiteral("unavailable") ||
               b.status() == QStringLiteral("Не удалось инициализировать E2EE");
    })) << b.status().toStdString();
    EXPECT_NE(b.status(), q(kSyncIdle));
    EXPECT_EQ(stored_identity_device(), other.to_string());
}

TEST_F(ActivationServer, HealthIsExactlyOkWithinItsTimeOut) {
    ChatBackend& b = open_window();
    struct Case {
        std::string what;
        std::optional<bj::object> rule;
        bool healthy;
    };
    const std::vector<Case> cases{
        {"the server's own answer", std::nullopt, true},
        {"ok, text/html",
         bj::object{{"status", 200}, {"body", "ok"}, {"content_type", "text/html"}}, true},
        {"ok with 204", bj::object{{"status", 204}, {"body", ""}}, false},
        {"OK", bj::object{{"status", 200}, {"body", "OK"}}, false},
        {"ok and a newline", bj::object{{"status", 200}, {"body", "ok\n"}}, false},
        {"blank before ok", bj::object{{"status", 200}, {"body", " ok"}}, false},
        {"empty 200", bj::object{{"status", 200}, {"body", ""}}, false},
        {"quoted ok", bj::object{{"status", 200}, {"body", "\"ok\""}}, false},
        {"500 saying ok", bj::object{{"status", 500}, {"body", "ok"}}, false},
        {"dropped connection", bj::object{{"drop", true}}, false},
        {"body cut off", bj::object{{"cut_body", true}}, false},
        {"no answer within 8 s", bj::object{{"stall", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start from the opposite, so that each result shows.
        set_online(b, !c.healthy);
        set_status(b, QStringLiteral("before"));
        if (c.rule) {
            bj::object rule = *c.rule;
            rule["path"] = "/health";
            server().control("inject", std::move(rule));
        }
        b.check_server();
        EXPECT_FALSE(b.busy());
        EXPECT_EQ(b.status(), QStringLiteral("before"));
        ASSERT_TRUE(pump_until([&] { return b.status() != QStringLiteral("before"); }, 60s));
        EXPECT_EQ(b.online(), c.healthy);
        EXPECT_EQ(b.status(), c.healthy ? q(kServerConnectedText) : q(kServerUnavailableText));
        server().control("clear_injections");
        server().control("release_stalled");
    }
}

// No session bus: the device is activated on the server and in memory, but neither the
// session nor the E2EE key can be kept, so the account is not written and sync cannot
// start.
class ActivationWithoutSecretService : public BackendOverStore {};

TEST_F(ActivationWithoutSecretService, DeviceIsActivatedInMemoryAndSyncDoesNotStart) {
    TestServer server;
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    setenv("QUORVEL_SERVER_URL", server.base_url().c_str(), 1);
    ChatBackend& b = open();
    std::vector<QString> statuses;
    QObject::connect(&b, &ChatBackend::statusChanged, [&] { statuses.push_back(b.status()); });
    const std::string invite = std::string(server.control("issue_invite").at("invite").as_string());
    b.activate(q(invite), q("Анна"));
    ASSERT_TRUE(pump_until([&] { return !b.busy(); }));

    EXPECT_TRUE(b.activated());
    EXPECT_TRUE(b.online());
    EXPECT_FALSE(b.e2ee_ready());
    EXPECT_FALSE(b.device_id().isEmpty());
    EXPECT_EQ(b.display_name(), QStringLiteral("Анна"));
    EXPECT_TRUE(backend_state(b).access_token.has_value());
    EXPECT_FALSE(backend_state(b).e2ee_store_key.has_value());
    EXPECT_FALSE(backend_state(b).sync_started);
    // The closure shows the key's error; the sync it then asks for refuses for the key.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          QStringLiteral("Windows Credential Manager недоступен для E2EE")) !=
                statuses.end());
    EXPECT_EQ(b.status(), QStringLiteral("Хранилище E2EE недоступно"));
    auto account = store::load_local_account(store::ClientStore{database_path().string()});
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->has_value());
}

}  // namespace
