// The devices popup of the real window, for an activated device whose account's chain the
// loopback test server holds: opened as the settings popup opens it, it fetches and verifies
// the list and shows each device with its state; a device revoked elsewhere shows as such on
// the next opening although the count stays; a link this device issued is polled, shown with
// its code and cancelled from the popup.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the device's session
// and E2EE key. With QUORVEL_DEVICES_SHOT_DIR set, it leaves pictures of the popup in both
// themes there.

#include <QClipboard>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>

#include <filesystem>

#include "backend/core/properties.hpp"
#include "backend/core/state.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/trust.hpp"
#include "sync_fixture.hpp"
#include "test_env.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::sync::testing::Device;
using quorvel::test::DrivenWindow;
using quorvel::test::pump;
using quorvel::test::wait_until;
namespace bj = boost::json;

std::string str(const bj::value& value) { return std::string(value.as_string()); }

class DevicesWindow : public quorvel::testing::SharedServerSuite {
  protected:
    // Whether the named item is shown: visible itself and inside every parent.
    static bool shown(QQuickItem* item) {
        if (item == nullptr) return false;
        for (; item != nullptr; item = item->parentItem()) {
            if (!item->isVisible()) return false;
        }
        return true;
    }
    void shot(DrivenWindow& w, const char* name) {
        const char* dir = std::getenv("QUORVEL_DEVICES_SHOT_DIR");
        if (dir == nullptr) return;
        pump(400);
        w.window().grabWindow().save(QString::fromUtf8(dir) + "/" + name + ".png");
    }
};

TEST_F(DevicesWindow, PopupListsTheDevicesFollowsTheirStatesAndCancelsAnIssuedLink) {
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
    auto device = sync::testing::make_device(server(), "Мой компьютер");
    const std::string user = device->user_id.to_string();
    auto identity = crypto_state::load_e2ee_identity(device->store, crypto::PickleKey(device->key));
    ASSERT_TRUE(identity) << identity.error().full();
    auto keys = crypto::parse_local_identity_keys(*identity);
    ASSERT_TRUE(keys);
    // The server's "s1" founds the account, admits "s2" and leaves; "s2" admits this device.
    server().control(
        "trust_chain_build",
        {{"user_id", user},
         {"steps",
          bj::array{bj::object{{"action", "genesis"},
                               {"actor", "s1"},
                               {"name", "Старый ноутбук"},
                               {"platform", "windows"}},
                    bj::object{{"action", "add"},
                               {"actor", "s1"},
                               {"subject", "s2"},
                               {"name", "Телефон"},
                               {"platform", "android"}},
                    bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}},
                    bj::object{{"action", "add"},
                               {"actor", "s2"},
                               {"subject_device",
                                bj::object{{"device_id", device->device_id.to_string()},
                                           {"signing_key", encode_base64url(keys->ed25519)},
                                           {"olm_key", encode_base64url(keys->curve25519)}}},
                               {"name", "Мой компьютер"},
                               {"platform", "linux"}}}}});

    const std::filesystem::path local = std::getenv("LOCALAPPDATA");
    std::filesystem::create_directories(local);
    std::filesystem::create_directory_symlink(device->dir, local / "Quorvel");
    api::StoredSession session;
    session.version = 1;
    session.access_token = device->token;
    session.refresh_token = device->refresh_token;
    session.access_expires_at = "2999-01-01T00:00:00Z";
    ASSERT_TRUE(api::save_stored_session(session));
    ASSERT_TRUE(secret_store::write_secret(secret_store::kPickleKeyEntry, hex_encode(device->key)));

    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    ASSERT_TRUE(backend.activated());
    // The sync loop pins the chain first; the popup's refresh then extends the pin. (The
    // server check at start may set the window online before that: the pin is what counts.)
    const auto pinned = [&] {
        auto checkpoint = store::load_trust_checkpoint(device->store);
        return checkpoint && checkpoint->has_value();
    };
    ASSERT_TRUE(wait_until([&] { return backend.online() && pinned(); }, 60000))
        << backend.status().toStdString();
    const QString own_id = QString::fromStdString(device->device_id.to_string());

    // The own device id goes to the clipboard from the sidebar.
    QGuiApplication::clipboard()->clear();
    w.click(w.item(QStringLiteral("copyDeviceIdButton")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), own_id);

    // Opened as the settings popup's devices button opens it; none is open before.
    QObject* popup = w.window().findChild<QObject*>(QStringLiteral("devicesPopup"));
    EXPECT_TRUE(popup == nullptr || !popup->property("opened").toBool());
    w.js(QStringLiteral("openDevicesPopup()"));
    popup = w.object(QStringLiteral("devicesPopup"));
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(wait_until([&] { return popup->property("opened").toBool(); }));
    ASSERT_TRUE(wait_until([&] { return w.rows(QStringLiteral("deviceCard")).size() == 3; }, 60000))
        << backend.device_trust_state().toStdString();
    EXPECT_EQ(backend.device_trust_state(), QStringLiteral("verified"));
    QQuickItem* trust_line = w.item(QStringLiteral("deviceTrustLine"));
    ASSERT_NE(trust_line, nullptr);
    EXPECT_EQ(trust_line->property("text").toString(),
              QStringLiteral("Цепочка доверия подтверждена ✓"));
    // The line can be read on the popup in both themes (4.5:1 from the rendered window,
    // measured against the gap before the close button); the dark theme keeps its green.
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        backend.setTheme(QString::fromLatin1(theme));
        pump(100);
        const quorvel::test::Reading r =
            quorvel::test::read_colours(w.window(), trust_line,
                                        QPointF(trust_line->x() + trust_line->width() + 7,
                                                trust_line->y() + trust_line->height() / 2));
        EXPECT_GE(r.ratio, 4.5) << "on " << r.background.name().toStdString();
    }
    EXPECT_EQ(trust_line->property("color").value<QColor>(),
              w.js(QStringLiteral("textSecondary")).value<QColor>());
    backend.setTheme(QStringLiteral("dark"));
    EXPECT_EQ(trust_line->property("color").value<QColor>(), QColor("#62d5a7"));
    backend.setTheme(QStringLiteral("light"));

    // Each card: the name (with the own device's mark), platform and state, the dot, and the
    // deactivate button only on another active device.
    struct Shown {
        QString name, detail, dot;
        bool deactivate;
        bool operator==(const Shown&) const = default;
    };
    auto cards = [&] {
        std::vector<Shown> out;
        for (QQuickItem* card : w.rows(QStringLiteral("deviceCard"))) {
            QQuickItem* button = w.item(QStringLiteral("deactivateDeviceButton"), card);
            out.push_back({w.text_of(card, QStringLiteral("deviceName")),
                           w.text_of(card, QStringLiteral("deviceDetail")),
                           w.item(QStringLiteral("deviceStatusDot"), card)
                               ->property("color")
                               .value<QColor>()
                               .name(),
                           button != nullptr});
        }
        return out;
    };
    EXPECT_EQ(cards(), (std::vector<Shown>{
                           {"Мой компьютер · Это устройство", "linux · Активно", "#62d5a7", false},
                           {"Телефон", "android · Активно", "#62d5a7", true},
                           {"Старый ноутбук", "windows · Деактивировано", "#ff6b7a", false},
                       }));
    QQuickItem* own_card = w.rows(QStringLiteral("deviceCard"))[0];
    EXPECT_EQ(
        qvariant_cast<QObject*>(own_card->property("border"))->property("color").value<QColor>(),
        w.js(QStringLiteral("accent")).value<QColor>());
    EXPECT_EQ(
        w.item(QStringLiteral("deviceName"), own_card)->property("font").value<QFont>().weight(),
        QFont::DemiBold);
    // No link under way: no code, no poll; the create button needs the verified chain.
    EXPECT_FALSE(shown(w.item(QStringLiteral("deviceLinkCodeBlock"))));
    EXPECT_TRUE(w.item(QStringLiteral("createLinkCodeButton"))->isEnabled());
    EXPECT_EQ(w.item(QStringLiteral("deviceLinkPlatformField"))->property("text").toString(),
              QStringLiteral("linux"));
    shot(w, "devices-light");
    backend.setTheme(QStringLiteral("dark"));
    shot(w, "devices-dark");
    backend.setTheme(QStringLiteral("light"));

    // Deactivation needs a presence check this client does not offer.
    w.click(
        w.item(QStringLiteral("deactivateDeviceButton"), w.rows(QStringLiteral("deviceCard"))[1]));
    EXPECT_TRUE(w.take_status([](const QString& s) {
        return s == QStringLiteral(
                        "Управление доверенными устройствами доступно только с "
                        "системной проверкой пользователя");
    })) << w.shown_statuses();
    // So does creating a code; the name field takes at most 80 characters.
    w.click(w.item(QStringLiteral("deviceLinkNameField")));
    w.type(QString(90, QLatin1Char('n')));
    EXPECT_EQ(w.item(QStringLiteral("deviceLinkNameField"))->property("text").toString().size(),
              80);
    w.click(w.item(QStringLiteral("createLinkCodeButton")));
    EXPECT_EQ(backend.device_link_state(), QStringLiteral("presence_unavailable"));

    // Escape closes; the phone is revoked elsewhere, and the next opening shows it so, with
    // the same number of devices.
    w.key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !popup->property("opened").toBool(); }));
    server().control("trust_chain_build",
                     {{"user_id", user},
                      {"steps", bj::array{bj::object{
                                    {"action", "revoke"}, {"actor", "s2"}, {"subject", "s2"}}}}});
    w.js(QStringLiteral("openDevicesPopup()"));
    ASSERT_TRUE(wait_until([&] { return popup->property("opened").toBool(); }));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = cards();
            return now.size() == 3 && now[2].detail == QStringLiteral("android · Деактивировано");
        },
        60000))
        << backend.device_trust_state().toStdString();
    EXPECT_EQ(backend.account_device_count(), 3);
    EXPECT_FALSE(cards()[2].deactivate);

    // A link this device issued: polled while it waits, shown with its code and raw state,
    // and cancelled from the popup.
    const std::string link_id =
        str(server()
                .control("issued_link_create", {{"device_id", device->device_id.to_string()}})
                .at("link_id"));
    app::ChatBackendState& state = app::backend_state_mut(backend);
    state.device_link_session = app::DeviceLinkSession{"ZE1-CODE", *Uuid::parse(link_id)};
    app::set_device_link_code(backend, QStringLiteral("ZE1-CODE"));
    server().control("clear_requests");
    server().control("issued_link_set_state", {{"link_id", link_id}, {"state", "claimed"}});
    app::set_device_link_state(backend, QStringLiteral("pending"));
    QObject* poll = w.object(QStringLiteral("deviceLinkPoll"));
    EXPECT_TRUE(poll->property("running").toBool());
    ASSERT_TRUE(wait_until([&] { return backend.device_link_state() == "claimed"; }, 20000));
    EXPECT_TRUE(poll->property("running").toBool());
    EXPECT_TRUE(shown(w.item(QStringLiteral("deviceLinkCodeBlock"))));
    EXPECT_EQ(w.item(QStringLiteral("deviceLinkCode"))->property("text").toString(),
              QStringLiteral("ZE1-CODE"));
    EXPECT_EQ(w.item(QStringLiteral("deviceLinkStateText"))->property("text").toString(),
              QStringLiteral("claimed"));
    shot(w, "devices-link-light");

    // Closing stops the polling and leaves the link as it is.
    w.click(w.item(QStringLiteral("devicesCloseButton")));
    ASSERT_TRUE(wait_until([&] { return !popup->property("opened").toBool(); }));
    EXPECT_FALSE(poll->property("running").toBool());
    const auto polled = server().requests("/v2/device-links/" + link_id).size();
    pump(3200);
    EXPECT_EQ(server().requests("/v2/device-links/" + link_id).size(), polled);
    EXPECT_TRUE(state.device_link_session.has_value());

    w.js(QStringLiteral("openDevicesPopup()"));
    ASSERT_TRUE(wait_until([&] { return popup->property("opened").toBool(); }));
    EXPECT_TRUE(poll->property("running").toBool());
    QQuickItem* cancel = nullptr;
    ASSERT_TRUE(wait_until([&] {
        cancel = w.item(QStringLiteral("cancelDeviceLinkButton"));
        return cancel != nullptr && shown(cancel);
    }));
    // The card list above it has settled: a drawn frame leaves the button where it stood.
    ASSERT_TRUE(wait_until([&] {
        const QPoint before = w.centre_of(cancel);
        w.settle();
        return w.centre_of(cancel) == before;
    }));
    w.click(cancel);
    ASSERT_TRUE(wait_until([&] { return backend.device_link_state() == "cancelled"; }, 20000));
    EXPECT_FALSE(shown(w.item(QStringLiteral("deviceLinkCodeBlock"))));
    EXPECT_FALSE(poll->property("running").toBool());
    EXPECT_EQ(
        str(server().control("issued_link_view", {{"link_id", link_id}}).at("link").at("state")),
        "cancelled");

    // English labels, and the conflict state with the create button off.
    backend.setLanguage(QStringLiteral("en"));
    app::set_device_trust_state(backend, QStringLiteral("fork"));
    EXPECT_EQ(trust_line->property("text").toString(),
              QStringLiteral("Device trust chain conflict"));
    EXPECT_EQ(trust_line->property("color").value<QColor>(), QColor("#ff6b7a"));
    EXPECT_FALSE(w.item(QStringLiteral("createLinkCodeButton"))->isEnabled());
    EXPECT_EQ(cards()[0].name, QStringLiteral("Мой компьютер · This device"));
    EXPECT_EQ(cards()[2].detail, QStringLiteral("android · Deactivated"));
    shot(w, "devices-fork-en-light");
    w.key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !popup->property("opened").toBool(); }));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
