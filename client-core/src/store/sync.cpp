/*
 * Stores synchronized events and their decrypted content, keeps a summary of each conversation in
 * step with both, and reads back what is still to be decrypted or announced. A page of events goes
 * in through cache_server_event together with its cursor; scan_undecrypted_events finds the events
 * without content; the store_decrypted functions and commit_decryption_batch add that content, and
 * load_notification_feed then picks it up. Functions that write through a passed Connection open
 * no transaction, so their caller has to supply one to keep the tables consistent. The unread
 * count relies on one rule, applied when an event arrives and again when its content kind becomes
 * known.
 */
#include "quorvel/store/sync.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "quorvel/base/utf8.hpp"

namespace quorvel::store {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths follow one formula. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of
    // it, day 306 of that year, which gives month index 10 and day 1, or 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146097 days. Integer division rounds toward zero, so negative values
    // are shifted first to round down: -1 gives era -1 and day 146096 in it, not era 0 with a
    // negative day.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365: one every 1460 days, put back once a
    // century, and taken out again for the last day of the era. The result lies between 0 and 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index 0 is March and 11 is February. Five months from March on span 153 days, which is
    // where the factor in this line and the next comes from.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year but belong to the following calendar year.
    year = y + (month <= 2 ? 1 : 0);
}

// Reads the stored notification position: missing or not a decimal unsigned 64-bit
// number gives 0; a number beyond the signed range is an error.
Result<std::int64_t> parse_notification_order(const std::optional<std::string>& stored) {
    if (!stored) return std::int64_t{0};
    std::string_view text = *stored;
    // One leading plus sign is accepted, so "+12" reads as 12, while "+" alone counts as no
    // number.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::int64_t{0};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::int64_t{0};
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits beyond the unsigned 64-bit range count as unreadable and give 0. A value such as
    // 9223372036854775808 does parse, and the conversion below then rejects it as too large for a
    // signed integer.
    if (ec != std::errc() || end != text.data() + text.size()) return std::int64_t{0};
    return to_stored_integer(value);
}

}  // namespace

std::int64_t event_time_ms(const DateTime& time) {
    // The fraction counts forward from the whole second, also before 1970: -1 second with
    // 250000000 nanoseconds is -1000 + 250, or -750 ms.
    const std::int64_t sub = static_cast<std::int64_t>(time.nanoseconds / 1000000);
    // Both limits are tested before multiplying, because signed overflow is undefined in C++.
    // Times out of range stick to the nearest limit, so they still sort at the proper end.
    if (time.unix_seconds > (kInt64Max - sub) / 1000) return kInt64Max;
    if (time.unix_seconds < kInt64Min / 1000) return kInt64Min;
    return time.unix_seconds * 1000 + sub;
}

std::string format_event_time(const DateTime& time) {
    std::int64_t days = time.unix_seconds / 86400;
    std::int64_t secs = time.unix_seconds % 86400;
    // Division rounds toward zero, so times before 1970 leave a negative remainder. Second -1
    // becomes day -1 and second 86399, which prints as 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char buffer[96];
    int n = 0;
    if (year >= 0 && year <= 9999) {
        n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
    } else {
        // Outside four digits the year carries its sign; SQLite cannot read such a time.
        n = std::snprintf(buffer, sizeof buffer, "%+05lld", static_cast<long long>(year));
    }
    std::string out(buffer, static_cast<std::size_t>(n));
    n = std::snprintf(buffer, sizeof buffer, "-%02u-%02uT%02d:%02d:%02d", month, day,
                      static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                      static_cast<int>(secs % 60));
    out.append(buffer, static_cast<std::size_t>(n));
    // Nanoseconds of a full second or more are reduced to their fraction; the seconds field is not
    // raised.
    const std::uint32_t nanos = time.nanoseconds % 1000000000u;
    if (nanos != 0) {
        // The fraction takes the shortest of three, six or nine digits that loses nothing:
        // 120000000 gives ".120", 1500000 gives ".001500" and 1500 gives ".000001500". A zero
        // fraction is left out.
        if (nanos % 1000000 == 0) {
            n = std::snprintf(buffer, sizeof buffer, ".%03u", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            n = std::snprintf(buffer, sizeof buffer, ".%06u", nanos / 1000);
        } else {
            n = std::snprintf(buffer, sizeof buffer, ".%09u", nanos);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

// The summary query in cache_server_event repeats this list in SQL. Both have to change together,
// or the count added on arrival and the later correction in store_content_row would disagree.
bool content_kind_counts_as_unread(std::string_view content_kind) {
    return content_kind != "edit" && content_kind != "call_answer" &&
           content_kind != "call_reject" && content_kind != "call_hangup";
}

// May be called again for an event that is already stored: the event row and the counts then stay
// as they are. Several tables are written one after another, so the caller's transaction is what
// keeps them together.
Status cache_server_event(Connection& connection, const SyncEvent& event) {
    // An order beyond the signed range fails here, before anything has been written.
    auto sequence = to_stored_integer(event.event_order);
    if (!sequence) return std::move(sequence).error();
    const std::string conversation = event.conversation_id.to_string();
    const std::string event_id = event.client_event_id.to_string();
    const std::string sender = event.sender_device_id.to_string();
    const std::int64_t created_ms = event_time_ms(event.created_at);

    // A conversation seen for the first time gets a provisional row titled with the first eight
    // characters of its id. An existing row keeps its title and kind. The peer device stays NULL
    // here and is filled in by the last update of this function.
    auto conversation_insert_cached = connection.prepare_cached(R"sql(
INSERT INTO local_conversations (conversation_id, kind, title, peer_device_id, created_at_ms,
                                 last_sequence)
VALUES (?1, 'direct', ?2, NULL, ?3, ?4)
ON CONFLICT(conversation_id) DO NOTHING
)sql");
    if (!conversation_insert_cached) return std::move(conversation_insert_cached).error();
    Statement& conversation_insert = **conversation_insert_cached;
    conversation_insert.bind_text(1, conversation)
        .bind_text(2, "Чат " + conversation.substr(0, 8))
        .bind_int(3, created_ms)
        .bind_int(4, *sequence);
    if (auto s = conversation_insert.run(); !s) return s;

    // The conflict clause names no column, so a clash on any unique key of the table skips the
    // insert instead of failing.
    auto event_insert_cached = connection.prepare_cached(R"sql(
INSERT INTO cached_events (server_sequence, conversation_id, sender_device_id, client_event_id,
                           event_kind, ciphertext, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT DO NOTHING
)sql");
    if (!event_insert_cached) return std::move(event_insert_cached).error();
    Statement& event_insert = **event_insert_cached;
    event_insert.bind_int(1, *sequence)
        .bind_text(2, conversation)
        .bind_text(3, sender)
        .bind_text(4, event_id)
        .bind_text(5, event.event_kind)
        .bind_blob(6, event.ciphertext)
        .bind_text(7, format_event_time(event.created_at));
    if (auto s = event_insert.run(); !s) return s;
    // Has to be read before the next write changes the count. Zero means the event was there
    // already, and the summary below must not count it twice.
    const bool inserted = connection.changes() > 0;

    // The new row adds 1 to the unread count when the sender is another device, the sequence lies
    // above the read position and the content kind counts. Content not yet known is taken as
    // 'text': with a read position of 10, event 12 from another device adds 1 while still
    // encrypted. If it proves to be an edit, store_content_row takes that 1 back.
    if (inserted) {
        // The device's own content was stored when it was queued; take it when present.
        auto summary_cached = connection.prepare_cached(R"sql(
INSERT INTO conversation_summary_projection (
    conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id,
    latest_event_kind, latest_body, latest_decrypted, latest_content_kind, unread_count,
    cached_event_count)
SELECT ?1, ?2, ?3, ?4, ?5,
       CASE WHEN d.client_event_id IS NOT NULL THEN d.plaintext ELSE ?6 END,
       d.client_event_id IS NOT NULL,
       COALESCE(d.content_kind, 'text'),
       (?7 <> COALESCE((SELECT device_id FROM local_account WHERE singleton = 1), '')
        AND ?2 > COALESCE((SELECT last_read_sequence FROM conversation_read_state
                            WHERE conversation_id = ?1), 0)
        AND COALESCE(d.content_kind, 'text')
            NOT IN ('edit', 'call_answer', 'call_reject', 'call_hangup')),
       1
  FROM (SELECT 1) AS one
  LEFT JOIN decrypted_messages d ON d.client_event_id = ?4
 WHERE true
ON CONFLICT(conversation_id) DO UPDATE SET
    cached_event_count = cached_event_count + 1,
    unread_count = unread_count + excluded.unread_count,
    latest_created_at_ms = CASE WHEN excluded.latest_sequence >= latest_sequence
        THEN excluded.latest_created_at_ms ELSE latest_created_at_ms END,
    latest_client_event_id = CASE WHEN excluded.latest_sequence >= latest_sequence
        THEN excluded.latest_client_event_id ELSE latest_client_event_id END,
    latest_event_kind = CASE WHEN excluded.latest_sequence >= latest_sequence
        THEN excluded.latest_event_kind ELSE latest_event_kind END,
    latest_body = CASE WHEN excluded.latest_sequence >= latest_sequence
        THEN excluded.latest_body ELSE latest_body END,
    latest_decrypted = CASE WHEN excluded.latest_sequence >= latest_sequence
        THEN excluded.latest_decrypted ELSE latest_decrypted END,
    latest_content_kind = CASE WHEN excluded.latest_sequence >= latest_sequence
        THEN excluded.latest_content_kind ELSE latest_content_kind END,
    latest_sequence = max(latest_sequence, excluded.latest_sequence)
)sql");
        if (!summary_cached) return std::move(summary_cached).error();
        // The one-row subquery with a LEFT JOIN yields a row even when no decrypted content
        // exists. WHERE true keeps SQLite from reading ON CONFLICT as a join condition. Events may
        // arrive out of order, so the latest_ columns change only for a sequence at or above the
        // stored one. The assignments all see the old row, so raising latest_sequence last in the
        // list has no effect on the comparisons.
        Statement& summary = **summary_cached;
        summary.bind_text(1, conversation)
            .bind_int(2, *sequence)
            .bind_int(3, created_ms)
            .bind_text(4, event_id)
            .bind_text(5, event.event_kind)
            .bind_blob(6, event.ciphertext)
            .bind_text(7, sender);
        if (auto s = summary.run(); !s) return s;
    }

    // Runs for repeated events too. max() keeps an older event from lowering the position: with 20
    // stored, event 15 leaves 20. A direct conversation takes the first sender that is not the own
    // device as its peer; once set, the peer is not replaced, and without an account row it stays
    // open because own and foreign senders cannot be told apart.
    auto conversation_update_cached = connection.prepare_cached(R"sql(
UPDATE local_conversations
   SET last_sequence = max(last_sequence, ?2),
       peer_device_id = CASE
           WHEN peer_device_id IS NULL AND kind = 'direct'
                AND EXISTS (SELECT 1 FROM local_account
                             WHERE singleton = 1 AND device_id <> ?3)
           THEN ?3 ELSE peer_device_id END
 WHERE conversation_id = ?1
)sql");
    if (!conversation_update_cached) return std::move(conversation_update_cached).error();
    Statement& conversation_update = **conversation_update_cached;
    return conversation_update.bind_text(1, conversation)
        .bind_int(2, *sequence)
        .bind_text(3, sender)
        .run();
}

namespace {

// The content row and the unread count, without the conversation summary.
Status store_content_row(Connection& connection, const std::string& event_id,
                         std::string_view content_kind, ByteView plaintext) {
    // The earlier kind is read first because the upsert below overwrites it, and the unread
    // correction needs both.
    auto previous_cached = connection.prepare_cached(
        "SELECT content_kind FROM decrypted_messages WHERE client_event_id = ?1");
    if (!previous_cached) return std::move(previous_cached).error();
    Statement& previous = **previous_cached;
    auto found = previous.bind_text(1, event_id).step();
    if (!found) return std::move(found).error();
    std::optional<std::string> previous_kind;
    if (*found) {
        Row row = previous.row();
        previous_kind = row.text(0);
        if (!row.ok()) return row.error();
    }
    // At most one row was stepped to, so the statement is still active; resetting it ends its read
    // before the writes begin.
    previous.reset();

    auto upsert_cached = connection.prepare_cached(R"sql(
INSERT INTO decrypted_messages (client_event_id, content_kind, plaintext) VALUES (?1, ?2, ?3)
ON CONFLICT(client_event_id) DO UPDATE SET
    content_kind = excluded.content_kind, plaintext = excluded.plaintext
)sql");
    if (!upsert_cached) return std::move(upsert_cached).error();
    Statement& upsert = **upsert_cached;
    if (auto s =
            upsert.bind_text(1, event_id).bind_text(2, content_kind).bind_blob(3, plaintext).run();
        !s) {
        return s;
    }

    const int now_counts = content_kind_counts_as_unread(content_kind) ? 1 : 0;
    // An event without stored content was counted as text, so a missing earlier kind counts as
    // unread. First content of kind "edit" gives 0 - 1 = -1, a change from "edit" to "text" gives
    // +1, and "text" to "voice" needs no correction.
    const int before_counts =
        (!previous_kind || content_kind_counts_as_unread(*previous_kind)) ? 1 : 0;
    if (now_counts != before_counts) {
        // The conditions match those under which the event was counted: a foreign sender and a
        // sequence above the read position. Own or already read events are left out because they
        // added nothing. For an event not cached yet the subquery finds no conversation and no row
        // changes; cache_server_event takes the stored kind into account when the event arrives.
        // max() keeps the count from going below zero.
        auto adjust_cached = connection.prepare_cached(R"sql(
UPDATE conversation_summary_projection
   SET unread_count = max(0, unread_count + ?2)
 WHERE conversation_id = (
       SELECT e.conversation_id FROM cached_events e
        WHERE e.client_event_id = ?1
          AND e.sender_device_id <> COALESCE((SELECT device_id FROM local_account
                                               WHERE singleton = 1), '')
          AND e.server_sequence > COALESCE((SELECT r.last_read_sequence
                                              FROM conversation_read_state r
                                             WHERE r.conversation_id = e.conversation_id), 0))
)sql");
        if (!adjust_cached) return std::move(adjust_cached).error();
        Statement& adjust = **adjust_cached;
        if (auto s = adjust.bind_text(1, event_id).bind_int(2, now_counts - before_counts).run();
            !s) {
            return s;
        }
    }
    return {};
}

}  // namespace

// Replaces content stored earlier for the same event. Neither this function nor its helper opens a
// transaction, and a failure in the second step would leave the content stored with an old summary
// unless the caller rolls back.
Status store_decrypted_message(Connection& connection, const Uuid& client_event_id,
                               std::string_view content_kind, ByteView plaintext) {
    const std::string event_id = client_event_id.to_string();
    if (auto s = store_content_row(connection, event_id, content_kind, plaintext); !s) return s;

    // The summary shows the newest event of a conversation, so content for an older one must not
    // replace it. In that case no row matches, which is not an error.
    auto latest_cached = connection.prepare_cached(R"sql(
UPDATE conversation_summary_projection
   SET latest_body = ?2, latest_decrypted = 1, latest_content_kind = ?3
 WHERE conversation_id = (SELECT conversation_id FROM cached_events WHERE client_event_id = ?1)
   AND latest_client_event_id = ?1
)sql");
    if (!latest_cached) return std::move(latest_cached).error();
    Statement& latest = **latest_cached;
    return latest.bind_text(1, event_id).bind_blob(2, plaintext).bind_text(3, content_kind).run();
}

Status store_decrypted_batch(Connection& connection, const std::vector<DecryptedMessage>& messages,
                             std::span<const Uuid> conversations) {
    // All content rows are written before the summaries, which are refreshed from that table. The
    // conversations passed in must cover those of the messages, since a conversation left out
    // keeps its old summary text.
    for (const auto& message : messages) {
        if (auto s = store_content_row(connection, message.client_event_id.to_string(),
                                       message.content_kind, message.plaintext);
            !s) {
            return s;
        }
    }
    // Each summary shows the content of its latest event once that event has one; checking
    // once per conversation gives the same rows as checking after every message.
    auto latest_cached = connection.prepare_cached(R"sql(
UPDATE conversation_summary_projection
   SET (latest_body, latest_decrypted, latest_content_kind) =
       (SELECT d.plaintext, 1, d.content_kind FROM decrypted_messages d
         WHERE d.client_event_id = conversation_summary_projection.latest_client_event_id)
 WHERE conversation_id = ?1
   AND EXISTS (SELECT 1 FROM decrypted_messages d
                WHERE d.client_event_id = conversation_summary_projection.latest_client_event_id)
)sql");
    // Without the EXISTS condition, a conversation whose latest event is still encrypted would
    // have its summary columns set to NULL by the empty subquery.
    if (!latest_cached) return std::move(latest_cached).error();
    Statement& latest = **latest_cached;
    for (const auto& conversation : conversations) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before the bind in every round.
        latest.reset();
        if (auto s = latest.bind_text(1, conversation.to_string()).run(); !s) return s;
    }
    return {};
}

Status store_sync_page(const ClientStore& store, const std::vector<SyncEvent>& events,
                       std::string_view next_cursor) {
    // The limit is in bytes: 1 to 1024 are accepted. A bad cursor is refused before the store is
    // opened, so its events are not written either.
    if (next_cursor.empty() || next_cursor.size() > 1024) {
        return Error("v2 sync cursor has invalid length");
    }
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    // Events and cursor share a transaction. A cursor stored without its events would make the
    // next sync skip them, while the reverse case merely brings events again, which
    // cache_server_event ignores.
    return immediate_transaction(db, [&]() -> Status {
        for (const auto& event : events) {
            if (auto s = cache_server_event(db, event); !s) return s;
        }
        auto cursor = db.prepare(
            "INSERT INTO client_metadata (key, value) VALUES ('v2_sync_cursor', ?1) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        if (!cursor) return std::move(cursor).error();
        return cursor->bind_text(1, next_cursor).run();
    });
}

Result<std::vector<UndecryptedEvent>> load_undecrypted_events(const ClientStore& store,
                                                              std::string_view event_kind) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return load_undecrypted_events(*connection, event_kind);
}

Result<std::vector<UndecryptedEvent>> load_undecrypted_events(Connection& connection,
                                                              std::string_view event_kind) {
    const std::string_view kinds[] = {event_kind};
    return load_undecrypted_events(connection, kinds);
}

Result<std::vector<UndecryptedEvent>> load_undecrypted_events(
    Connection& connection, std::span<const std::string_view> event_kinds) {
    // Stored sequences come from unsigned numbers and are at least 0, so a mark of -1 covers the
    // whole table.
    auto scan = scan_undecrypted_events(connection, event_kinds, -1);
    if (!scan) return std::move(scan).error();
    return std::move(scan->events);
}

namespace {

// Appends the rows of a statement that selects the columns of an UndecryptedEvent, and
// resets it (a statement left mid-way would hold its read open).
Status read_undecrypted_rows(Statement& statement, std::vector<UndecryptedEvent>& events) {
    // The destructor resets the statement on each way out: after the last row, on a failed step
    // and on a row that cannot be read. Reset also clears the bindings, so callers must bind
    // everything again before the next use.
    struct ResetAtEnd {
        Statement& statement;
        ~ResetAtEnd() { statement.reset(); }
    } reset_at_end{statement};
    while (true) {
        auto stepped = statement.step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) return {};
        Row row = statement.row();
        UndecryptedEvent event;
        event.client_event_id = row.uuid(0);
        event.conversation_id = row.uuid(1);
        event.sender_device_id = row.uuid(2);
        event.event_kind = row.text(3);
        event.ciphertext = row.bytes(4);
        event.server_sequence = row.integer(5);
        // One check is enough for the six reads, since the row keeps its first failure. A bad row
        // ends the scan with an error and is not skipped.
        if (!row.ok()) return row.error();
        events.push_back(std::move(event));
    }
}

}  // namespace

// Finds events above after_sequence and, in addition, those listed in also_sequences at or below
// it, so a caller can return to earlier events without scanning from the start. Listed events come
// first in ascending order and the rest follow, so the result as a whole is ascending. An empty
// set of kinds returns no events but still reports the highest sequence.
Result<UndecryptedScan> scan_undecrypted_events(Connection& connection,
                                                std::span<const std::string_view> event_kinds,
                                                std::int64_t after_sequence,
                                                std::span<const std::int64_t> also_sequences) {
    UndecryptedScan scan;
    // The sequence is the table's row id: "above the mark" is a range of the table and a
    // listed sequence one row, so neither walks the rest of the store.
    std::string kinds = "e.event_kind IN (";
    for (std::size_t i = 0; i < event_kinds.size(); ++i) {
        // Parameter 1 is the sequence, so the kinds start at 2: two kinds give "IN (?2, ?3)". The
        // text depends on how many kinds there are and not on their values, so scans with the same
        // number of kinds share a cached statement.
        kinds += (i == 0 ? "?" : ", ?") + std::to_string(i + 2);
    }
    kinds += ")";
    const std::string columns = R"sql(
SELECT e.client_event_id, e.conversation_id, e.sender_device_id, e.event_kind, e.ciphertext,
       e.server_sequence
  FROM cached_events e
)sql";
    const std::string without_content =
        " AND NOT EXISTS (SELECT 1 FROM decrypted_messages d"
        " WHERE d.client_event_id = e.client_event_id)";
    auto bind_kinds = [&](Statement& statement) {
        for (std::size_t i = 0; i < event_kinds.size(); ++i) {
            statement.bind_text(static_cast<int>(i + 2), event_kinds[i]);
        }
    };

    auto body = [&]() -> Status {
        std::vector<std::int64_t> listed;
        for (std::int64_t sequence : also_sequences) {
            // A listed sequence above the mark is found by the range query anyway and would appear
            // twice. With mark 10, the list 7, 12, 7, 3 becomes 3, 7 after sorting and removing
            // repeats.
            if (sequence <= after_sequence) listed.push_back(sequence);
        }
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
        // Cached statements: the loop scans on the connection it keeps, every cycle.
        if (!event_kinds.empty() && !listed.empty()) {
            auto one = connection.prepare_cached(columns + " WHERE e.server_sequence = ?1 AND " +
                                                 kinds + without_content);
            if (!one) return std::move(one).error();
            for (std::int64_t sequence : listed) {
                (*one)->bind_int(1, sequence);
                // The kinds are bound again for each sequence because reading the rows reset the
                // statement and cleared them.
                bind_kinds(**one);
                if (auto s = read_undecrypted_rows(**one, scan.events); !s) return s;
            }
        }
        if (!event_kinds.empty()) {
            auto above =
                connection.prepare_cached(columns + " WHERE e.server_sequence > ?1 AND " + kinds +
                                          without_content + " ORDER BY e.server_sequence ASC");
            if (!above) return std::move(above).error();
            (*above)->bind_int(1, after_sequence);
            bind_kinds(**above);
            if (auto s = read_undecrypted_rows(**above, scan.events); !s) return s;
        }
        // Covers events of every kind, with or without content, so a later scan can start from
        // this value and pass over kinds that were not asked for. An empty table gives 0.
        auto highest = connection.prepare_cached(
            "SELECT COALESCE(max(server_sequence), 0) FROM cached_events");
        if (!highest) return std::move(highest).error();
        auto found = (*highest)->step();
        if (!found) return std::move(found).error();
        Row row = (*highest)->row();
        scan.highest_sequence = row.integer(0);
        // The outcome is kept aside so that the statement is reset before either return; leaving
        // it on its row would hold the read open.
        const bool read_ok = row.ok();
        Error row_error = row.error();
        (*highest)->reset();
        if (!read_ok) return row_error;
        return {};
    };

    // One read transaction, so the highest sequence belongs to the same state as the rows.
    const bool own_transaction = !connection.in_transaction();
    if (own_transaction) {
        if (auto begun = connection.execute("BEGIN"); !begun) return std::move(begun).error();
    }
    auto read = body();
    if (own_transaction) {
        // COMMIT runs after a successful read and its own failure becomes the result. The rollback
        // then ends whatever is still open, after a failed read or a failed commit; following a
        // successful COMMIT it does nothing.
        if (read) read = connection.execute("COMMIT");
        connection.rollback_if_open();
    }
    if (!read) return std::move(read).error();
    return scan;
}

// Saves decrypted messages together with the crypto snapshot that belongs to them. Sharing one
// transaction matters: a snapshot moved on without its plaintexts, or the reverse, would leave the
// store out of step with the crypto state. A stale snapshot is an ordinary result, not an error,
// and the caller has to check for it.
Result<SnapshotCommit> commit_decryption_batch(const ClientStore& store,
                                               const std::vector<DecryptedMessage>& messages,
                                               ByteView snapshot,
                                               const std::optional<Bytes>& expected_snapshot) {
    // One empty plaintext refuses the whole batch, before the store is opened.
    const bool empty_plaintext = std::any_of(messages.begin(), messages.end(),
                                             [](const auto& m) { return m.plaintext.empty(); });
    if (messages.empty() || snapshot.empty() || empty_plaintext) {
        return Error("decryption batch and crypto snapshot cannot be empty");
    }
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Result<SnapshotCommit> {
        // The snapshot is checked first: a stale batch writes nothing.
        auto swapped = swap_crypto_snapshot_in(db, expected_snapshot, snapshot);
        if (!swapped || *swapped == SnapshotCommit::stale) return swapped;
        // Messages are stored in the given order, so if an event occurs twice the later content
        // stays. The first failure ends the batch with an error.
        for (const auto& message : messages) {
            if (auto s = store_decrypted_message(db, message.client_event_id, message.content_kind,
                                                 message.plaintext);
                !s) {
                return std::move(s).error();
            }
        }
        return SnapshotCommit::committed;
    });
}

Result<std::vector<NotificationEntry>> load_notification_feed(const ClientStore& store,
                                                              const Uuid& own_device_id,
                                                              std::uint32_t limit) {
    // Requests outside 1 to 100 are adjusted and not refused: 0 becomes 1 and 500 becomes 100.
    limit = std::clamp<std::uint32_t>(limit, 1, 100);
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    // Reading the position, selecting the entries and moving the position on belong to one
    // transaction, so another caller cannot take the same entries in between. Calling this
    // function therefore consumes what it returns.
    return immediate_transaction(db, [&]() -> Result<std::vector<NotificationEntry>> {
        auto order_stmt =
            db.prepare("SELECT value FROM client_metadata WHERE key = 'notification_event_order'");
        if (!order_stmt) return std::move(order_stmt).error();
        auto found = order_stmt->step();
        if (!found) return std::move(found).error();
        // Stays empty when no position has been stored yet; the parser turns that into 0, and the
        // feed starts with the first event above it.
        std::optional<std::string> stored;
        if (*found) {
            Row row = order_stmt->row();
            stored = row.text(0);
            if (!row.ok()) return row.error();
        }
        auto order = parse_notification_order(stored);
        if (!order) return std::move(order).error();

        // The inner joins leave out events without decrypted content or without a conversation
        // row. Ascending order matters twice: the limit takes the oldest entries first, and the
        // last row holds the position to store.
        auto select = db.prepare(R"sql(
SELECT e.server_sequence, e.client_event_id, c.title, d.content_kind, d.plaintext
  FROM cached_events e
  JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
  JOIN local_conversations c ON c.conversation_id = e.conversation_id
 WHERE e.server_sequence > ?1 AND e.sender_device_id <> ?2
 ORDER BY e.server_sequence ASC
 LIMIT ?3
)sql");
        if (!select) return std::move(select).error();
        select->bind_int(1, *order).bind_uuid(2, own_device_id).bind_int(3, limit);
        // Plain copies of the columns, so that the select can run to its end before the position
        // is written and the ids are parsed.
        struct Raw {
            std::int64_t sequence;
            std::string event_id;
            std::string title;
            std::string content_kind;
            Bytes plaintext;
        };
        std::vector<Raw> raws;
        while (true) {
            auto stepped = select->step();
            if (!stepped) return std::move(stepped).error();
            if (!*stepped) break;
            Row row = select->row();
            Raw raw{row.integer(0), row.text(1), row.text(2), row.text(3), row.bytes(4)};
            if (!row.ok()) return row.error();
            raws.push_back(std::move(raw));
        }
        // With nothing found the stored position stays as it was. Otherwise it moves to the last
        // row: from 40, with rows 41 and 44, it becomes "44", and the next call selects from above
        // that.
        if (!raws.empty()) {
            auto write = db.prepare(
                "INSERT INTO client_metadata (key, value) VALUES ('notification_event_order', ?1) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
            if (!write) return std::move(write).error();
            if (auto s = write->bind_text(1, std::to_string(raws.back().sequence)).run(); !s) {
                return std::move(s).error();
            }
        }
        std::vector<NotificationEntry> entries;
        entries.reserve(raws.size());
        for (auto& raw : raws) {
            // The id was read as plain text, so its format is checked here. One malformed id makes
            // the whole call return an error instead of a shorter list.
            auto id = Uuid::parse(raw.event_id);
            if (!id)
                return std::move(id).error().context(
                    "conversion error at index 1 (client_event_id)");
            // Title and kind are moved out of the raw row, which is not used again. The plaintext
            // is stored as bytes and need not be valid UTF-8, so it goes through the lossy decoder
            // to become text.
            entries.push_back(NotificationEntry{*id, std::move(raw.title),
                                                std::move(raw.content_kind),
                                                decode_utf8_lossy(as_text(raw.plaintext))});
        }
        return entries;
    });
}

}  // namespace quorvel::store
