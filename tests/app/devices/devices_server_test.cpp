// The account device list and the issuer side of device links, from a real ChatBackend that
// started over a real store with its session and E2EE key in a private keyring, against the
// loopback test server and its trust chains and issued links. Runs inside
// tests/api/with_keyring.sh.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/devices/devices_internal.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "server_suite.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using namespace std::chrono_literals;
using quorvel::sync::testing::Device;
using quorvel::test::ChangeCounter;
using quorvel::test::pump_for;
using quorvel::test::pump_until;
namespace bj = boost::json;
namespace fs = std::filesystem;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

constexpr const char* kPresenceText =
    "Управление доверенными устройствами доступно только с системной проверкой пользователя";

std::string str(const bj::value& value) { return std::string(value.as_string()); }

QString q(std::string_view text) { return qstring_from_utf8(text); }

// The device's keys as a chain transition names it.
bj::object chain_subject(const Device& device) {
    auto identity = crypto_state::load_e2ee_identity(device.store, crypto::PickleKey(device.key));
    if (!identity) throw std::runtime_error(identity.error().full());
    auto keys = crypto::parse_local_identity_keys(*identity);
    if (!keys) throw std::runtime_error(keys.error().full());
    return {{"device_id", device.device_id.to_string()},
            {"signing_key", encode_base64url(keys->ed25519)},
            {"olm_key", encode_base64url(keys->curve25519)}};
}

// Runs SQL on the device's store as a damaged or tampered file would leave it.
void tamper(const Device& device, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(device.store.path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

class DevicesServerTest : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        root_ = quorvel::test::make_temp_dir("quorvel-devices");
        setenv("LOCALAPPDATA", root_.c_str(), 1);
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        server().control("clear_injections");
        server().control("clear_requests");
        multi_device_hooks().timeouts = api::HttpTimeouts{5000ms, 5000ms};
    }
    void TearDown() override {
        backend_.reset();
        QCoreApplication::processEvents();
        server().control("release_stalled");
        server().control("clear_injections");
        multi_device_hooks().timeouts.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // An account whose chain the server's devices founded: "s1" founds it with a name and a
    // platform full of invisible characters and admits "s2", then leaves; "s2" admits our
    // device. The server lists s1 (revoked), s2 and ours, in that order.
    std::unique_ptr<Device> account_with_three_devices() {
        auto device = sync::testing::make_device(server(), "Мой компьютер");
        const std::string user = device->user_id.to_string();
        server().control("trust_chain_build",
                         {{"user_id", user},
                          {"steps", bj::array{bj::object{{"action", "genesis"},
                                                         {"actor", "s1-" + user},
                                                         {"name", "Ноу\x07тбук   Pro\xe2\x80\x8b"},
                                                         {"platform", " linux\t"}},
                                              bj::object{{"action", "add"},
                                                         {"actor", "s1-" + user},
                                                         {"subject", "s2-" + user},
                                                         {"name", "Телефон"},
                                                         {"platform", "android"}},
                                              bj::object{{"action", "revoke"},
                                                         {"actor", "s1-" + user},
                                                         {"subject", "s1-" + user}},
                                              bj::object{{"action", "add"},
                                                         {"actor", "s2-" + user},
                                                         {"subject_device", chain_subject(*device)},
                                                         {"name", "Мой компьютер"},
                                                         {"platform", "linux"}}}}});
        return device;
    }

    // The server's id of one of its own devices in this account.
    std::string server_device(const Device& device, const std::string& label) {
        auto built = server().control(
            "trust_chain_build", {{"user_id", device.user_id.to_string()}, {"steps", bj::array{}}});
        return str(built.at("devices").at(label + "-" + device.user_id.to_string()));
    }

    // The window's backend as the application starts it over the device's data directory,
    // with the session and the E2EE key in the Secret Service.
    ChatBackend& start_backend(const Device& device) {
        fs::create_directory_symlink(device.dir, root_ / "Quorvel");
        api::StoredSession session;
        session.version = 1;
        session.access_token = device.token;
        session.refresh_token = device.refresh_token;
        session.access_expires_at = "2999-01-01T00:00:00Z";
        EXPECT_TRUE(api::save_stored_session(session));
        EXPECT_TRUE(
            secret_store::write_secret(secret_store::kPickleKeyEntry, hex_encode(device.key)));
        backend_ = std::make_unique<ChatBackend>();
        EXPECT_TRUE(backend_->activated());
        EXPECT_EQ(backend_->device_id(), q(device.device_id.to_string()));
        return *backend_;
    }

    // Starts a refresh and waits until it has ended; the state it ended in.
    static QString refreshed(ChatBackend& backend) {
        backend.refresh_account_devices();
        EXPECT_EQ(backend.device_trust_state(), QStringLiteral("loading"));
        EXPECT_TRUE(pump_until([&] { return backend.device_trust_state() != "loading"; }));
        return backend.device_trust_state();
    }

    static bj::object entry(const ChatBackend& backend, int index) {
        const QString text = backend.account_device_at(index);
        if (text.isEmpty()) return {};
        return bj::parse(text.toStdString()).as_object();
    }

    // (name, platform, state, current) of every listed device.
    static std::vector<std::string> shown(const ChatBackend& backend) {
        std::vector<std::string> out;
        for (int i = 0; i < backend.account_device_count(); ++i) {
            const bj::object e = entry(backend, i);
            out.push_back(str(e.at("name")) + " | " + str(e.at("platform")) + " | " +
                          str(e.at("state")) + (e.at("current").as_bool() ? " | current" : ""));
        }
        return out;
    }

    std::size_t requests_to(const std::string& path, const std::string& method = "GET") {
        std::size_t n = 0;
        for (const auto& r : server().requests(path)) {
            if (str(r.at("method")) == method) ++n;
        }
        return n;
    }

    // Whether any request about a device link reached the server.
    bool asked_for_links() {
        // The reply is kept for the loop: the range of a temporary's member would dangle.
        const auto log = server().control("requests");
        for (const auto& r : log.at("requests").as_array()) {
            if (str(r.at("path")).rfind("/v2/device-links", 0) == 0) return true;
        }
        return false;
    }

    fs::path root_;
    std::unique_ptr<ChatBackend> backend_;
};

// ---------------------------------------------------------------- device list

TEST_F(DevicesServerTest, RefreshShowsTheVerifiedDevicesThisDeviceFirstWithCleanNames) {
    auto device = account_with_three_devices();
    ChatBackend& backend = start_backend(*device);
    EXPECT_EQ(backend.device_trust_state(), QStringLiteral("not_verified"));
    EXPECT_EQ(backend.account_device_count(), 0);
    EXPECT_EQ(backend.account_device_at(0), QString());
    EXPECT_EQ(backend.account_device_at(-3), QString());

    // A second call while the first runs is ignored: one fetch of the list.
    backend.refresh_account_devices();
    backend.refresh_account_devices();
    ASSERT_TRUE(pump_until([&] { return backend.device_trust_state() != "loading"; }));
    EXPECT_EQ(backend.device_trust_state(), QStringLiteral("verified"));
    EXPECT_EQ(requests_to("/v2/account/devices"), 1u);

    ASSERT_EQ(backend.account_device_count(), 3);
    EXPECT_EQ(shown(backend), (std::vector<std::string>{
                                  "Мой компьютер | linux | active | current",
                                  "Телефон | android | active",
                                  "Ноутбук Pro | linux | revoked",
                              }));
    // The row text: seven members in their order, no last-seen time as null.
    const std::string s1 = server_device(*device, "s1");
    const bj::object listed =
        server()
            .control("trust_view", {{"device_id", device->device_id.to_string()}})
            .at("devices")
            .at("devices")
            .as_array()
            .at(0)
            .as_object();
    ASSERT_EQ(str(listed.at("device_id")), s1);
    EXPECT_EQ(backend.account_device_at(2),
              q("{\"device_id\":\"" + s1 +
                "\",\"name\":\"Ноутбук Pro\",\"platform\":\"linux\",\"state\":\"revoked\","
                "\"added_at_ms\":" +
                std::to_string(listed.at("added_at_ms").as_int64()) +
                ",\"last_seen_at_ms\":null,\"current\":false}"));
    EXPECT_EQ(backend.account_device_at(-3), backend.account_device_at(0));
    EXPECT_EQ(backend.account_device_at(3), QString());
    // The verified list was stored: a later start shows it before any refresh.
    backend_.reset();
    backend_ = std::make_unique<ChatBackend>();
    EXPECT_EQ(backend_->account_device_count(), 3);
    EXPECT_EQ(str(entry(*backend_, 0).at("device_id")), device->device_id.to_string());
}

// A device revoked elsewhere keeps the count the same; the refresh still replaces the rows,
// and says so through the trust state, not the count.
TEST_F(DevicesServerTest, ARevocationWithTheSameCountStillChangesTheRows) {
    auto device = account_with_three_devices();
    ChatBackend& backend = start_backend(*device);
    ASSERT_EQ(refreshed(backend), QStringLiteral("verified"));
    ASSERT_EQ(shown(backend)[1], "Телефон | android | active");

    server().control(
        "trust_chain_build",
        {{"user_id", device->user_id.to_string()},
         {"steps", bj::array{bj::object{{"action", "revoke"},
                                        {"actor", "s2-" + device->user_id.to_string()},
                                        {"subject", "s2-" + device->user_id.to_string()}}}}});
    ChangeCounter changes(backend);
    ASSERT_EQ(refreshed(backend), QStringLiteral("verified"));
    EXPECT_EQ(changes.of("account_device_count"), 0);
    EXPECT_EQ(changes.of("device_trust_state"), 2);  // loading, verified
    EXPECT_EQ(shown(backend), (std::vector<std::string>{
                                  "Мой компьютер | linux | active | current",
                                  "Ноутбук Pro | linux | revoked",
                                  "Телефон | android | revoked",
                              }));
}

// What the server's records may carry: the second key names of the time stamps, an RFC 3339
// time, and the old name of the incomplete state, on a device the chain does not list.
TEST_F(DevicesServerTest, DeviceRecordsAreReadInEveryFormTheServerMaySend) {
    auto device = account_with_three_devices();
    ChatBackend& backend = start_backend(*device);
    bj::object reply = server()
                           .control("trust_view", {{"device_id", device->device_id.to_string()}})
                           .at("devices")
                           .as_object();
    const std::string joining = Uuid::new_v4().to_string();
    reply["devices"].as_array().push_back(bj::object{{"device_id", joining},
                                                     {"name", "Планшет"},
                                                     {"platform", "ipados"},
                                                     {"state", "pending_key_setup"},
                                                     {"created_at", "1970-01-01T00:00:01.500Z"},
                                                     {"last_seen_at", nullptr},
                                                     {"current", false}});
    reply["devices"].as_array().at(1).as_object()["last_seen_at_ms"] = 1500;
    server().control("set_route", {{"method", "GET"},
                                   {"path", "/v2/account/devices"},
                                   {"status", 200},
                                   {"body", bj::serialize(reply)}});
    ASSERT_EQ(refreshed(backend), QStringLiteral("verified"));
    ASSERT_EQ(backend.account_device_count(), 4);
    // Active, then incomplete, then revoked.
    EXPECT_EQ(str(entry(backend, 2).at("device_id")), joining);
    EXPECT_EQ(backend.account_device_at(2),
              q("{\"device_id\":\"" + joining +
                "\",\"name\":\"Планшет\",\"platform\":\"ipados\",\"state\":\"incomplete\","
                "\"added_at_ms\":1500,\"last_seen_at_ms\":null,\"current\":false}"));
    EXPECT_EQ(entry(backend, 1).at("last_seen_at_ms").as_int64(), 1500);
}

// Every failure ends "loading" with the state the window shows, keeps the last verified
// list and its count, and leaves the status line alone.
TEST_F(DevicesServerTest, FailuresKeepTheLastVerifiedListAndNameTheirKind) {
    struct Case {
        const char* name;
        std::function<void(Device&)> arrange;
        const char* state;
    };
    const Case cases[] = {
        {"refused list",
         [&](Device&) {
             server().control("inject", {{"path", "/v2/account/devices"}, {"status", 500}});
         },
         "offline"},
        {"list not a record",
         [&](Device&) {
             server().control("inject",
                              {{"path", "/v2/account/devices"}, {"status", 200}, {"body", "[]"}});
         },
         "offline"},
        {"stalled list",
         [&](Device&) {
             multi_device_hooks().timeouts = api::HttpTimeouts{1000ms, 1500ms};
             server().control("inject", {{"path", "/v2/account/devices"}, {"stall", true}});
         },
         "offline"},
        {"stored chain shorter than the pin",
         [&](Device& d) {
             tamper(d,
                    "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL; "
                    "DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'; "
                    "DELETE FROM local_trust_transitions WHERE sequence = "
                    "(SELECT MAX(sequence) FROM local_trust_transitions)");
         },
         "rollback"},
        {"stored chain with another head than the pin",
         [&](Device& d) {
             tamper(d,
                    "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL, "
                    "head_hash = zeroblob(32); "
                    "DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'");
         },
         "fork"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = account_with_three_devices();
        ChatBackend& backend = start_backend(*device);
        ASSERT_EQ(refreshed(backend), QStringLiteral("verified"));
        const std::vector<std::string> before = shown(backend);
        set_status(backend, QStringLiteral("статус"));

        c.arrange(*device);
        EXPECT_EQ(refreshed(backend), q(c.state));
        EXPECT_EQ(backend.account_device_count(), 3);
        EXPECT_EQ(shown(backend), before);
        EXPECT_EQ(backend.status(), QStringLiteral("статус"));

        TearDown();
        SetUp();
    }
}

TEST_F(DevicesServerTest, MissingInputsGiveUnavailableWithoutARequest) {
    auto device = account_with_three_devices();
    ChatBackend& backend = start_backend(*device);
    struct Case {
        const char* name;
        std::function<void(ChatBackendState&)> drop;
    };
    const Case cases[] = {
        {"no token", [](ChatBackendState& s) { s.access_token.reset(); }},
        {"no store", [](ChatBackendState& s) { s.store_path.reset(); }},
        {"no device id", [](ChatBackendState& s) { s.properties.device_id = "not-a-uuid"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatBackendState& state = backend_state_mut(backend);
        const auto token = state.access_token;
        const auto store = state.store_path;
        const QString id = state.properties.device_id;
        set_device_trust_state(backend, QStringLiteral("verified"));
        c.drop(state);
        backend.refresh_account_devices();
        EXPECT_EQ(backend.device_trust_state(), QStringLiteral("unavailable"));
        state.access_token = token;
        state.store_path = store;
        state.properties.device_id = id;
    }
    pump_for(200ms);
    EXPECT_EQ(requests_to("/v2/account/devices"), 0u);
}

TEST(TrustStateAfterFailure, OnlyForkAndRollbackAreNamed) {
    struct Case {
        const char* text;
        const char* state;
    } cases[] = {
        {"trust fork detected", "fork"},
        {"trust fork detected at pinned checkpoint", "fork"},
        {"Trust FoRk somewhere", "fork"},
        {"trust rollback detected", "rollback"},
        {"ROLLBACK", "rollback"},
        {"rollback and fork", "fork"},
        {"fetch account devices", "offline"},
        {"server trust checkpoint does not match verified chain", "offline"},
        {"", "offline"},
    };
    for (const auto& c : cases) EXPECT_EQ(trust_state_after_failure(c.text), c.state) << c.text;
}

// ---------------------------------------------------------------- device-management actions

TEST_F(DevicesServerTest, ActionsNeedingAPresenceCheckOnlySaySo) {
    auto device = account_with_three_devices();
    ChatBackend& backend = start_backend(*device);

    {
        ChangeCounter changes(backend);
        backend.approve_device_link();
        backend.deactivate_account_device(q(device->device_id.to_string()));
        backend.deactivate_account_device(QStringLiteral("anything"));
        EXPECT_EQ(backend.status(), q(kPresenceText));
        EXPECT_EQ(changes.total(), changes.of("status"));
    }
    for (const char* from : {"idle", "cancelled", "status_unknown", "pending"}) {
        set_status(backend, QString());
        set_device_link_state(backend, q(from));
        backend.begin_device_link(QStringLiteral("Новый"), QStringLiteral("linux"));
        EXPECT_EQ(backend.device_link_state(), QStringLiteral("presence_unavailable")) << from;
        EXPECT_EQ(backend.status(), q(kPresenceText)) << from;
    }
    // While a link is being created, nothing changes.
    set_status(backend, QString());
    set_device_link_state(backend, QStringLiteral("creating"));
    ChangeCounter changes(backend);
    backend.begin_device_link(QString(), QString());
    EXPECT_EQ(changes.total(), 0);
    pump_for(100ms);
    EXPECT_FALSE(asked_for_links());
}

// ---------------------------------------------------------------- issued link

class IssuedLinkTest : public DevicesServerTest {
  protected:
    void SetUp() override {
        DevicesServerTest::SetUp();
        device_ = account_with_three_devices();
        backend_of_ = &start_backend(*device_);
    }

    // A link issued by the device on the server (or only recorded here when `on_server` is
    // false), recorded as the device's active issuer link with its code shown.
    std::string record_link(bj::object args = {}, bool on_server = true) {
        std::string link_id = Uuid::new_v4().to_string();
        if (on_server) {
            args["device_id"] = device_->device_id.to_string();
            link_id = str(server().control("issued_link_create", args).at("link_id"));
        }
        ChatBackendState& state = backend_state_mut(*backend_of_);
        state.device_link_session = DeviceLinkSession{"ZE1-ISSUED", *Uuid::parse(link_id)};
        state.device_link_status = DeviceLinkStatus{};
        state.device_link_approval = DeviceLinkApproval{};
        set_device_link_code(*backend_of_, QStringLiteral("ZE1-ISSUED"));
        set_device_link_sas(*backend_of_, QStringLiteral("слово слово"));
        return link_id;
    }
    std::string path(const std::string& link_id) { return "/v2/device-links/" + link_id; }

    // Asks for the recorded link's status and waits for the answer to be applied.
    QString polled() {
        ChatBackend& b = *backend_of_;
        const std::string link_path = "/v2/device-links/" + link_id_of();
        const std::size_t before = server().requests(link_path).size();
        b.refresh_device_link();
        EXPECT_TRUE(pump_until(
            [&] {
                return server().requests(link_path).size() > before &&
                       b.device_link_state() != last_;
            },
            std::chrono::seconds(20)));
        pump_for(50ms);
        return b.device_link_state();
    }
    std::string link_id_of() const {
        const auto& s = backend_state(*backend_of_).device_link_session;
        return s ? s->link_id.to_string() : "";
    }
    // Waits for the answer to a cancellation.
    QString cancelled() {
        ChatBackend& b = *backend_of_;
        b.cancel_device_link();
        EXPECT_EQ(b.device_link_state(), QStringLiteral("cancelling"));
        EXPECT_TRUE(pump_until([&] { return b.device_link_state() != "cancelling"; }));
        return b.device_link_state();
    }

    std::unique_ptr<Device> device_;
    ChatBackend* backend_of_ = nullptr;
    QString last_;
};

TEST_F(IssuedLinkTest, WithoutARecordedLinkFollowingAndCancellingDoNothing) {
    ChatBackend& backend = *backend_of_;
    ChangeCounter changes(backend);
    backend.refresh_device_link();
    backend.cancel_device_link();
    pump_for(300ms);
    EXPECT_EQ(changes.total(), 0);
    EXPECT_EQ(backend.device_link_state(), QStringLiteral("idle"));
    EXPECT_FALSE(asked_for_links());
}

TEST_F(IssuedLinkTest, StatusFollowsTheServerAndAConsumedLinkEndsAndRefreshesTheList) {
    ChatBackend& backend = *backend_of_;
    const std::string link_id = record_link({{"state", "key_setup"}});
    last_ = backend.device_link_state();
    EXPECT_EQ(polled(), QStringLiteral("key_setup"));
    const auto sent = server().requests(path(link_id));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(str(sent.back().at("authorization")), "Bearer " + device_->token);
    EXPECT_EQ(str(sent.back().at("method")), "GET");
    EXPECT_EQ(backend.device_link_code(), QStringLiteral("ZE1-ISSUED"));

    server().control("issued_link_set_state", {{"link_id", link_id}, {"state", "consumed"}});
    last_ = backend.device_link_state();
    QSignalSpy trust(&backend, &ChatBackend::device_trust_stateChanged);
    EXPECT_EQ(polled(), QStringLiteral("consumed"));
    EXPECT_EQ(backend.device_link_code(), QString());
    EXPECT_EQ(backend.device_link_sas(), QString());
    const ChatBackendState& state = backend_state(backend);
    EXPECT_FALSE(state.device_link_session);
    EXPECT_FALSE(state.device_link_status);
    EXPECT_FALSE(state.device_link_approval);
    // The list is fetched again so that it shows the new device.
    ASSERT_TRUE(pump_until([&] { return backend.device_trust_state() == "verified"; }));
    EXPECT_GE(trust.count(), 2);
    EXPECT_EQ(backend.account_device_count(), 3);
}

TEST_F(IssuedLinkTest, AnswersThatCannotBeReadOrWereRefusedGiveStatusUnknown) {
    ChatBackend& backend = *backend_of_;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        const char* state;
    };
    const Case cases[] = {
        {"time stamp as text", [](const std::string&) {}, "approved"},
        {"refused",
         [&](const std::string& id) {
             server().control("inject", {{"path", path(id)}, {"status", 503}});
         },
         "status_unknown"},
        {"state outside the list",
         [&](const std::string& id) {
             server().control("inject",
                              {{"path", path(id)},
                               {"status", 200},
                               {"body", "{\"link_id\":\"" + id +
                                            "\",\"state\":\"waiting\",\"expires_at_ms\":1}"}});
         },
         "status_unknown"},
        {"no answer",
         [&](const std::string& id) {
             server().control("inject", {{"path", path(id)}, {"drop", true}});
         },
         "status_unknown"},
        {"stalled",
         [&](const std::string& id) {
             multi_device_hooks().timeouts = api::HttpTimeouts{1000ms, 1500ms};
             server().control("inject", {{"path", path(id)}, {"stall", true}});
         },
         "status_unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_device_link_state(backend, QStringLiteral("pending"));
        set_status(backend, QStringLiteral("статус"));
        const std::string id = record_link({{"state", "approved"}, {"expires_as_text", true}});
        c.arrange(id);
        last_ = backend.device_link_state();
        EXPECT_EQ(polled(), q(c.state));
        EXPECT_EQ(backend.status(), QStringLiteral("статус"));
        // The link is kept for a later try.
        EXPECT_EQ(link_id_of(), id);
        server().control("release_stalled");
        multi_device_hooks().timeouts = api::HttpTimeouts{5000ms, 5000ms};
    }
}

TEST_F(IssuedLinkTest, CancellationEndsTheLinkOnTheServerAndHere) {
    ChatBackend& backend = *backend_of_;
    const std::string link_id = record_link();
    EXPECT_EQ(cancelled(), QStringLiteral("cancelled"));
    EXPECT_EQ(backend.device_link_code(), QString());
    EXPECT_EQ(backend.device_link_sas(), QString());
    EXPECT_FALSE(backend_state(backend).device_link_session);
    EXPECT_FALSE(backend_state(backend).device_link_status);
    EXPECT_FALSE(backend_state(backend).device_link_approval);
    EXPECT_EQ(requests_to(path(link_id), "DELETE"), 1u);
    EXPECT_EQ(
        str(server().control("issued_link_view", {{"link_id", link_id}}).at("link").at("state")),
        "cancelled");
    // Nothing recorded any more: a second cancel does nothing.
    backend.cancel_device_link();
    EXPECT_EQ(backend.device_link_state(), QStringLiteral("cancelled"));
}

TEST_F(IssuedLinkTest, ARefusedCancellationKeepsTheLink) {
    ChatBackend& backend = *backend_of_;
    struct Case {
        const char* name;
        bj::object args;
        bool on_server;
    };
    const Case cases[] = {
        {"unknown to the server (404)", {}, false},
        {"already consumed (409)", {{"state", "consumed"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_status(backend, QStringLiteral("статус"));
        const std::string id = record_link(c.args, c.on_server);
        EXPECT_EQ(cancelled(), QStringLiteral("status_unknown"));
        EXPECT_EQ(link_id_of(), id);
        EXPECT_EQ(backend.device_link_code(), QStringLiteral("ZE1-ISSUED"));
        EXPECT_EQ(backend.status(), QStringLiteral("статус"));
    }
    // A failed cancellation can be tried again.
    const std::string id = record_link();
    server().control("inject", {{"path", path(id)}, {"method", "DELETE"}, {"drop", true}});
    EXPECT_EQ(cancelled(), QStringLiteral("status_unknown"));
    EXPECT_EQ(cancelled(), QStringLiteral("cancelled"));
}

}  // namespace
