#pragma once
// The desktop's light/dark preference. Qt 6.4 has no colour-scheme hint, so the
// preference is read from the XDG desktop portal ("org.freedesktop.appearance",
// "color-scheme") and applied as the application palette; the window derives its
// system theme from the palette's lightness. Without a portal, or with "no
// preference", the platform palette stays as it is.

#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>
#include <cstdint>
#include <optional>

class QDBusPendingCallWatcher;

namespace quorvel::app {

enum class ColorScheme { NoPreference, Dark, Light };

// Reads the portal's color-scheme value (possibly wrapped in variants). Gives nothing
// for a value that is not one of the three known numbers.
std::optional<ColorScheme> color_scheme_from_portal(const QVariant& value);

// The palette for a scheme: `platform` for no preference, else a dark or light one.
QPalette palette_for_scheme(ColorScheme scheme, const QPalette& platform);

class DesktopAppearance : public QObject {
    Q_OBJECT
  public:
    // Needs the QGuiApplication. Connecting to the session bus happens on a helper
    // thread; every D-Bus request from the GUI thread is asynchronous.
    explicit DesktopAppearance(QObject* parent = nullptr);
    ~DesktopAppearance() override;

    void apply(ColorScheme scheme);

  private slots:
    void on_setting_changed(const QString& name_space, const QString& key,
                            const QDBusVariant& value, const QDBusMessage& message);

  private:
    void start_on_bus();
    void on_read_finished(QDBusPendingCallWatcher* watcher);

    QPalette platform_palette_;
    QString portal_owner_;  // unique bus name of the portal that answered the read
    std::optional<ColorScheme> applied_;
};

}  // namespace quorvel::app
