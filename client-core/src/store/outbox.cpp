/*
 * Holds encrypted events in the outbox table until the server has them. An item is enqueued as
 * pending, claimed as in_flight under a timed lease, and then either marked sent or returned to
 * pending with a later due time. Each claim raises attempt_count, and that number identifies the
 * claim: renewing, failing, parking, releasing or replacing the payload takes effect only while
 * the row is in_flight with the same count. A flush whose claim was taken over therefore gets
 * false and changes nothing. The sender's own plaintext lives in decrypted_messages under the same
 * client_event_id.
 */
#include "quorvel/store/outbox.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "quorvel/records/sync.hpp"

namespace quorvel::store {
namespace {

// An item with this due time is set aside for good. Its state stays pending, so the due time alone
// tells it from an item waiting for its back-off.
constexpr std::int64_t kNeverDue = kOutboxNeverDue;

// 1 when the item of the outbox row named `alias` is one of a call's records, by the
// content kind of the sender's own copy; 0 otherwise.
std::string call_record_sql(std::string_view alias) {
    // Without COALESCE an item that has no row in decrypted_messages would yield NULL, and the
    // comparison of two such items in outbox_item_in_progress would not be true. The alias goes
    // into the SQL as it is, so it must be a fixed name from the query.
    return "COALESCE((SELECT d.content_kind IN ('call_offer', 'call_answer', 'call_reject', "
           "'call_hangup') FROM decrypted_messages d WHERE d.client_event_id = " +
           std::string(alias) + ".client_event_id), 0)";
}

// Keeps last_error on one line. Each CR or LF becomes its own space, so the length is unchanged
// and "a\r\nb" ends up with two spaces.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

// The names must match the literals written by the SQL in this namespace; a different value is an
// error, not a default state.
Result<OutboxState> parse_state(std::string_view text) {
    if (text == "pending") return OutboxState::pending;
    if (text == "in_flight") return OutboxState::in_flight;
    if (text == "sent") return OutboxState::sent;
    return Error("invalid outbox state");
}

// SQLite integers are signed and 64 bits wide, so the range is checked before narrowing; a plain
// cast would turn -1 into 4294967295.
Result<std::uint32_t> stored_attempts(std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        return Error("outbox attempt count is out of range");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// The delay doubles with each attempt. Attempts 0 and 1 wait the base time, attempt 3 gives shift
// 2 and so four times the base, and from attempt 8 on the shift stays at 7, or 128 times the base.
// The result is then capped at kOutboxBackoffMaxMs. Limiting the shift first keeps a large count
// from shifting past the width of the integer.
std::int64_t outbox_backoff_ms(std::uint32_t attempt_count) {
    const std::uint32_t shift =
        std::min<std::uint32_t>(std::max<std::uint32_t>(attempt_count, 1) - 1, 7);
    return std::min<std::int64_t>(kOutboxBackoffBaseMs << shift, kOutboxBackoffMaxMs);
}

// enqueue_outbox_item runs these checks before it opens the store. insert_outbox_item_in does not
// run them, so a caller using that directly has to do so itself.
Status check_outbox_item(std::string_view event_kind, ByteView ciphertext,
                         std::string_view content_kind, ByteView plaintext) {
    if (!text_within_limit(event_kind, kOutboxMaxEventKind)) {
        return Error("event kind must contain 1..=96 bytes");
    }
    if (ciphertext.empty() || ciphertext.size() > kOutboxMaxBytes) {
        return Error("ciphertext must contain 1..=262144 bytes");
    }
    if (!text_within_limit(content_kind, kOutboxMaxContentKind)) {
        return Error("content kind must contain 1..=64 bytes");
    }
    if (plaintext.empty() || plaintext.size() > kOutboxMaxBytes) {
        return Error("plaintext must contain 1..=262144 bytes");
    }
    return {};
}

// Writes two rows, the queue entry and the sender's own copy, and opens no transaction. The caller
// should have one open, or a failure in the second write leaves a queued item without its content.
// An id already queued keeps its row and state, but store_decrypted_message is still called.
Status insert_outbox_item_in(Connection& connection, const Uuid& client_event_id,
                             const Uuid& conversation_id, std::string_view event_kind,
                             ByteView ciphertext, std::string_view content_kind, ByteView plaintext,
                             std::int64_t now_ms) {
    auto insert = connection.prepare(
        "INSERT INTO outbox (client_event_id, conversation_id, event_kind, ciphertext, state, "
        "next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5) "
        "ON CONFLICT(client_event_id) DO NOTHING");
    if (!insert) return std::move(insert).error();
    // The creation time is also the first due time (?5 is used twice), so a new item can be
    // claimed at once.
    insert->bind_uuid(1, client_event_id)
        .bind_uuid(2, conversation_id)
        .bind_text(3, event_kind)
        .bind_blob(4, ciphertext)
        .bind_int(5, now_ms);
    if (auto s = insert->run(); !s) return s;
    return store_decrypted_message(connection, client_event_id, content_kind, plaintext);
}

// Commits the queued ciphertext, the sender's copy and the crypto snapshot in one transaction, so
// that the stored crypto state and the item that goes with it are saved together.
Status enqueue_outbox_item(const ClientStore& store, const Uuid& client_event_id,
                           const Uuid& conversation_id, std::string_view event_kind,
                           ByteView ciphertext, std::string_view content_kind, ByteView plaintext,
                           ByteView snapshot, std::int64_t now_ms) {
    if (auto s = check_outbox_item(event_kind, ciphertext, content_kind, plaintext); !s) return s;
    if (snapshot.empty()) return Error("encrypted crypto snapshot cannot be empty");
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Status {
        if (auto s = insert_outbox_item_in(db, client_event_id, conversation_id, event_kind,
                                           ciphertext, content_kind, plaintext, now_ms);
            !s) {
            return s;
        }
        // crypto_state has a single row with key 1, so each call replaces the previous snapshot,
        // even when the item itself was already queued.
        auto upsert = db.prepare(
            "INSERT INTO crypto_state (singleton, encrypted_snapshot) VALUES (1, ?1) "
            "ON CONFLICT(singleton) DO UPDATE SET encrypted_snapshot = "
            "excluded.encrypted_snapshot");
        if (!upsert) return std::move(upsert).error();
        return upsert->bind_blob(1, snapshot).run();
    });
}

// Works in three steps: expired leases are returned to pending, the ids to send are chosen in
// queue order, and each chosen row is marked in_flight and read back. The immediate transaction
// takes the write lock before the first read, so two flushes cannot choose the same item. The
// result may hold fewer items than the limit, or none.
Result<std::vector<OutboxItem>> claim_outbox_batch(const ClientStore& store, std::int64_t now_ms,
                                                   std::uint32_t limit) {
    // A limit of 0 still claims one item, and a larger one is cut to kOutboxMaxClaim.
    const std::uint32_t effective = limit == 0 ? 1 : std::min(limit, kOutboxMaxClaim);
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Result<std::vector<OutboxItem>> {
        // Runs first so that items left by a flush that stopped can be claimed in this same call.
        // A lease ending exactly at now_ms counts as expired. attempt_count is left alone, so the
        // next claim gets a higher number and the former holder's updates no longer match.
        auto expire = db.prepare(
            "UPDATE outbox SET state = 'pending', lease_until_ms = NULL "
            "WHERE state = 'in_flight' AND lease_until_ms <= ?1");
        if (!expire) return std::move(expire).error();
        if (auto s = expire->bind_int(1, now_ms).run(); !s) return std::move(s).error();

        // Every unsent item in queue order (the order of insertion, never the clock's), call
        // records ahead of messages. An item that can still be delivered holds back the later
        // items of its conversation and kind while it is claimed by another flush or waits
        // for its back-off; one that never can (a legacy payload, an item set aside for good)
        // holds nothing back. The due items of a conversation are claimed in order, so the
        // flush sends them in the order they were queued.
        auto select = db.prepare(
            "SELECT o.client_event_id, o.conversation_id, o.event_kind, o.state, "
            "o.next_attempt_at_ms, " +
            call_record_sql("o") +
            " AS call_record FROM outbox o WHERE o.state IN ('pending', 'in_flight') "
            "ORDER BY call_record DESC, o.rowid");
        if (!select) return std::move(select).error();
        std::vector<std::pair<std::string, bool>> ids;
        // The key is the conversation together with the call flag, so a waiting message does not
        // delay a call record of the same conversation, nor the other way round.
        std::set<std::pair<std::string, bool>> held_back;
        // The limit counts chosen items, not rows looked at, so held-back rows do not use it up.
        while (ids.size() < effective) {
            auto stepped = select->step();
            if (!stepped) return std::move(stepped).error();
            if (!*stepped) break;
            Row row = select->row();
            std::string id = row.text(0);
            std::string conversation = row.text(1);
            std::string event_kind = row.text(2);
            std::string state = row.text(3);
            const std::int64_t due_at = row.integer(4);
            const bool call_record = row.boolean(5);
            if (!row.ok()) return row.error();
            const bool deliverable = event_kind == records::kEventKindOutbox && due_at != kNeverDue;
            // In-flight rows reach this point only with a live lease, since the expired ones were
            // reset above.
            const bool claimable = state == "pending" && due_at <= now_ms;
            if (!deliverable) {
                // An item of another event kind is still claimed when due; it just never enters
                // held_back.
                if (claimable) ids.emplace_back(std::move(id), call_record);
                continue;
            }
            auto lane = std::make_pair(std::move(conversation), call_record);
            // Say A1 waits for its back-off while A2 and B1 are due, all messages. A1 puts
            // conversation A in held_back, A2 is skipped here, and B1 is claimed. If A2 were
            // taken, it would overtake A1.
            if (held_back.contains(lane)) continue;
            if (claimable) {
                ids.emplace_back(std::move(id), call_record);
            } else {
                held_back.insert(std::move(lane));
            }
        }

        // The count is raised before the row is read back, so the returned item carries the number
        // of this claim, which the later updates compare against.
        auto claim = db.prepare(
            "UPDATE outbox SET state = 'in_flight', attempt_count = attempt_count + 1, "
            "lease_until_ms = ?2, last_error = NULL WHERE client_event_id = ?1 "
            "AND state = 'pending'");
        if (!claim) return std::move(claim).error();
        auto read = db.prepare(
            "SELECT client_event_id, conversation_id, event_kind, ciphertext, attempt_count "
            "FROM outbox WHERE client_event_id = ?1");
        if (!read) return std::move(read).error();

        std::vector<OutboxItem> items;
        for (const auto& [id, call_record] : ids) {
            claim->reset();
            // The whole batch gets the same lease end, counted from now_ms, so an item whose turn
            // comes late may need renew_outbox_lease.
            claim->bind_text(1, id).bind_int(2, now_ms + kOutboxLeaseMs);
            if (auto s = claim->run(); !s) return std::move(s).error();
            read->reset();
            read->bind_text(1, id);
            auto stepped = read->step();
            if (!stepped) return std::move(stepped).error();
            if (!*stepped) return Error("outbox item does not exist");
            Row row = read->row();
            OutboxItem item;
            item.client_event_id = row.uuid(0);
            item.conversation_id = row.uuid(1);
            item.event_kind = row.text(2);
            item.ciphertext = row.bytes(3);
            const std::int64_t attempts = row.integer(4);
            if (!row.ok()) return row.error();
            // A count out of range fails the whole call, not just this item.
            auto count = stored_attempts(attempts);
            if (!count) return std::move(count).error();
            item.attempt_count = *count;
            item.call_record = call_record;
            items.push_back(std::move(item));
        }
        return items;
    });
}

// lease_until_ms is a point in time, not a duration. The old lease end is not checked, so a claim
// that has run out can still be renewed as long as no one has returned the row to pending. False
// means the claim is gone.
Result<bool> renew_outbox_lease(const ClientStore& store, const OutboxItem& item,
                                std::int64_t lease_until_ms) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto update = connection->prepare(
        "UPDATE outbox SET lease_until_ms = ?2 WHERE client_event_id = ?1 "
        "AND state = 'in_flight' AND attempt_count = ?3");
    if (!update) return std::move(update).error();
    update->bind_uuid(1, item.client_event_id)
        .bind_int(2, lease_until_ms)
        .bind_int(3, item.attempt_count);
    if (auto s = update->run(); !s) return std::move(s).error();
    // SQLite counts the rows matched by the WHERE clause, even if the new value equals the old
    // one, so 0 means that the claim did not match.
    return connection->changes() > 0;
}

// Ends the claim and schedules the next try. The delay comes from the attempt_count of the claim,
// so a first claim, with count 1, waits the base time. The failure text stays in last_error until
// the next claim or mark_outbox_sent clears it.
Result<bool> record_outbox_failure(const ClientStore& store, const OutboxItem& item,
                                   std::int64_t now_ms, std::string_view failure) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto update = connection->prepare(
        "UPDATE outbox SET state = 'pending', lease_until_ms = NULL, next_attempt_at_ms = ?2, "
        "last_error = ?3 WHERE client_event_id = ?1 AND state = 'in_flight' "
        "AND attempt_count = ?4");
    if (!update) return std::move(update).error();
    const std::int64_t delay = outbox_backoff_ms(item.attempt_count);
    // The comparison is made before adding because signed overflow is undefined; a sum that would
    // not fit becomes the largest value instead.
    const std::int64_t due = now_ms > std::numeric_limits<std::int64_t>::max() - delay
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now_ms + delay;
    update->bind_uuid(1, item.client_event_id)
        .bind_int(2, due)
        .bind_text(3, one_line(failure))
        .bind_int(4, item.attempt_count);
    if (auto s = update->run(); !s) return std::move(s).error();
    return connection->changes() > 0;
}

// Ends the claim as record_outbox_failure does, but with kNeverDue in place of a back-off.
// claim_outbox_batch then treats the item as undeliverable, so later items of the conversation can
// go out.
Result<bool> park_outbox_item(const ClientStore& store, const OutboxItem& item,
                              std::string_view failure) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto update = connection->prepare(
        "UPDATE outbox SET state = 'pending', lease_until_ms = NULL, next_attempt_at_ms = ?2, "
        "last_error = ?3 WHERE client_event_id = ?1 AND state = 'in_flight' "
        "AND attempt_count = ?4");
    if (!update) return std::move(update).error();
    update->bind_uuid(1, item.client_event_id)
        .bind_int(2, kNeverDue)
        .bind_text(3, one_line(failure))
        .bind_int(4, item.attempt_count);
    if (auto s = update->run(); !s) return std::move(s).error();
    return connection->changes() > 0;
}

// Sets aside an item that is not claimed, so it needs only the id and no claim number. It returns
// false for an item that is in flight, already sent or unknown; an in-flight item has to be parked
// by the holder of its claim.
Result<bool> withdraw_outbox_item(const ClientStore& store, const Uuid& client_event_id,
                                  std::optional<std::string_view> failure) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto update = connection->prepare(
        "UPDATE outbox SET next_attempt_at_ms = ?2, last_error = COALESCE(?3, last_error) "
        "WHERE client_event_id = ?1 AND state = 'pending'");
    if (!update) return std::move(update).error();
    update->bind_uuid(1, client_event_id).bind_int(2, kNeverDue);
    if (failure) {
        update->bind_text(3, one_line(*failure));
    } else {
        // With NULL here, COALESCE keeps the last_error already stored.
        update->bind_null(3);
    }
    if (auto s = update->run(); !s) return std::move(s).error();
    return connection->changes() > 0;
}

// Gives a claim back as if the attempt had not happened: a count of 3 returns to 2, so the next
// back-off does not grow, and the due time is unchanged. The next claim will carry the same number
// 3 again, so the caller must not use this item for further updates. last_error, cleared by the
// claim, is not restored.
Result<bool> release_outbox_claim(const ClientStore& store, const OutboxItem& item) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto update = connection->prepare(
        "UPDATE outbox SET state = 'pending', lease_until_ms = NULL, "
        "attempt_count = attempt_count - 1 WHERE client_event_id = ?1 AND state = 'in_flight' "
        "AND attempt_count = ?2");
    if (!update) return std::move(update).error();
    update->bind_uuid(1, item.client_event_id).bind_int(2, item.attempt_count);
    if (auto s = update->run(); !s) return std::move(s).error();
    return connection->changes() > 0;
}

// True in two cases: the item itself has a live lease, or it is pending behind an earlier item of
// the same conversation and call flag that has one. With row 5 in flight and row 6 pending in one
// conversation, asking about row 6 gives true. Once the lease of row 5 ends, it gives false, even
// if no one has reset that row yet.
Result<bool> outbox_item_in_progress(const ClientStore& store, const Uuid& client_event_id,
                                     std::int64_t now_ms) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto select = connection->prepare(
        "SELECT EXISTS (SELECT 1 FROM outbox o WHERE o.client_event_id = ?1 "
        "AND o.state = 'in_flight' AND o.lease_until_ms > ?3) "
        "OR EXISTS (SELECT 1 FROM outbox o JOIN outbox e ON e.conversation_id = o.conversation_id "
        "WHERE o.client_event_id = ?1 AND o.state = 'pending' AND e.state = 'in_flight' "
        "AND e.lease_until_ms > ?3 AND e.event_kind = ?2 AND e.rowid < o.rowid AND " +
        call_record_sql("e") + " = " + call_record_sql("o") + ")");
    if (!select) return std::move(select).error();
    select->bind_uuid(1, client_event_id)
        .bind_text(2, records::kEventKindOutbox)
        .bind_int(3, now_ms);
    auto stepped = select->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return false;
    Row row = select->row();
    const bool busy = row.boolean(0);
    if (!row.ok()) return row.error();
    return busy;
}

// Swaps the ciphertext only while the claim is still held, so a flush that lost it cannot
// overwrite what the new holder is sending. The sender's copy in decrypted_messages is not
// touched. It uses the caller's connection, so it can share a transaction with other writes.
Result<bool> replace_outbox_payload_in(Connection& connection, const OutboxItem& item,
                                       ByteView ciphertext) {
    auto update = connection.prepare(
        "UPDATE outbox SET ciphertext = ?2 WHERE client_event_id = ?1 AND state = 'in_flight' "
        "AND attempt_count = ?3");
    if (!update) return std::move(update).error();
    update->bind_uuid(1, item.client_event_id)
        .bind_blob(2, ciphertext)
        .bind_int(3, item.attempt_count);
    if (auto s = update->run(); !s) return std::move(s).error();
    return connection.changes() > 0;
}

// Looks only in decrypted_messages, so content can be found whether or not the id is in the
// outbox. Nullopt means that no copy is stored.
Result<std::optional<DecryptedMessage>> load_outbox_content(const ClientStore& store,
                                                            const Uuid& client_event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto select = connection->prepare(
        "SELECT content_kind, plaintext FROM decrypted_messages WHERE client_event_id = ?1");
    if (!select) return std::move(select).error();
    select->bind_uuid(1, client_event_id);
    auto stepped = select->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return std::optional<DecryptedMessage>();
    Row row = select->row();
    DecryptedMessage out;
    out.client_event_id = client_event_id;
    out.content_kind = row.text(0);
    out.plaintext = row.bytes(1);
    if (!row.ok()) return row.error();
    return std::optional<DecryptedMessage>(std::move(out));
}

// Caches the server's event and marks the item sent in one transaction, so a reader does not see
// one without the other. The update goes by id alone, without state or attempt_count, so an item
// the server has accepted is recorded even if its claim has ended meanwhile.
Status mark_outbox_sent(const ClientStore& store, const Uuid& client_event_id,
                        const SyncEvent& event) {
    // Converted before the store is opened, so an order that cannot be stored fails without
    // writing anything.
    auto order = to_stored_integer(event.event_order);
    if (!order) return std::move(order).error();
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Status {
        if (auto s = cache_server_event(db, event); !s) return s;
        auto update = db.prepare(
            "UPDATE outbox SET state = 'sent', lease_until_ms = NULL, server_sequence = ?2, "
            "last_error = NULL WHERE client_event_id = ?1");
        if (!update) return std::move(update).error();
        if (auto s = update->bind_uuid(1, client_event_id).bind_int(2, *order).run(); !s) return s;
        // The update has no condition on the state, so zero changes can only mean that no row has
        // this id.
        if (db.changes() == 0) return Error("outbox item does not exist");
        return {};
    });
}

// Nullopt means that the id is not in the outbox; a row with an unknown state or a count out of
// range is an error instead.
Result<std::optional<OutboxRow>> load_outbox_row(const ClientStore& store,
                                                 const Uuid& client_event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto select = connection->prepare(
        "SELECT client_event_id, conversation_id, event_kind, state, attempt_count, "
        "next_attempt_at_ms, lease_until_ms, server_sequence, last_error, created_at_ms "
        "FROM outbox WHERE client_event_id = ?1");
    if (!select) return std::move(select).error();
    select->bind_uuid(1, client_event_id);
    auto stepped = select->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return std::optional<OutboxRow>();
    Row row = select->row();
    OutboxRow out;
    out.client_event_id = row.uuid(0);
    out.conversation_id = row.uuid(1);
    out.event_kind = row.text(2);
    std::string state = row.text(3);
    const std::int64_t attempts = row.integer(4);
    out.next_attempt_at_ms = row.integer(5);
    out.lease_until_ms = row.optional_integer(6);
    out.server_sequence = row.optional_integer(7);
    out.last_error = row.optional_text(8);
    out.created_at_ms = row.integer(9);
    // One check covers the reads above, so the values must not be interpreted before it.
    if (!row.ok()) return row.error();
    auto parsed = parse_state(state);
    if (!parsed) return std::move(parsed).error();
    out.state = *parsed;
    auto count = stored_attempts(attempts);
    if (!count) return std::move(count).error();
    out.attempt_count = *count;
    return std::optional<OutboxRow>(std::move(out));
}

// For unsent rows this is the opposite of the deliverable test in claim_outbox_batch. The two have
// to change together, or an item could be shown as set aside while it still holds back its
// conversation.
bool outbox_row_set_aside(const OutboxRow& row) {
    return row.state != OutboxState::sent &&
           (row.event_kind != records::kEventKindOutbox || row.next_attempt_at_ms == kNeverDue);
}

// Returns every in-flight item to pending without looking at its lease, so it also ends claims
// that are still in use; call it only when no flush is running. With a stored due time of 5000 and
// a clock at 3000, the item becomes due at 3000. attempt_count is kept, so the interrupted try
// still counts towards the back-off.
Result<std::uint32_t> release_dead_outbox_claims(const ClientStore& store, std::int64_t now_ms) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    // Due at once even when the clock now reads earlier than when the item fell due.
    auto update = connection->prepare(
        "UPDATE outbox SET state = 'pending', lease_until_ms = NULL, "
        "next_attempt_at_ms = min(next_attempt_at_ms, ?1) WHERE state = 'in_flight'");
    if (!update) return std::move(update).error();
    if (auto s = update->bind_int(1, now_ms).run(); !s) return std::move(s).error();
    return static_cast<std::uint32_t>(connection->changes());
}

}  // namespace quorvel::store
