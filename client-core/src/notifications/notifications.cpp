/*
 * Shows desktop notifications through the freedesktop service on the D-Bus session bus. The texts
 * are prepared first; then the service is asked whether it reads markup in the body, because that
 * decides whether the body is escaped before Notify is called. These calls block, so the spawning
 * function runs the whole sequence on a detached thread and drops its result.
 */
#include "quorvel/notifications/notifications.hpp"

#include <gio/gio.h>

#include <memory>
#include <thread>

#include "quorvel/base/html.hpp"

namespace quorvel::notifications {
namespace {

// The first `count` characters of a UTF-8 text (code points; a broken sequence counts its
// bytes one by one and is left to the receiver).
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0x41 means 1, 0xD0 means 2, 0xE2 means 3 and 0xF0 means
        // 4. A stray continuation byte such as 0x80 matches none of these and counts as 1, so the
        // loop still advances.
        std::size_t len = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 1;
        // A sequence cut off by the end of the text is shortened to the bytes left, so i cannot
        // pass the end.
        if (i + len > text.size()) len = text.size() - i;
        i += len;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};

// Takes ownership of the error: its message is copied before it is freed, and the caller must not
// use the pointer again.
Error gio_error(GError* error, const char* context) {
    std::string text = std::string(context) + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return Error(std::move(text));
}

}  // namespace

DesktopNotification notification_texts(std::string_view title, std::string_view text,
                                       bool call_offer) {
    // A call offer ignores the text and shows a fixed body. Otherwise the body is cut to length,
    // but the title is not.
    if (call_offer) {
        return {"Входящий звонок · " + std::string(title), "Откройте Quorvel, чтобы ответить"};
    }
    return {std::string(title), first_chars(text, kNotificationBodyChars)};
}

Status show_desktop_notification(const DesktopNotification& notification) {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return gio_error(error, "connect to the session bus");

    constexpr const char* kService = "org.freedesktop.Notifications";
    constexpr const char* kPath = "/org/freedesktop/Notifications";
    constexpr int kTimeoutMs = 5000;

    bool markup = false;
    std::unique_ptr<GVariant, VariantUnref> caps(g_dbus_connection_call_sync(
        bus.get(), kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error));
    // A failed query is not fatal: markup stays false and the body goes out unescaped.
    if (caps) {
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps.get(), "(as)", &iter);
        // The "&s" format lends a pointer into caps, so cap must not be freed or used after caps
        // is gone.
        while (g_variant_iter_next(iter, "&s", &cap)) {
            if (std::string_view(cap) == "body-markup") markup = true;
        }
        g_variant_iter_free(iter);
    } else if (error) {
        // GLib expects a null error pointer on the next call, so the old error is freed and
        // cleared.
        g_error_free(error);
        error = nullptr;
    }

    // D-Bus strings must be valid UTF-8.
    auto valid = [](const std::string& text) {
        gchar* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
        std::string out(fixed);
        g_free(fixed);
        return out;
    };
    const std::string summary = valid(notification.summary);
    // With markup, a "<" in the body would be read as a tag unless escaped; without it, the escape
    // itself would be displayed. notification_texts cuts the body before this step, so no escape
    // is split.
    const std::string body =
        valid(markup ? escape_html_text(notification.body) : notification.body);
    const std::string app(kNotificationAppName);
    // Both builders stay empty, and g_variant_new consumes them, so they need no clearing
    // afterwards.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error));
    if (!reply) return gio_error(error, "show desktop notification");
    return {};
}

void spawn_desktop_notification(std::string title, std::string text, bool call_offer) {
    // The strings are moved into the closure because the detached thread can outlive this call.
    std::thread([title = std::move(title), text = std::move(text), call_offer] {
        (void)show_desktop_notification(notification_texts(title, text, call_offer));
    }).detach();
}

}  // namespace quorvel::notifications
