#pragma once
// The local account of this device and the key/value settings table.

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::store {

struct LocalAccount {
    Uuid user_id;
    Uuid device_id;
    std::string display_name;  // exactly as given, not trimmed

    friend bool operator==(const LocalAccount&, const LocalAccount&) = default;
};

// The single account row; absent when the device is not activated.
Result<std::optional<LocalAccount>> load_local_account(const ClientStore& store);
// The store's display-name check, for callers that must refuse a name before they
// spend an invite on it: "display name must contain 1..=96 bytes".
Status check_display_name(std::string_view display_name);
// Inserts or replaces the one row. The display name must not be blank and at most 96
// bytes: "display name must contain 1..=96 bytes".
Status save_local_account(const ClientStore& store, const LocalAccount& account);

Result<std::optional<std::string>> get_client_metadata(const ClientStore& store,
                                                       std::string_view key);
// The same on a connection the caller holds (migrations read their markers this way).
Result<std::optional<std::string>> get_client_metadata(Connection& connection,
                                                       std::string_view key);
Status set_client_metadata(const ClientStore& store, std::string_view key, std::string_view value);

// Keys of the settings table.
namespace metadata_key {
inline constexpr std::string_view kTheme = "ui_theme";
inline constexpr std::string_view kLanguage = "ui_language";
inline constexpr std::string_view kMotionMode = "ui_motion_mode";
inline constexpr std::string_view kVoiceVolume = "ui_voice_volume";
inline constexpr std::string_view kChatAnchorPrefix = "ui_chat_anchor_";
inline constexpr std::string_view kSyncCursor = "v2_sync_cursor";
inline constexpr std::string_view kNotificationOrder = "notification_event_order";
inline constexpr std::string_view kIdentityPublished = "e2ee_identity_published";
inline constexpr std::string_view kVerifiedRosterSnapshot = "verified_roster_snapshot";
}  // namespace metadata_key

// "ui_chat_anchor_" followed by the hyphenated conversation id.
std::string chat_anchor_key(const Uuid& conversation_id);

// How the settings read at start are interpreted: unknown values and missing rows give
// the defaults; the voice volume is clamped to 50..200 and defaults to 100.
std::string theme_setting(const std::optional<std::string>& stored);
std::string language_setting(const std::optional<std::string>& stored);
std::string motion_mode_setting(const std::optional<std::string>& stored);
int voice_volume_setting(const std::optional<std::string>& stored);

}  // namespace quorvel::store
