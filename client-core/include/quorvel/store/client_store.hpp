#pragma once
// The local database "client.sqlite3": the store handle, opening, the schema and its
// migrations. There is no long-lived connection: every operation opens its own one from
// the path, runs its statements and closes it, on whatever thread it runs.

#include <filesystem>
#include <string_view>

#include "quorvel/base/result.hpp"
#include "quorvel/store/sqlite.hpp"

namespace quorvel::store {

// The store handle: only the path of the database file. Copying it into a worker thread
// copies the path.
struct ClientStore {
    std::filesystem::path path;
};

// Creates the parent directory when missing (mode 0700), opens the file (mode 0600),
// creates the schema and runs the migrations and the repair. No connection stays open.
// Failures: "create client data directory {dir}", "open client SQLite {path}", or
// SQLite's own error from the schema or a migration.
Result<ClientStore> open_client_store(const std::filesystem::path& path);

// The first step of every store operation.
Result<Connection> open_store_connection(const ClientStore& store);

// The keys that mark the two data migrations as done ("1").
inline constexpr std::string_view kReadStateMarker = "conversation_read_state_v1";
inline constexpr std::string_view kSummaryProjectionMarker = "conversation_summary_projection_v1";

// True when `text` is well-formed UTF-8, is not empty once surrounding Unicode White_Space
// is removed, and as given is at most `max_bytes` long.
bool text_within_limit(std::string_view text, std::size_t max_bytes);

}  // namespace quorvel::store
