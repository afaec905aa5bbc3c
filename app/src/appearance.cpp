#include "appearance.hpp"

#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QMetaObject>
#include <mutex>
#include <thread>

namespace quorvel::app {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// The live instance a helper thread may hand its result to; cleared by the destructor
// under the same lock, so a late hand-back never reaches a destroyed object.
std::mutex live_mutex;
DesktopAppearance* live_instance = nullptr;

QPalette make_palette(const char* window, const char* base, const char* alternate,
                      const char* button, const char* text, const char* secondary,
                      const char* accent, const char* line) {
    QPalette p;
    const QColor text_color(text);
    p.setColor(QPalette::Window, QColor(window));
    p.setColor(QPalette::WindowText, text_color);
    p.setColor(QPalette::Base, QColor(base));
    p.setColor(QPalette::AlternateBase, QColor(alternate));
    p.setColor(QPalette::Button, QColor(button));
    p.setColor(QPalette::ButtonText, text_color);
    p.setColor(QPalette::Text, text_color);
    p.setColor(QPalette::BrightText, QColor(Qt::white));
    p.setColor(QPalette::PlaceholderText, QColor(secondary));
    p.setColor(QPalette::ToolTipBase, QColor(base));
    p.setColor(QPalette::ToolTipText, text_color);
    p.setColor(QPalette::Highlight, QColor(accent));
    p.setColor(QPalette::HighlightedText, QColor(window));
    p.setColor(QPalette::Link, QColor(accent));
    p.setColor(QPalette::LinkVisited, QColor(accent));
    p.setColor(QPalette::Light, QColor(alternate));
    p.setColor(QPalette::Midlight, QColor(alternate));
    p.setColor(QPalette::Mid, QColor(line));
    p.setColor(QPalette::Dark, QColor(line));
    p.setColor(QPalette::Shadow, QColor(Qt::black));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor(secondary));
    }
    return p;
}

}  // namespace

std::optional<ColorScheme> color_scheme_from_portal(const QVariant& value) {
    QVariant v = value;
    // Read answers a variant inside a variant; SettingChanged sends one level.
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        v = v.value<QDBusVariant>().variant();
    }
    std::int64_t number = -1;
    switch (v.metaType().id()) {
        case QMetaType::UInt:
            number = v.toUInt();
            break;
        case QMetaType::Int:
            number = v.toInt();
            break;
        default:
            return std::nullopt;
    }
    switch (number) {
        case 0:
            return ColorScheme::NoPreference;
        case 1:
            return ColorScheme::Dark;
        case 2:
            return ColorScheme::Light;
        default:
            return std::nullopt;
    }
}

QPalette palette_for_scheme(ColorScheme scheme, const QPalette& platform) {
    switch (scheme) {
        case ColorScheme::Dark:
            return make_palette("#0C1220", "#121B2B", "#1C2940", "#1C2940", "#F4F6FB", "#9EABC0",
                                "#8291FF", "#2A3952");
        case ColorScheme::Light:
            return make_palette("#F5F7FB", "#FFFFFF", "#EDF1F7", "#EDF1F7", "#172033", "#5E6B80",
                                "#5267E8", "#D8E0EC");
        case ColorScheme::NoPreference:
            break;
    }
    return platform;
}

DesktopAppearance::DesktopAppearance(QObject* parent)
    : QObject(parent), platform_palette_(QGuiApplication::palette()) {
    {
        std::lock_guard lock(live_mutex);
        live_instance = this;
    }
    // Opening the session bus connection waits for the bus daemon; keep that wait off
    // the GUI thread and continue there once the connection exists.
    std::thread([] {
        const bool connected = QDBusConnection::sessionBus().isConnected();
        std::lock_guard lock(live_mutex);
        if (connected && live_instance != nullptr) {
            DesktopAppearance* target = live_instance;
            QMetaObject::invokeMethod(
                target, [target] { target->start_on_bus(); }, Qt::QueuedConnection);
        }
    }).detach();
}

DesktopAppearance::~DesktopAppearance() {
    std::lock_guard lock(live_mutex);
    if (live_instance == this) live_instance = nullptr;
}

void DesktopAppearance::start_on_bus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // QtDBus finds the slot's parameter types by name, so the variant type must be known to
    // the meta-type system first; otherwise the subscription silently fails.
    qRegisterMetaType<QDBusVariant>();
    qRegisterMetaType<QDBusMessage>();
    // No service name in the match: naming one would make Qt look up its owner with a
    // blocking call. The sender is checked in the slot against the portal that answered.
    bus.connect(QString(), kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(on_setting_changed(QString, QString, QDBusVariant, QDBusMessage)));

    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       kSettingsInterface, QStringLiteral("Read"));
    read << kAppearanceNamespace << kColorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            &DesktopAppearance::on_read_finished);
}

void DesktopAppearance::on_read_finished(QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
    portal_owner_ = reply.service();
    if (auto scheme = color_scheme_from_portal(reply.arguments().front())) apply(*scheme);
}

void DesktopAppearance::on_setting_changed(const QString& name_space, const QString& key,
                                           const QDBusVariant& value, const QDBusMessage& message) {
    if (portal_owner_.isEmpty() || message.service() != portal_owner_) return;
    if (name_space != kAppearanceNamespace || key != kColorSchemeKey) return;
    if (auto scheme = color_scheme_from_portal(QVariant::fromValue(value))) apply(*scheme);
}

void DesktopAppearance::apply(ColorScheme scheme) {
    if (applied_ == scheme) return;
    // "No preference" before anything was applied leaves the platform's palette alone.
    if (!applied_ && scheme == ColorScheme::NoPreference) {
        applied_ = scheme;
        return;
    }
    applied_ = scheme;
    QGuiApplication::setPalette(palette_for_scheme(scheme, platform_palette_));
}

}  // namespace quorvel::app
