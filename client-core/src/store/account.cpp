/*
 * Reads and writes the single account row and the key/value metadata table, and turns stored
 * setting text into usable values. Functions given a ClientStore open a connection for the call,
 * while the overload given a Connection works on the caller's and so can join its transaction. A
 * row that does not exist comes back as an empty optional, not as an error. The setting functions
 * touch no database: they take such an optional and fall back to a default when it is empty or not
 * recognised.
 */
#include "quorvel/store/account.hpp"

#include <algorithm>
#include <charconv>

namespace quorvel::store {

Result<std::optional<LocalAccount>> load_local_account(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(
        "SELECT user_id, device_id, display_name FROM local_account WHERE singleton = 1");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->step();
    if (!stepped) return std::move(stepped).error();
    // A successful step without a row means that no account has been saved yet.
    if (!*stepped) return std::optional<LocalAccount>();
    Row row = stmt->row();
    LocalAccount account;
    account.user_id = row.uuid(0);
    account.device_id = row.uuid(1);
    account.display_name = row.text(2);
    // One check after the three column reads covers them all, before the account is handed out.
    if (!row.ok()) return row.error();
    return std::optional<LocalAccount>(std::move(account));
}

// The limit counts bytes, so 96 Latin letters fit but only 48 Cyrillic ones in UTF-8. A name of
// nothing but white space is refused as well.
Status check_display_name(std::string_view display_name) {
    if (!text_within_limit(display_name, 96))
        return Error("display name must contain 1..=96 bytes");
    return {};
}

// The name is checked before the database is opened, so a refused name changes nothing. Because
// the row is always number 1, a second save overwrites all three columns instead of adding an
// account.
Status save_local_account(const ClientStore& store, const LocalAccount& account) {
    if (auto checked = check_display_name(account.display_name); !checked) return checked;
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(
        "INSERT INTO local_account (singleton, user_id, device_id, display_name) "
        "VALUES (1, ?1, ?2, ?3) "
        "ON CONFLICT(singleton) DO UPDATE SET user_id = excluded.user_id, "
        "device_id = excluded.device_id, display_name = excluded.display_name");
    if (!stmt) return std::move(stmt).error();
    return stmt->bind_uuid(1, account.user_id)
        .bind_uuid(2, account.device_id)
        .bind_text(3, account.display_name)
        .run();
}

Result<std::optional<std::string>> get_client_metadata(const ClientStore& store,
                                                       std::string_view key) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return get_client_metadata(*connection, key);
}

Result<std::optional<std::string>> get_client_metadata(Connection& connection,
                                                       std::string_view key) {
    auto stmt = connection.prepare("SELECT value FROM client_metadata WHERE key = ?1");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->bind_text(1, key).step();
    if (!stepped) return std::move(stepped).error();
    // Keeps an absent key apart from a key stored with an empty value, which is returned as a
    // present, empty string.
    if (!*stepped) return std::optional<std::string>();
    Row row = stmt->row();
    std::string value = row.text(0);
    if (!row.ok()) return row.error();
    return std::optional<std::string>(std::move(value));
}

Status set_client_metadata(const ClientStore& store, std::string_view key, std::string_view value) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(
        "INSERT INTO client_metadata (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::move(stmt).error();
    return stmt->bind_text(1, key).bind_text(2, value).run();
}

// Gives each conversation its own metadata row, under the shared prefix followed by the
// conversation id.
std::string chat_anchor_key(const Uuid& conversation_id) {
    return std::string(metadata_key::kChatAnchorPrefix) + conversation_id.to_string();
}

// The comparison is exact, so "Dark" yields "system" just as an absent value does.
std::string theme_setting(const std::optional<std::string>& stored) {
    if (stored && (*stored == "light" || *stored == "dark" || *stored == "system")) return *stored;
    return "system";
}

std::string language_setting(const std::optional<std::string>& stored) {
    if (stored && (*stored == "ru" || *stored == "en")) return *stored;
    return "ru";
}

std::string motion_mode_setting(const std::optional<std::string>& stored) {
    if (stored && (*stored == "full" || *stored == "reduced" || *stored == "system")) {
        return *stored;
    }
    return "system";
}

// The result lies between 50 and 200. Text that is not a whole number gives 100, while a number
// outside the range moves to the nearer bound: "+80" gives 80, "300" gives 200, "-5" gives 50 and
// "12a" gives 100.
int voice_volume_setting(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return 100;
    std::string_view text = *stored;
    // An optional sign, then digits only.
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with nothing after it is not a number.
    if (text.empty()) return 100;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 100;
        magnitude = magnitude * 10 + (c - '0');
        // Testing after each digit keeps the next multiplication far inside 64 bits, however long
        // the text is. The bound is one above the largest 32-bit int because a negative number may
        // have that magnitude.
        if (magnitude > 2147483648LL) return 100;
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    // Only an unsigned or plus-signed 2147483648 is caught here; with a minus sign it passes and
    // is clamped to 50.
    if (value > 2147483647LL) return 100;
    return static_cast<int>(std::clamp<std::int64_t>(value, 50, 200));
}

}  // namespace quorvel::store
