/*
 * Reads and updates the conversation data of the local store: the list, message windows, counts,
 * read position, titles, members and voice transcripts. Each store function opens its own
 * connection and passes failures back in its result. What the user sees is merged from two
 * sources, events cached from the server and outbox items not yet sent, with decrypted text
 * preferred over ciphertext where it exists. Edits are stored as rows of their own and folded into
 * their targets only after a window has been read. Changes that span several statements run in one
 * transaction.
 */
#include "quorvel/store/conversations.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/base/utf8.hpp"
#include "quorvel/json/tree.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::store {
namespace {

// The largest value SQLite can hold as an integer. It caps a row limit before the cast to a signed
// type and is where the message count saturates.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The edit body {"target": <event id>, "text": <new text>}; anything else is no edit.
struct EditBody {
    // Compared with the client event id of a row, not with a server sequence, so an edit can name
    // a message that the server has not taken yet.
    Uuid target;
    std::string text;  // trimmed
};

// Takes a body apart without trusting its shape: both members must be found and be JSON strings,
// the target must parse as an id, and the text must survive trimming. Failing one of these makes
// the whole body no edit.
std::optional<EditBody> parse_edit_body(const Bytes& body) {
    auto tree = json::parse_json_tree(as_text(body));
    if (!tree) return std::nullopt;
    const json::JsonNode* target = json::unique_member(*tree, "target");
    const json::JsonNode* text = json::unique_member(*tree, "text");
    if (target == nullptr || text == nullptr || target->kind != json::JsonNode::Kind::string ||
        text->kind != json::JsonNode::Kind::string) {
        return std::nullopt;
    }
    auto target_id = Uuid::parse(target->text);
    if (!target_id) return std::nullopt;
    const auto trimmed = trim_white_space(text->text);
    // The limit counts bytes after trimming, not characters: 4096 bytes pass and 4097 do not. Text
    // that is only white space trims to nothing and is refused, so an edit cannot blank a message.
    if (!trimmed || trimmed->empty() || trimmed->size() > 4096) return std::nullopt;
    return EditBody{*target_id, std::string(*trimmed)};
}

std::string preview_of(std::string_view event_kind, std::string_view content_kind,
                       const Bytes& body, bool decrypted) {
    return event_preview_text(event_kind, content_kind, ByteView(body.data(), body.size()),
                              decrypted);
}

// The text of a message window row. A text message carries its whole body: the bubble, its
// Markdown, copying, search and the edit popup all work on what was written, and an edit
// saved from the popup replaces the message with the whole text. Every other row shows its
// preview, the 160-character cut included (the conversation list keeps that cut).
std::string row_text(std::string_view event_kind, std::string_view content_kind, const Bytes& body,
                     bool decrypted) {
    // Without decryption the body is ciphertext, and bytes that are not UTF-8 cannot be shown as
    // text; both cases fall through to the preview.
    if (decrypted && content_kind == "text" && is_valid_utf8(as_text(body))) {
        return std::string(as_text(body));
    }
    return preview_of(event_kind, content_kind, body, decrypted);
}

// Success with nothing found. Callers can tell this apart from an error, which travels in the
// outer result.
template <class T>
Result<std::optional<T>> no_row() {
    return std::optional<T>();
}

}  // namespace

// Folds edits into the messages they change in one forward pass. Rows must come oldest first: an
// edit finds only targets already in the result, and a later edit overwrites an earlier one. For a
// message "a" followed by edits "b" and "c", one row with the text "c" remains. Edit rows
// themselves never reach the result, even when their target lies outside the window. The target's
// body keeps the original bytes; only its text changes.
std::vector<MessageRow> apply_edits(std::vector<MessageRow> rows) {
    std::vector<MessageRow> result;
    result.reserve(rows.size());
    for (auto& row : rows) {
        if (row.content_kind != "edit") {
            result.push_back(std::move(row));
            continue;
        }
        auto edit = parse_edit_body(row.body);
        // A malformed edit is dropped here rather than shown as a message of its own.
        if (!edit) continue;
        for (auto& target : result) {
            // The sender must match as well as the id, so an edit from one device cannot change a
            // message sent by another.
            if (target.client_event_id == edit->target &&
                target.sender_device_id == row.sender_device_id) {
                target.text = edit->text;
                target.is_edited = true;
                // The flags are only ever raised. A delivered message whose edit is still queued
                // shows as pending, and one whose edit was set aside shows as failed, while an
                // edit that went through does not clear what the message already carried.
                if (row.is_pending) target.is_pending = true;
                if (row.is_failed) target.is_failed = true;
                break;
            }
        }
    }
    return result;
}

// Builds one row for each listed conversation, with a preview from either its outbox or its stored
// summary. The left joins keep a conversation that has neither, which then shows the placeholder
// preview.
Result<std::vector<ConversationRow>> load_conversations(const ClientStore& store,
                                                        std::uint32_t limit) {
    // A limit of 0 becomes 1, and one above the list limit is cut down to it.
    limit = std::clamp<std::uint32_t>(limit, 1, kConversationListLimit);
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    // The inner select picks a single outbox item per conversation. Its first sort key is a
    // condition worth 0 or 1, so items still to be sent come before those set aside, and the
    // newest insertion wins within each group: with item 5 waiting and item 7 set aside, 5 is
    // chosen. An item counts as set aside when its kind is not the outbox kind or its next attempt
    // is the never-due mark. The last selected column repeats that test for the item chosen.
    auto stmt = connection->prepare(R"sql(
SELECT c.conversation_id,
       c.title,
       COALESCE(s.latest_sequence, 0) AS latest_sequence,
       COALESCE(s.latest_created_at_ms, c.created_at_ms) AS last_activity,
       COALESCE(s.unread_count, 0),
       o.event_kind,
       CASE WHEN o.client_event_id IS NULL THEN NULL
            WHEN od.client_event_id IS NOT NULL THEN od.plaintext
            ELSE o.ciphertext END,
       od.client_event_id IS NOT NULL,
       COALESCE(od.content_kind, 'text'),
       s.latest_event_kind,
       s.latest_body,
       s.latest_decrypted,
       s.latest_content_kind,
       o.event_kind IS NOT NULL AND (o.event_kind <> ?2 OR o.next_attempt_at_ms = ?3)
  FROM local_conversations c
  LEFT JOIN conversation_summary_projection s ON s.conversation_id = c.conversation_id
  LEFT JOIN outbox o ON o.client_event_id = (
        SELECT p.client_event_id FROM outbox p
         WHERE p.conversation_id = c.conversation_id AND p.state <> 'sent'
         ORDER BY p.event_kind <> ?2 OR p.next_attempt_at_ms = ?3, p.rowid DESC LIMIT 1)
  LEFT JOIN decrypted_messages od ON od.client_event_id = o.client_event_id
 ORDER BY latest_sequence DESC, last_activity DESC
 LIMIT ?1
)sql");
    if (!stmt) return std::move(stmt).error();
    stmt->bind_int(1, limit).bind_text(2, records::kEventKindOutbox).bind_int(3, kOutboxNeverDue);
    std::vector<ConversationRow> rows;
    while (true) {
        auto stepped = stmt->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = stmt->row();
        ConversationRow out;
        out.conversation_id = row.uuid(0, "invalid local conversation id");
        out.title = row.text(1);
        out.latest_sequence = std::max<std::int64_t>(row.integer(2), 0);
        out.last_activity_ms = row.integer(3);
        std::int64_t unread = row.integer(4);
        // Clamping has to come before the cast: a stored -1 would otherwise wrap to 4294967295
        // unread messages instead of 0.
        out.unread_count =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(unread, 0, 4294967295LL));
        auto pending_kind = row.optional_text(5);
        auto pending_body = row.optional_bytes(6);
        bool pending_decrypted = row.boolean(7);
        std::string pending_content_kind = row.text(8);
        auto latest_kind = row.optional_text(9);
        auto latest_body = row.optional_bytes(10);
        bool latest_decrypted = row.optional_boolean(11).value_or(false);
        std::string latest_content_kind = row.optional_text(12).value_or("text");
        const bool pending_set_aside = row.boolean(13);
        // The column reads above return plain values, so this one check stands for them all and
        // must come before the values are used.
        if (!row.ok()) return row.error();
        // An item set aside stays in the window as not delivered; the list moves on to the
        // conversation's stored messages.
        if (pending_set_aside && latest_kind && latest_body) pending_kind.reset();
        // An unsent item takes precedence over the stored summary. One that was set aside still
        // gets here when the conversation has no stored message to fall back on.
        if (pending_kind && pending_body) {
            out.preview =
                preview_of(*pending_kind, pending_content_kind, *pending_body, pending_decrypted);
        } else if (latest_kind && latest_body) {
            out.preview =
                preview_of(*latest_kind, latest_content_kind, *latest_body, latest_decrypted);
        } else {
            out.preview = std::string(kNewConversationPreview);
        }
        rows.push_back(std::move(out));
    }
    return rows;
}

Result<std::vector<ConversationRow>> load_conversation_list(const ClientStore& store) {
    return load_conversations(store, kConversationListLimit);
}

// The rows of load_message_window without its fetched count. The number returned can differ from
// the limit in both directions, since outbox items are added and edits are folded away.
Result<std::vector<MessageRow>> load_message_page(const ClientStore& store,
                                                  const Uuid& conversation_id,
                                                  const Uuid& own_device_id, std::uint64_t limit) {
    auto page = load_message_window(store, conversation_id, own_device_id, limit);
    if (!page) return std::move(page).error();
    return std::move(page->rows);
}

// Reads the newest stored events, puts the unsent outbox items among or after them, and applies
// edits last, once the order is settled. The limit applies to stored events alone; outbox items
// come on top of it.
Result<MessagePage> load_message_window(const ClientStore& store, const Uuid& conversation_id,
                                        const Uuid& own_device_id, std::uint64_t limit) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    const std::string conversation = conversation_id.to_string();
    // Both reads below see one state of the store: an item the outbox marks sent between
    // them would otherwise be in neither, and vanish from the window for a moment. A
    // failure below returns with the read open; closing the connection ends it.
    if (auto s = connection->execute("BEGIN"); !s) return std::move(s).error();

    // Keyset read on (conversation_id, server_sequence): the newest `limit` events by a
    // backward walk of the index, put back in ascending order below. An event whose stored
    // time SQLite cannot read shows the conversation's creation time rather than taking
    // the whole window down with it.
    auto events = connection->prepare(R"sql(
SELECT e.client_event_id,
       e.sender_device_id,
       e.event_kind,
       CASE WHEN d.client_event_id IS NOT NULL THEN d.plaintext ELSE e.ciphertext END,
       d.client_event_id IS NOT NULL,
       COALESCE(d.content_kind, 'text'),
       COALESCE(unixepoch(e.created_at) * 1000,
                (SELECT created_at_ms FROM local_conversations WHERE conversation_id = ?1),
                0),
       e.server_sequence
  FROM cached_events e
  LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
 WHERE e.conversation_id = ?1
 ORDER BY e.server_sequence DESC
 LIMIT ?2
)sql");
    if (!events) return std::move(events).error();
    // SQLite takes a negative LIMIT as no limit at all, and a value above the signed maximum would
    // turn negative in the cast, so it is capped first.
    events->bind_text(1, conversation)
        .bind_int(2, static_cast<std::int64_t>(
                         std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(kInt64Max))));
    std::vector<MessageRow> rows;
    // Only a starting capacity. The cap keeps a huge limit from reserving memory for rows that may
    // not exist; the vector still grows past 1024 when needed.
    rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1024)));
    while (true) {
        auto stepped = events->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = events->row();
        MessageRow out;
        out.client_event_id = row.uuid(0);
        out.sender_device_id = row.uuid(1);
        std::string event_kind = row.text(2);
        out.body = row.bytes(3);
        bool decrypted = row.boolean(4);
        out.content_kind = row.text(5);
        out.created_at_ms = row.integer(6);
        std::int64_t sequence = row.integer(7);
        if (!row.ok()) return row.error();
        // A negative sequence leaves the field empty, and the anchor search below then passes over
        // the row.
        if (sequence >= 0) out.server_sequence = sequence;
        out.is_own = out.sender_device_id == own_device_id;
        out.text = row_text(event_kind, out.content_kind, out.body, decrypted);
        rows.push_back(std::move(out));
    }
    // The query walks from the newest event back, so that its limit keeps the latest ones. Both
    // the anchor search and apply_edits need them oldest first.
    std::reverse(rows.begin(), rows.end());
    // The stored events, and the items set aside placed among them.
    std::size_t loaded_events = rows.size();
    // The smallest integer stands in when the first row has no sequence, so that no anchor is then
    // judged older than the window.
    const std::int64_t oldest_loaded = rows.empty() || !rows.front().server_sequence
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : *rows.front().server_sequence;

    // Queue order is the order of insertion: the clock may have been stepped between two
    // items, and an edit must follow the message it changes. An item set aside never gets a
    // place in the server's order; it shows where it was written: before the first own item
    // queued after it that the server took (the anchor), else at the end with the items
    // still on their way.
    auto pending = connection->prepare(R"sql(
SELECT o.client_event_id,
       o.event_kind,
       CASE WHEN d.client_event_id IS NOT NULL THEN d.plaintext ELSE o.ciphertext END,
       d.client_event_id IS NOT NULL,
       COALESCE(d.content_kind, 'text'),
       o.created_at_ms,
       o.event_kind <> ?2 OR o.next_attempt_at_ms = ?3,
       CASE WHEN o.event_kind <> ?2 OR o.next_attempt_at_ms = ?3 THEN
            (SELECT MIN(s.server_sequence) FROM outbox s
              WHERE s.conversation_id = o.conversation_id AND s.state = 'sent'
                AND s.rowid > o.rowid)
       END
  FROM outbox o
  LEFT JOIN decrypted_messages d ON d.client_event_id = o.client_event_id
 WHERE o.conversation_id = ?1 AND o.state <> 'sent'
 ORDER BY o.rowid ASC
)sql");
    if (!pending) return std::move(pending).error();
    // The second and third values make up the same set-aside test as in load_conversations. The
    // query yields an anchor only for items set aside, so one still waiting to be sent has none
    // and goes to the end.
    pending->bind_text(1, conversation)
        .bind_text(2, records::kEventKindOutbox)
        .bind_int(3, kOutboxNeverDue);
    while (true) {
        auto stepped = pending->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = pending->row();
        MessageRow out;
        out.client_event_id = row.uuid(0);
        std::string event_kind = row.text(1);
        out.body = row.bytes(2);
        bool decrypted = row.boolean(3);
        out.content_kind = row.text(4);
        out.created_at_ms = row.integer(5);
        const bool set_aside = row.boolean(6);
        const auto anchor = row.optional_integer(7);
        if (!row.ok()) return row.error();
        // Outbox rows carry no sender column in this query; what is queued here was written on
        // this device. Filling the sender in also lets apply_edits match a queued edit with its
        // message.
        out.sender_device_id = own_device_id;
        out.is_own = true;
        // Pending and failed exclude each other at this point. A row can carry both only after
        // apply_edits has folded an edit into it.
        out.is_pending = !set_aside;
        out.is_failed = set_aside;
        out.text = row_text(event_kind, out.content_kind, out.body, decrypted);
        if (!anchor) {
            rows.push_back(std::move(out));
            continue;
        }
        // Before the anchor; an anchor older than the window belongs to older pages.
        if (loaded_events == 0 || *anchor < oldest_loaded) continue;
        // The search stops at the boundary, so an item is never placed among those still on their
        // way.
        const auto end = rows.begin() + static_cast<std::ptrdiff_t>(loaded_events);
        // Finds the first row at or after the anchor's sequence; the anchor event itself need not
        // be in the window. Items inserted earlier have no sequence and are skipped, which keeps
        // queue order for a shared anchor. With stored events 10, 12 and 15 and two items anchored
        // at 12, the result is 10, first item, second item, 12, 15.
        const auto at = std::find_if(rows.begin(), end, [&](const MessageRow& r) {
            return r.server_sequence && *r.server_sequence >= *anchor;
        });
        rows.insert(at, std::move(out));
        // The insertion moved the stored events behind it by one. Without this step the last of
        // them would drop out of the next search.
        ++loaded_events;
    }
    if (auto s = connection->execute("COMMIT"); !s) return std::move(s).error();
    MessagePage page;
    // Must be taken before the rows are moved away and the edits folded in. With 50 stored events,
    // 3 of them edits, and 2 queued text messages, this is 52 while the page holds 49 rows.
    page.fetched_rows = rows.size();
    page.rows = apply_edits(std::move(rows));
    return page;
}

// Adds the event count kept in the summary to the unsent outbox items, which avoids counting the
// cached events themselves. Items set aside and queued edits are included, so the total can exceed
// the number of rows displayed.
Result<std::uint64_t> count_conversation_messages(const ClientStore& store,
                                                  const Uuid& conversation_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(R"sql(
SELECT EXISTS (SELECT 1 FROM conversation_summary_projection WHERE conversation_id = ?1),
       (SELECT cached_event_count FROM conversation_summary_projection
         WHERE conversation_id = ?1),
       (SELECT COUNT(*) FROM outbox WHERE conversation_id = ?1 AND state <> 'sent')
)sql");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->bind_uuid(1, conversation_id).step();
    if (!stepped) return std::move(stepped).error();
    // A select without a FROM clause gives one row even for an unknown conversation, whose count
    // is then just its outbox items.
    if (!*stepped) return Error("message count overflow");
    Row row = stmt->row();
    bool has_summary = row.boolean(0);
    std::int64_t cached = row.optional_integer(1).value_or(0);
    std::int64_t outbox = row.integer(2);
    if (!row.ok()) return row.error();
    std::int64_t total = outbox;
    if (has_summary) {
        // Compares by subtraction because the sum itself could overflow, which is undefined for
        // signed integers. With cached at the maximum minus 2 and 5 outbox items, 5 is greater
        // than 2 and the total stays at the maximum.
        if (cached > 0 && outbox > kInt64Max - cached) {
            total = kInt64Max;
        } else {
            total = cached + outbox;
        }
    }
    // A negative stored count can pull the sum below zero, and the cast would turn that into a
    // huge number.
    if (total < 0) return Error("message count overflow");
    return static_cast<std::uint64_t>(total);
}

// Tells how many stored events a window must hold to reach back to the given event, with some
// context rows added. For sequences 3, 5, 8 and 9 and an anchor at 5, the count is 3 plus
// kAnchorContextRows. Outbox items are left out, as they are from the limit of
// load_message_window.
Result<std::optional<std::uint64_t>> count_messages_from_anchor(const ClientStore& store,
                                                                const Uuid& conversation_id,
                                                                const Uuid& anchor_event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    // The conversation is part of the condition, so an event cached under another conversation
    // counts as not found and gives an absent result.
    auto lookup = connection->prepare(
        "SELECT server_sequence FROM cached_events "
        "WHERE client_event_id = ?2 AND conversation_id = ?1");
    if (!lookup) return std::move(lookup).error();
    auto found = lookup->bind_uuid(1, conversation_id).bind_uuid(2, anchor_event_id).step();
    if (!found) return std::move(found).error();
    if (!*found) return no_row<std::uint64_t>();
    Row anchor = lookup->row();
    std::int64_t sequence = anchor.integer(0);
    if (!anchor.ok()) return anchor.error();

    auto count = connection->prepare(
        "SELECT COUNT(*) FROM cached_events WHERE conversation_id = ?1 AND server_sequence >= ?2");
    if (!count) return std::move(count).error();
    auto stepped = count->bind_uuid(1, conversation_id).bind_int(2, sequence).step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return Error("message anchor count overflow");
    Row row = count->row();
    std::int64_t n = row.integer(0);
    if (!row.ok()) return row.error();
    if (n < 0) return Error("message anchor count overflow");
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n) + kAnchorContextRows);
}

// The result is absent both for an unknown conversation and for one stored without a peer device;
// callers cannot tell the two apart.
Result<std::optional<Uuid>> load_conversation_peer_device(const ClientStore& store,
                                                          const Uuid& conversation_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(
        "SELECT peer_device_id FROM local_conversations WHERE conversation_id = ?1");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->bind_uuid(1, conversation_id).step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return no_row<Uuid>();
    Row row = stmt->row();
    auto peer = row.optional_uuid(0, "invalid peer device id");
    if (!row.ok()) return row.error();
    return peer;
}

// Moves the read position forward to the given event and lowers the unread count by what was
// passed on the way. True means the position moved; false means the event is not stored in this
// conversation or was already covered.
Result<bool> mark_conversation_read(const ClientStore& store, const Uuid& conversation_id,
                                    const Uuid& event_id, std::int64_t now_ms) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    const std::string conversation = conversation_id.to_string();
    // The old position, the count based on it and both updates belong together. If two calls could
    // read the same old position, each would subtract the same events from the unread count.
    return immediate_transaction(db, [&]() -> Result<bool> {
        auto lookup = db.prepare(
            "SELECT server_sequence FROM cached_events "
            "WHERE client_event_id = ?2 AND conversation_id = ?1");
        if (!lookup) return std::move(lookup).error();
        auto found = lookup->bind_text(1, conversation).bind_uuid(2, event_id).step();
        if (!found) return std::move(found).error();
        if (!*found) return false;
        Row anchor = lookup->row();
        std::int64_t target = anchor.integer(0);
        if (!anchor.ok()) return anchor.error();

        // The inner select is wrapped in COALESCE so that a conversation never read before still
        // gives a row, with position 0.
        auto position = db.prepare(
            "SELECT COALESCE((SELECT last_read_sequence FROM conversation_read_state "
            "WHERE conversation_id = ?1), 0)");
        if (!position) return std::move(position).error();
        auto read = position->bind_text(1, conversation).step();
        if (!read) return std::move(read).error();
        Row previous_row = position->row();
        std::int64_t previous = previous_row.integer(0);
        if (!previous_row.ok()) return previous_row.error();
        // Stopping on an equal position as well makes a repeated call harmless: nothing is
        // subtracted twice and the position never goes back.
        if (target <= previous) return false;

        // Counts the events after the old position up to and including the new one: from 4 to 7,
        // those are 5, 6 and 7. This device's own events, edits and the three listed call kinds
        // are left out, so passing them does not lower the unread count. An event without a
        // decrypted row is treated as text and counted.
        auto count = db.prepare(R"sql(
SELECT COUNT(*)
  FROM cached_events e
  LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
 WHERE e.conversation_id = ?1
   AND e.server_sequence > ?2 AND e.server_sequence <= ?3
   AND e.sender_device_id <> COALESCE((SELECT device_id FROM local_account
                                        WHERE singleton = 1), '')
   AND COALESCE(d.content_kind, 'text')
       NOT IN ('edit', 'call_answer', 'call_reject', 'call_hangup')
)sql");
        if (!count) return std::move(count).error();
        auto counted =
            count->bind_text(1, conversation).bind_int(2, previous).bind_int(3, target).step();
        if (!counted) return std::move(counted).error();
        Row count_row = count->row();
        std::int64_t newly_read = count_row.integer(0);
        if (!count_row.ok()) return count_row.error();

        // The conflict clause repeats the forward-only rule in the database: a row that is already
        // further along keeps its position and its update time.
        auto upsert = db.prepare(R"sql(
INSERT INTO conversation_read_state (conversation_id, last_read_sequence, updated_at_ms)
VALUES (?1, ?2, ?3)
ON CONFLICT(conversation_id) DO UPDATE SET
    last_read_sequence = max(last_read_sequence, excluded.last_read_sequence),
    updated_at_ms = excluded.updated_at_ms
 WHERE excluded.last_read_sequence > conversation_read_state.last_read_sequence
)sql");
        if (!upsert) return std::move(upsert).error();
        if (auto s =
                upsert->bind_text(1, conversation).bind_int(2, target).bind_int(3, now_ms).run();
            !s) {
            return std::move(s).error();
        }

        // The floor at 0 absorbs a summary that is lower than the events just counted: 2 unread
        // less 3 gives 0. A conversation without a summary row is left as it is, and the call
        // still succeeds.
        auto lower = db.prepare(
            "UPDATE conversation_summary_projection "
            "SET unread_count = max(0, unread_count - ?2) WHERE conversation_id = ?1");
        if (!lower) return std::move(lower).error();
        if (auto s = lower->bind_text(1, conversation).bind_int(2, newly_read).run(); !s) {
            return std::move(s).error();
        }
        return true;
    });
}

// Used by save_conversation before it opens the store. The title is checked as given, whereas
// rename_conversation trims first and does its own check.
Status check_conversation_title(std::string_view title) {
    if (!text_within_limit(title, 128)) {
        return Error("conversation title must contain 1..=128 bytes");
    }
    return {};
}

// Stores a conversation and replaces its member list in one transaction, so a failure halfway does
// not leave it with part of its members. Saving a known conversation again updates its kind and
// title but keeps the first creation time, and a missing peer device does not erase the one
// already stored.
Status save_conversation(const ClientStore& store, const records::Conversation& conversation,
                         std::string_view title, const std::optional<Uuid>& peer_device_id) {
    if (auto checked = check_conversation_title(title); !checked) return checked;
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    const std::string id = conversation.id.to_string();
    return immediate_transaction(db, [&]() -> Status {
        auto upsert = db.prepare(R"sql(
INSERT INTO local_conversations (conversation_id, kind, title, peer_device_id, created_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(conversation_id) DO UPDATE SET
    kind = excluded.kind,
    title = excluded.title,
    peer_device_id = COALESCE(excluded.peer_device_id, local_conversations.peer_device_id)
)sql");
        if (!upsert) return std::move(upsert).error();
        upsert->bind_text(1, id)
            .bind_text(2, records::to_text(conversation.kind))
            .bind_text(3, title)
            .bind_optional_uuid(4, peer_device_id)
            .bind_int(5, conversation.created_at.unix_ms());
        if (auto s = upsert->run(); !s) return s;

        // Clearing first removes devices that are no longer members; inserting alone would only
        // add to the old list.
        auto clear =
            db.prepare("DELETE FROM local_conversation_members WHERE conversation_id = ?1");
        if (!clear) return std::move(clear).error();
        if (auto s = clear->bind_text(1, id).run(); !s) return s;

        auto insert = db.prepare(
            "INSERT INTO local_conversation_members (conversation_id, device_id) VALUES (?1, ?2)");
        if (!insert) return std::move(insert).error();
        for (const auto& member : conversation.member_device_ids) {
            // The statement is used once per member, and SQLite does not accept new bindings on a
            // statement that has run until it is reset.
            insert->reset();
            if (auto s = insert->bind_text(1, id).bind_uuid(2, member).run(); !s) return s;
        }
        return {};
    });
}

// Stores the trimmed title, with the limit applied to what is left: 130 bytes of which 2 are outer
// spaces still fit.
Status rename_conversation(const ClientStore& store, const Uuid& conversation_id,
                           std::string_view title) {
    // A title that cannot be trimmed becomes empty and so ends in the same error as a blank one.
    const std::string_view trimmed = trim_white_space(title).value_or(std::string_view());
    if (trimmed.empty() || trimmed.size() > 128) {
        return Error("conversation title must contain 1..=128 bytes");
    }
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt =
        connection->prepare("UPDATE local_conversations SET title = ?2 WHERE conversation_id = ?1");
    if (!stmt) return std::move(stmt).error();
    if (auto s = stmt->bind_uuid(1, conversation_id).bind_text(2, trimmed).run(); !s) return s;
    // SQLite counts the rows matched by an update even if the value stays the same, so 0 means an
    // unknown conversation and not an unchanged title.
    if (connection->changes() == 0) return Error("conversation does not exist");
    return {};
}

// Gives the device ids as stored text, in text order, without parsing them. An unknown
// conversation gives an empty list rather than an error.
Result<std::vector<std::string>> load_conversation_members(const ClientStore& store,
                                                           const Uuid& conversation_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(
        "SELECT device_id FROM local_conversation_members WHERE conversation_id = ?1 "
        "ORDER BY device_id ASC");
    if (!stmt) return std::move(stmt).error();
    stmt->bind_uuid(1, conversation_id);
    std::vector<std::string> members;
    while (true) {
        auto stepped = stmt->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = stmt->row();
        std::string member = row.text(0);
        if (!row.ok()) return row.error();
        members.push_back(std::move(member));
    }
    return members;
}

// An absent value means that no transcript was saved for the event; a saved empty one comes back
// as an empty string.
Result<std::optional<std::string>> load_voice_transcript(const ClientStore& store,
                                                         const Uuid& event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt =
        connection->prepare("SELECT transcript FROM voice_transcripts WHERE client_event_id = ?1");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->bind_uuid(1, event_id).step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return no_row<std::string>();
    Row row = stmt->row();
    std::string transcript = row.text(0);
    if (!row.ok()) return row.error();
    return std::optional<std::string>(std::move(transcript));
}

// Keeps one transcript per event. A second save replaces the first whatever the two times say,
// since the time is stored but not compared.
Status save_voice_transcript(const ClientStore& store, const Uuid& event_id,
                             std::string_view transcript, std::int64_t updated_at_ms) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(
        "INSERT INTO voice_transcripts (client_event_id, transcript, updated_at_ms) "
        "VALUES (?1, ?2, ?3) ON CONFLICT(client_event_id) DO UPDATE SET "
        "transcript = excluded.transcript, updated_at_ms = excluded.updated_at_ms");
    if (!stmt) return std::move(stmt).error();
    return stmt->bind_uuid(1, event_id).bind_text(2, transcript).bind_int(3, updated_at_ms).run();
}

}  // namespace quorvel::store
