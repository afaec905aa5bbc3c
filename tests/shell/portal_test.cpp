// The desktop's light/dark preference read from the desktop portal over a real session
// bus (the test runs under its own dbus-run-session), with a portal served by this test.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPalette>
#include <functional>

#include "appearance.hpp"

using namespace quorvel::app;

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
// The class info of FakePortal repeats this name as a literal; the two must agree, or calls and
// signals would use different interfaces.
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// Tests the condition before the deadline, so something already true succeeds at once. Sleeping
// instead would keep the awaited slots from running.
bool wait_until(const std::function<bool()>& done) {
    QDeadlineTimer limit(30000);  // a hang guard, not a speed check
    while (!done()) {
        if (limit.hasExpired()) return false;
        // The 20 ms cap returns control to the condition and the deadline even while events keep
        // coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool palette_is_dark() {
    // Lightness runs from 0 to 255, so 128 splits it in the middle.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QDBusMessage setting_changed(const QString& ns, const QString& key, const QVariant& value) {
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    // The extra wrapping sends the value as a D-Bus variant, giving two strings and a variant; a
    // bare 2u would go out as a plain unsigned integer and change the signature.
    signal << ns << key << QVariant::fromValue(QDBusVariant(value));
    return signal;
}

}  // namespace

// The settings interface of the desktop portal, as far as the appearance needs it.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    // Starts as dark because the offscreen palette is light, which makes the first read visible.
    uint scheme = 1;
    int reads = 0;

  public slots:
    QDBusVariant Read(const QString& name_space, const QString& key) {
        // Counted before the names are checked, so a read of another setting would also upset the
        // expected single read.
        ++reads;
        if (name_space != "org.freedesktop.appearance" || key != "color-scheme") return {};
        // Read answers the value wrapped in one more variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme))));
    }
};

// Counts SettingChanged signals as the application's own connection receives them.
class SignalProbe : public QObject {
    Q_OBJECT
  public:
    int seen = 0;
  public slots:
    // The types must match those in the SLOT text of the connection; the values don't matter, only
    // that a signal arrived.
    void on_signal(const QString&, const QString&, const QDBusVariant&) { ++seen; }
};

TEST(PortalValue, OnlyTheThreeKnownNumbers) {
    struct Case {
        QVariant value;
        // Empty means the value was not understood, which differs from 0, a valid answer of no
        // preference.
        std::optional<ColorScheme> expected;
    } cases[] = {
        {QVariant(0u), ColorScheme::NoPreference},
        {QVariant(1u), ColorScheme::Dark},
        {QVariant(2u), ColorScheme::Light},
        {QVariant::fromValue(QDBusVariant(QVariant(1u))), ColorScheme::Dark},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(2u))))),
         ColorScheme::Light},
        {QVariant(3u), std::nullopt},
        {QVariant(-1), std::nullopt},
        {QVariant(QStringLiteral("1")), std::nullopt},
        {QVariant(1.0), std::nullopt},
        {QVariant(), std::nullopt},
        {QVariant::fromValue(QDBusVariant(QVariant(QStringLiteral("prefer-dark")))), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(color_scheme_from_portal(c.value), c.expected) << c.value.typeName();
    }
}

TEST(Portal, PreferenceIsReadAndFollowedFromThePortalOnly) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    const bool platform_dark = palette_is_dark();
    ASSERT_FALSE(platform_dark) << "the offscreen platform's palette is light";

    QDBusConnection portal =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
    ASSERT_TRUE(portal.isConnected());
    FakePortal settings;
    // The object goes up before the service name, so a caller that sees the name can already reach
    // it.
    ASSERT_TRUE(portal.registerObject(kPath, &settings, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    DesktopAppearance appearance;
    ASSERT_TRUE(wait_until(palette_is_dark)) << "dark preference applied at start";
    EXPECT_EQ(settings.reads, 1);

    // The portal's stored scheme stays 1, so turning light can only come from the value in the
    // signal.
    portal.send(setting_changed("org.freedesktop.appearance", "color-scheme", 2u));
    ASSERT_TRUE(wait_until([] { return !palette_is_dark(); }));
    portal.send(setting_changed("org.freedesktop.appearance", "color-scheme", 1u));
    ASSERT_TRUE(wait_until(palette_is_dark));
    // Sent after dark on purpose: following 2u, the palette would already be light and the step
    // would prove nothing.
    portal.send(setting_changed("org.freedesktop.appearance", "color-scheme", 0u));
    ASSERT_TRUE(wait_until([] { return !palette_is_dark(); })) << "no preference: platform palette";

    // Another program on the bus cannot steer the window's theme.
    SignalProbe probe;
    // The empty service name accepts any sender, so the probe also counts the signal of the other
    // program.
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(
        QString(), kPath, kInterface, QStringLiteral("SettingChanged"), &probe,
        SLOT(on_signal(QString, QString, QDBusVariant))));
    QDBusConnection other =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
    ASSERT_TRUE(other.isConnected());
    // Path, interface and contents equal a genuine dark signal; only the sender differs.
    other.send(setting_changed("org.freedesktop.appearance", "color-scheme", 1u));
    // Malformed values and other keys from the portal itself are ignored too.
    portal.send(
        setting_changed("org.freedesktop.appearance", "color-scheme", QStringLiteral("dark")));
    portal.send(setting_changed("org.freedesktop.appearance", "color-scheme", 7u));
    portal.send(setting_changed("org.freedesktop.appearance", "accent-color", 1u));
    // One signal from the other program and three from the portal. Without waiting for all four,
    // the palette check could pass merely because nothing had arrived yet.
    ASSERT_TRUE(wait_until([&] { return probe.seen >= 4; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(palette_is_dark());

    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    portal.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Has to precede the application object, which chooses its platform plugin while being
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "portal_test.moc"
