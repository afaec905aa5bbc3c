#pragma once
// Desktop notifications through the session bus service org.freedesktop.Notifications.

#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::notifications {

inline constexpr std::string_view kNotificationAppName = "Quorvel";
inline constexpr std::size_t kNotificationBodyChars = 180;

struct DesktopNotification {
    std::string summary;
    std::string body;
};

// A call offer: "Входящий звонок · " + title and a fixed body; otherwise the title and the
// text cut to its first 180 characters.
DesktopNotification notification_texts(std::string_view title, std::string_view text,
                                       bool call_offer);

// Shows one notification (blocking: one D-Bus round trip for the capabilities, one for
// the notification). The body is escaped when the server supports body markup.
Status show_desktop_notification(const DesktopNotification& notification);

// Shows the notification from a detached thread and returns at once; failures are ignored.
void spawn_desktop_notification(std::string title, std::string text, bool call_offer);

}  // namespace quorvel::notifications
