/*
 * Opens the SQLite store at a path and brings its tables up to date before anyone uses it. Missing
 * parent directories are made first, then the database is opened, its file modes are narrowed, the
 * schema is run and the migrations follow in a fixed order; the first database error ends the
 * opening. Reopening an updated database is expected: tables are created only when missing,
 * one-time steps leave a marker in the metadata table, and other steps look at what is already
 * there. The returned store carries the path, and later work opens connections from it.
 */
#include "quorvel/store/client_store.hpp"

#include "quorvel/store/account.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "quorvel/base/time.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/store/handed_over.hpp"

namespace quorvel::store {
namespace {

// Every table and index, created when missing; an existing table keeps its columns and
// newer columns arrive through the migrations.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS client_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_account (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    display_name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_conversations (
    conversation_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('direct', 'group')),
    title TEXT NOT NULL,
    peer_device_id TEXT,
    created_at_ms INTEGER NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS local_conversation_members (
    conversation_id TEXT NOT NULL
        REFERENCES local_conversations(conversation_id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    PRIMARY KEY (conversation_id, device_id)
);
CREATE TABLE IF NOT EXISTS cached_events (
    server_sequence INTEGER PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    sender_device_id TEXT NOT NULL,
    client_event_id TEXT NOT NULL UNIQUE,
    event_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS cached_events_conversation_sequence
    ON cached_events(conversation_id, server_sequence);
CREATE TABLE IF NOT EXISTS conversation_read_state (
    conversation_id TEXT PRIMARY KEY
        REFERENCES local_conversations(conversation_id) ON DELETE CASCADE,
    last_read_sequence INTEGER NOT NULL DEFAULT 0 CHECK (last_read_sequence >= 0),
    updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS conversation_summary_projection (
    conversation_id TEXT PRIMARY KEY
        REFERENCES local_conversations(conversation_id) ON DELETE CASCADE,
    latest_sequence INTEGER NOT NULL DEFAULT 0 CHECK (latest_sequence >= 0),
    latest_created_at_ms INTEGER NOT NULL DEFAULT 0,
    latest_client_event_id TEXT,
    latest_event_kind TEXT,
    latest_body BLOB,
    latest_decrypted INTEGER NOT NULL DEFAULT 0 CHECK (latest_decrypted IN (0, 1)),
    latest_content_kind TEXT NOT NULL DEFAULT 'text',
    unread_count INTEGER NOT NULL DEFAULT 0 CHECK (unread_count >= 0),
    cached_event_count INTEGER NOT NULL DEFAULT 0 CHECK (cached_event_count >= 0)
);
CREATE INDEX IF NOT EXISTS conversation_summary_projection_order
    ON conversation_summary_projection(latest_sequence DESC, latest_created_at_ms DESC);
CREATE TABLE IF NOT EXISTS outbox (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight', 'sent')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    server_sequence INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_ready ON outbox(state, next_attempt_at_ms, created_at_ms);
CREATE INDEX IF NOT EXISTS outbox_conversation_created
    ON outbox(conversation_id, created_at_ms DESC);
CREATE TABLE IF NOT EXISTS crypto_state (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    encrypted_snapshot BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS decrypted_messages (
    client_event_id TEXT PRIMARY KEY,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS cached_device_keys (
    device_id TEXT PRIMARY KEY,
    key_bundle BLOB NOT NULL,
    cached_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS voice_transcripts (
    client_event_id TEXT PRIMARY KEY,
    transcript TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_trust_checkpoint (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    account_id TEXT NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    head_hash BLOB NOT NULL CHECK (length(head_hash) = 32),
    revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0),
    roster_snapshot_hash BLOB
        CHECK (roster_snapshot_hash IS NULL OR length(roster_snapshot_hash) = 32)
);
CREATE TABLE IF NOT EXISTS local_trust_transitions (
    sequence INTEGER PRIMARY KEY CHECK (sequence > 0),
    signed_bytes BLOB NOT NULL,
    signature BLOB NOT NULL CHECK (length(signature) = 64),
    transition_hash BLOB NOT NULL CHECK (length(transition_hash) = 32)
);
CREATE TABLE IF NOT EXISTS local_account_devices (
    device_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    state TEXT NOT NULL
        CHECK (state IN ('active', 'incomplete', 'security_blocked', 'revoked')),
    added_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER,
    is_current INTEGER NOT NULL CHECK (is_current IN (0, 1))
);
CREATE TABLE IF NOT EXISTS handed_over_texts (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    typed TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL
);
)sql";

// The unread definition: a cached event of another device, after the read position, whose
// content kind counts (an event without decrypted content counts as "text").
constexpr const char* kRebuildSummaries = R"sql(
INSERT INTO conversation_summary_projection (
    conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id,
    latest_event_kind, latest_body, latest_decrypted, latest_content_kind, unread_count,
    cached_event_count)
SELECT
    c.conversation_id,
    COALESCE(latest.server_sequence, 0),
    COALESCE(unixepoch(latest.created_at) * 1000, c.created_at_ms),
    latest.client_event_id,
    latest.event_kind,
    CASE WHEN latest.server_sequence IS NULL THEN NULL
         WHEN d.client_event_id IS NOT NULL THEN d.plaintext
         ELSE latest.ciphertext END,
    CASE WHEN d.client_event_id IS NOT NULL THEN 1 ELSE 0 END,
    COALESCE(d.content_kind, 'text'),
    (SELECT COUNT(*)
       FROM cached_events e
       LEFT JOIN decrypted_messages ed ON ed.client_event_id = e.client_event_id
      WHERE e.conversation_id = c.conversation_id
        AND e.sender_device_id <> COALESCE((SELECT device_id FROM local_account
                                             WHERE singleton = 1), '')
        AND e.server_sequence > COALESCE((SELECT last_read_sequence
                                            FROM conversation_read_state r
                                           WHERE r.conversation_id = c.conversation_id), 0)
        AND COALESCE(ed.content_kind, 'text')
            NOT IN ('edit', 'call_answer', 'call_reject', 'call_hangup')),
    (SELECT COUNT(*) FROM cached_events e WHERE e.conversation_id = c.conversation_id)
FROM local_conversations c
LEFT JOIN cached_events latest ON latest.server_sequence = (
    SELECT MAX(server_sequence) FROM cached_events m WHERE m.conversation_id = c.conversation_id)
LEFT JOIN decrypted_messages d ON d.client_event_id = latest.client_event_id
)sql";

// Gives a direct chat without a known peer the sender of its newest cached event from another
// device. With event 4 from device B and event 5 from this device, the peer becomes B. If no such
// event is cached, the column stays NULL. The final EXISTS skips the update while there is no
// account, because comparing with a NULL device id would match no sender anyway.
constexpr const char* kBackfillPeers = R"sql(
UPDATE local_conversations
   SET peer_device_id = (
       SELECT e.sender_device_id
         FROM cached_events e
        WHERE e.conversation_id = local_conversations.conversation_id
          AND e.sender_device_id <> (SELECT device_id FROM local_account WHERE singleton = 1)
        ORDER BY e.server_sequence DESC
        LIMIT 1)
 WHERE kind = 'direct' AND peer_device_id IS NULL
   AND EXISTS (SELECT 1 FROM local_account WHERE singleton = 1)
)sql";

// Called inside the transaction of the migration it marks, so the marker and the migrated rows are
// committed together or not at all.
Status write_marker(Connection& connection, std::string_view key) {
    auto stmt = connection.prepare(
        "INSERT INTO client_metadata (key, value) VALUES (?1, '1') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::move(stmt).error();
    return stmt->bind_text(1, key).run();
}

// Runs `body` in a deferred transaction that is committed at its end and rolled back when
// it ends without committing.
template <class F>
Status deferred_transaction(Connection& connection, F&& body) {
    // If the transaction cannot begin, `body` is not run and there is nothing to roll back.
    if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return begun;
    Status result = body();
    // A failed COMMIT lands in `result` too, so the rollback below also handles a transaction that
    // the commit left open.
    if (result) result = connection.execute("COMMIT");
    if (!result) connection.rollback_if_open();
    return result;
}

// CREATE TABLE IF NOT EXISTS leaves an older table as it is, so this column has to be added
// separately. The existing columns are listed first because SQLite rejects adding a column twice.
Status add_roster_snapshot_hash_column(Connection& connection) {
    auto stmt = connection.prepare("PRAGMA table_info(local_trust_checkpoint)");
    if (!stmt) return std::move(stmt).error();
    while (true) {
        auto stepped = stmt->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = stmt->row();
        // Column 1 of a table_info row is the column name.
        std::string name = row.text(1);
        if (!row.ok()) return row.error();
        // A table just created from the schema already has the column and ends here.
        if (name == "roster_snapshot_hash") return {};
    }
    // Existing rows get NULL in the new column, which the CHECK allows.
    return connection.execute(
        "ALTER TABLE local_trust_checkpoint ADD COLUMN roster_snapshot_hash BLOB "
        "CHECK (roster_snapshot_hash IS NULL OR length(roster_snapshot_hash) = 32)");
}

// Starts read tracking by treating everything already known as read: each conversation without a
// read position gets its last sequence as that position, and existing positions are kept. This
// runs once and must come before the summaries are rebuilt, because the rebuild counts from
// position 0 when none is stored. With ten cached messages from another device and a last sequence
// of 10, the rebuild then counts 0 unread instead of 10.
Status migrate_read_state_v1(Connection& connection) {
    auto marker = get_client_metadata(connection, kReadStateMarker);
    if (!marker) return std::move(marker).error();
    // The outer optional tells whether the key exists. An absent marker, or one with a value other
    // than "1", lets the migration run.
    if (*marker && **marker == "1") return {};
    return deferred_transaction(connection, [&]() -> Status {
        auto insert = connection.prepare(
            "INSERT INTO conversation_read_state (conversation_id, last_read_sequence, "
            "updated_at_ms) "
            "SELECT c.conversation_id, c.last_sequence, ?1 FROM local_conversations c "
            "WHERE NOT EXISTS (SELECT 1 FROM conversation_read_state r "
            "WHERE r.conversation_id = c.conversation_id)");
        if (!insert) return std::move(insert).error();
        if (auto s = insert->bind_int(1, now_unix_ms()).run(); !s) return s;
        // Summaries that already exist must agree with the positions just written.
        if (auto s =
                connection.execute("UPDATE conversation_summary_projection SET unread_count = 0");
            !s) {
            return s;
        }
        return write_marker(connection, kReadStateMarker);
    });
}

// Computes one summary row per local conversation from the cached events. Take a read position of
// 6 and three events: 7 is text from another device, 8 is from this device, and 9 is a decrypted
// edit from another device. The latest sequence becomes 9, the cached count 3 and the unread count
// 1, since only event 7 counts. A conversation without cached events gets sequence 0 and its own
// creation time.
Status rebuild_summary_projection_v1(Connection& connection) {
    auto marker = get_client_metadata(connection, kSummaryProjectionMarker);
    if (!marker) return std::move(marker).error();
    if (*marker && **marker == "1") return {};
    return deferred_transaction(connection, [&]() -> Status {
        // Old rows must go first, as the insert would otherwise collide on the conversation id.
        // Sharing a transaction with the insert means that a failure brings the old rows back and
        // other connections do not see the table empty.
        if (auto s = connection.execute("DELETE FROM conversation_summary_projection"); !s)
            return s;
        if (auto s = connection.execute(kRebuildSummaries); !s) return s;
        return write_marker(connection, kSummaryProjectionMarker);
    });
}

// Carries no marker and runs at each opening, so a chat whose peer is still unknown is filled in
// once an event from the other device has been cached.
Status backfill_peer_device_ids(Connection& connection) {
    return connection.execute(kBackfillPeers);
}

// Creates every missing directory of `dir` as a private (0700) directory. Existing
// directories keep their mode.
Status create_private_directories(const std::filesystem::path& dir) {
    // Collected from the deepest directory upwards: if only /a exists, /a/b/c yields /a/b/c and
    // then /a/b. Creation therefore walks the list backwards, as a parent must exist before its
    // child.
    std::vector<std::filesystem::path> missing;
    // A relative path ends the walk when its parent becomes empty.
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        // The root directory is its own parent, so without this stop the walk would not end there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the directory between the check
        // above and this call.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return Error(std::system_category().message(errno));
        }
    }
    // An accepted EEXIST may also stand for a plain file, so the final path is examined once more.
    // A file in that place is reported as ENOTDIR.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error(std::system_category().message(errno));
    if (!S_ISDIR(st.st_mode)) return Error(std::system_category().message(ENOTDIR));
    return {};
}

// A database made by an earlier build may have been created with looser bits; the store
// holds private messages, so its files are kept to the owner.
void restrict_file_modes(const std::filesystem::path& path) {
    // The two suffixes name the files SQLite keeps beside the database in WAL mode. Those that do
    // not exist are skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string name = path.string() + suffix;
        struct stat st {};
        // Touches only regular files owned by the effective user that grant something to group or
        // others. The owner's bits are kept and the rest dropped, so 0644 becomes 0600.
        if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0) {
            ::chmod(name.c_str(), st.st_mode & 0700);
        }
    }
}

}  // namespace

// White space is ignored when deciding whether there is any text, but it counts towards the size:
// three spaces are refused, and "ab " fails a limit of 2 because it has 3 bytes. Text for which
// trimming gives no result is refused too.
bool text_within_limit(std::string_view text, std::size_t max_bytes) {
    const auto trimmed = trim_white_space(text);
    return trimmed && !trimmed->empty() && text.size() <= max_bytes;
}

Result<Connection> open_store_connection(const ClientStore& store) {
    return Connection::open(store.path);
}

Result<ClientStore> open_client_store(const std::filesystem::path& path) {
    // A bare file name has no parent part and is opened relative to the working directory.
    if (path.has_parent_path()) {
        const auto parent = path.parent_path();
        if (auto created = create_private_directories(parent); !created) {
            return std::move(created).error().context("create client data directory " +
                                                      parent.string());
        }
    }
    ClientStore store{path};
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    // Done before the schema is written, because SQLite gives the WAL files it creates the mode of
    // the database file.
    restrict_file_modes(path);
    // Has to precede the migrations, which read and alter these tables and keep their markers in
    // client_metadata.
    if (auto s = connection->execute(kSchema); !s) return std::move(s).error();
    if (auto s = add_roster_snapshot_hash_column(*connection); !s) return std::move(s).error();
    if (auto s = migrate_read_state_v1(*connection); !s) return std::move(s).error();
    // Relies on the read positions from the previous step for its unread counts, so these two must
    // not be swapped.
    if (auto s = rebuild_summary_projection_v1(*connection); !s) return std::move(s).error();
    if (auto s = backfill_peer_device_ids(*connection); !s) return std::move(s).error();
    if (auto s = add_hand_over_columns(*connection); !s) return std::move(s).error();
    return store;
}

}  // namespace quorvel::store
