/*
 * Keeps the account's trust state in SQLite: one checkpoint row that pins the chain, the signed
 * transitions, a JSON snapshot of the verified roster, and the device list. Founding and extending
 * the state first check the devices and compute the snapshot with its commitment, then write all
 * four parts in one transaction. Founding is allowed only while no pin exists; extending compares
 * the old pin and moves it in a single UPDATE. A roster is read back in one of two ways: by
 * verifying the stored chain against the pin, or by decoding the snapshot and comparing it with
 * the commitment in the pin's row.
 */
#include "quorvel/store/trust.hpp"

#include <algorithm>

#include "quorvel/store/account.hpp"
#include "quorvel/trust/device_metadata.hpp"
#include "quorvel/trust/roster_snapshot.hpp"

namespace quorvel::store {
namespace {

using trust::TransitionElement;
using trust::TrustCheckpoint;
using trust::VerifiedRoster;

// The checkpoint columns of row 1 read with the load checks.
Result<TrustCheckpoint> read_checkpoint_columns(Row& row) {
    // Columns are taken by position, so a query that feeds this must select account_id, sequence,
    // head_hash and revocation_epoch first, in that order. load_verified_roster puts its extra
    // columns behind them, at 4 and 5.
    TrustCheckpoint checkpoint;
    checkpoint.account_id = row.uuid(0);
    std::int64_t sequence = row.integer(1);
    Bytes head = row.bytes(2);
    std::int64_t epoch = row.integer(3);
    if (!row.ok()) return row.error();
    // The copy below runs for the length of the blob, not of the array: a longer blob would write
    // past head_hash, and a shorter one would leave its tail without stored bytes.
    if (head.size() != checkpoint.head_hash.size()) {
        return Error("invalid stored trust head length");
    }
    std::copy(head.begin(), head.end(), checkpoint.head_hash.begin());
    auto seq = from_stored_integer(sequence);
    if (!seq) return std::move(seq).error();
    auto ep = from_stored_integer(epoch);
    if (!ep) return std::move(ep).error();
    checkpoint.sequence = *seq;
    checkpoint.revocation_epoch = *ep;
    return checkpoint;
}

// Has three outcomes: an error, an empty optional when row 1 does not exist, or the checkpoint.
// Callers therefore test twice, `!pinned` for failure and `!*pinned` for absence. It works on an
// open connection so that replace_trusted_state can call it inside its transaction.
Result<std::optional<TrustCheckpoint>> read_checkpoint(Connection& connection) {
    auto stmt = connection.prepare(
        "SELECT account_id, sequence, head_hash, revocation_epoch FROM local_trust_checkpoint "
        "WHERE singleton = 1");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return std::optional<TrustCheckpoint>();
    Row row = stmt->row();
    auto checkpoint = read_checkpoint_columns(row);
    if (!checkpoint) return std::move(checkpoint).error();
    return std::optional<TrustCheckpoint>(*checkpoint);
}

// Binds account id, sequence, head hash and revocation epoch from `first` on.
Status bind_checkpoint(Statement& stmt, int first, const TrustCheckpoint& checkpoint) {
    // Both conversions come before the first bind, so a number that cannot be stored leaves the
    // statement's parameters as they were. The four binds take consecutive numbers: with `first` =
    // 6 they fill ?6 to ?9.
    auto sequence = to_stored_integer(checkpoint.sequence);
    if (!sequence) return std::move(sequence).error();
    auto epoch = to_stored_integer(checkpoint.revocation_epoch);
    if (!epoch) return std::move(epoch).error();
    stmt.bind_uuid(first, checkpoint.account_id)
        .bind_int(first + 1, *sequence)
        .bind_blob(first + 2, checkpoint.head_hash)
        .bind_int(first + 3, *epoch);
    return {};
}

// Adds rows without clearing the table. replace_trusted_state empties it beforehand, while
// extend_trusted_state depends on the earlier rows staying. An empty vector inserts nothing and
// succeeds.
Status insert_transitions(Connection& connection,
                          const std::vector<TransitionElement>& transitions) {
    auto stmt = connection.prepare(
        "INSERT INTO local_trust_transitions (sequence, signed_bytes, signature, transition_hash) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::move(stmt).error();
    for (const auto& element : transitions) {
        auto sequence = to_stored_integer(element.sequence());
        if (!sequence) return std::move(sequence).error();
        // load_verified_trust_chain reads back only signed_bytes and signature, so these two must
        // be enough to rebuild the element.
        const auto signed_bytes = trust::encode_transition(element);
        const auto transition_hash = trust::hash_transition(element);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // pass resets before it binds.
        stmt->reset();
        if (auto s = stmt->bind_int(1, *sequence)
                         .bind_blob(2, signed_bytes)
                         .bind_blob(3, element.signature)
                         .bind_blob(4, transition_hash)
                         .run();
            !s) {
            return s;
        }
    }
    return {};
}

// The upsert on the key replaces the previous text. The text is usable only with the matching
// roster_snapshot_hash in the checkpoint row, so callers must write both in the same transaction;
// otherwise load_verified_roster reports a mismatch.
Status write_roster_json(Connection& connection, const std::string& json) {
    auto stmt = connection.prepare(
        "INSERT INTO client_metadata (key, value) VALUES ('verified_roster_snapshot', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::move(stmt).error();
    return stmt->bind_text(1, json).run();
}

// The device list has passed trust::check_device_metadata against the roster before the
// transaction began.
Status replace_devices(Connection& connection, const std::vector<AccountDevice>& devices) {
    // The list is replaced, not merged: a device missing from `devices` disappears, and an empty
    // list leaves the table empty. This has to run in the caller's transaction, or a reader could
    // see the table between the delete and the last insert.
    if (auto s = connection.execute("DELETE FROM local_account_devices"); !s) return s;
    auto stmt = connection.prepare(
        "INSERT INTO local_account_devices (device_id, name, platform, state, added_at_ms, "
        "last_seen_at_ms, is_current) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt) return std::move(stmt).error();
    for (const auto& device : devices) {
        stmt->reset();
        // The state is stored as text that load_account_devices both parses and compares with
        // literals for its sort order, so a change of wording has to be made there too.
        if (auto s = stmt->bind_uuid(1, device.device_id)
                         .bind_text(2, device.name)
                         .bind_text(3, device.platform)
                         .bind_text(4, records::to_text(device.state))
                         .bind_int(5, device.added_at_ms)
                         .bind_optional_int(6, device.last_seen_at_ms)
                         .bind_int(7, device.current ? 1 : 0)
                         .run();
            !s) {
            return s;
        }
    }
    return {};
}

// What every trust write checks and computes before its transaction: the device list
// against the roster, and the roster's snapshot text with its commitment.
Result<trust::RosterSnapshot> prepare_trust_write(const VerifiedRoster& roster,
                                                  const std::vector<AccountDevice>& devices) {
    // Needs no connection, so a rejected device list or a failed digest ends the write before the
    // database is opened.
    if (auto s = trust::check_device_metadata(roster, devices); !s) return std::move(s).error();
    return trust::roster_snapshot_digest(roster);
}

}  // namespace

// The current device comes first whatever its state, then the rest by state, then the most
// recently added. Of two active devices added at 100 and 200, neither current, the one from 200 is
// listed first. A row that cannot be read or parsed fails the whole load instead of being skipped;
// an empty table gives an empty vector.
Result<std::vector<AccountDevice>> load_account_devices(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto stmt = connection->prepare(R"sql(
SELECT device_id, name, platform, state, added_at_ms, last_seen_at_ms, is_current
  FROM local_account_devices
 ORDER BY is_current DESC,
          CASE state WHEN 'active' THEN 0 WHEN 'incomplete' THEN 1
                     WHEN 'security_blocked' THEN 2 ELSE 3 END,
          added_at_ms DESC
)sql");
    if (!stmt) return std::move(stmt).error();
    std::vector<AccountDevice> devices;
    while (true) {
        auto stepped = stmt->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = stmt->row();
        AccountDevice device;
        device.device_id = row.uuid(0);
        device.name = row.text(1);
        device.platform = row.text(2);
        std::string state = row.text(3);
        device.added_at_ms = row.integer(4);
        device.last_seen_at_ms = row.optional_integer(5);
        device.current = row.boolean(6);
        if (!row.ok()) return row.error();
        auto parsed = trust::parse_roster_state(state);
        if (!parsed) return std::move(parsed).error();
        device.state = *parsed;
        devices.push_back(std::move(device));
    }
    return devices;
}

Result<std::optional<TrustCheckpoint>> load_trust_checkpoint(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return read_checkpoint(*connection);
}

// Rebuilds the roster from the signed transitions and does not look at the snapshot. The result is
// empty when there is no pin or no transition row; an unreadable row or a failed verification is
// an error, so callers can tell nothing stored from something stored but refused.
Result<std::optional<VerifiedRoster>> load_verified_trust_chain(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto pinned = read_checkpoint(*connection);
    if (!pinned) return std::move(pinned).error();
    if (!*pinned) return std::optional<VerifiedRoster>();
    // SQLite promises no row order without ORDER BY, and the chain is verified in the order in
    // which it is read here.
    auto stmt = connection->prepare(
        "SELECT signed_bytes, signature FROM local_trust_transitions ORDER BY sequence");
    if (!stmt) return std::move(stmt).error();
    std::vector<TransitionElement> chain;
    while (true) {
        auto stepped = stmt->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = stmt->row();
        Bytes signed_bytes = row.bytes(0);
        Bytes signature = row.bytes(1);
        if (!row.ok()) return row.error();
        auto element = trust::read_stored_transition_row(signed_bytes, signature);
        if (!element) return std::move(element).error();
        chain.push_back(std::move(*element));
    }
    // A pin without its chain: there is nothing to verify it with.
    if (chain.empty()) return std::optional<VerifiedRoster>();
    auto roster = trust::verify_trust_chain(chain, **pinned);
    if (!roster) return std::move(roster).error();
    return std::optional<VerifiedRoster>(std::move(*roster));
}

// Stores the first trusted state and fails if a pin exists. The caller must pass the transitions
// that lead to roster.checkpoint: they are not compared here, and a chain that does not fit would
// show only when load_verified_trust_chain verifies it.
Status replace_trusted_state(const ClientStore& store, const VerifiedRoster& roster,
                             const std::vector<TransitionElement>& transitions,
                             const std::vector<AccountDevice>& devices) {
    auto snapshot = prepare_trust_write(roster, devices);
    if (!snapshot) return std::move(snapshot).error();
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    // The pin check must stay inside the transaction. An immediate one holds SQLite's write lock
    // from its start, so no other writer can store a pin between the check and the insert.
    return immediate_transaction(db, [&]() -> Status {
        // The pin never moves backwards: once a checkpoint is stored, only the guarded
        // extension may move it.
        auto pinned = read_checkpoint(db);
        if (!pinned) return std::move(pinned).error();
        if (*pinned) return Error("pinned trust checkpoint already exists");

        // A missing pin does not prove that the transitions table is empty, and leftover rows
        // could carry the same sequences as the new chain.
        if (auto s = db.execute("DELETE FROM local_trust_transitions"); !s) return s;
        if (auto s = insert_transitions(db, transitions); !s) return s;

        // The constant 1 for singleton keeps the pin to one row. bind_checkpoint fills ?1 to ?4,
        // and ?5 takes the commitment from the same digest as the JSON written below.
        auto checkpoint = db.prepare(R"sql(
INSERT INTO local_trust_checkpoint (singleton, account_id, sequence, head_hash, revocation_epoch,
                                    roster_snapshot_hash)
VALUES (1, ?1, ?2, ?3, ?4, ?5)
ON CONFLICT(singleton) DO UPDATE SET
    account_id = excluded.account_id, sequence = excluded.sequence,
    head_hash = excluded.head_hash, revocation_epoch = excluded.revocation_epoch,
    roster_snapshot_hash = excluded.roster_snapshot_hash
)sql");
        if (!checkpoint) return std::move(checkpoint).error();
        if (auto s = bind_checkpoint(*checkpoint, 1, roster.checkpoint); !s) return s;
        checkpoint->bind_blob(5, snapshot->commitment);
        if (auto s = checkpoint->run(); !s) return s;

        if (auto s = write_roster_json(db, snapshot->json); !s) return s;
        return replace_devices(db, devices);
    });
}

// `expected` is the pin the caller started from, and `new_transitions` holds only what follows it.
// With a pin at sequence 5 and new elements 6 and 7, roster.checkpoint carries 7, and the UPDATE
// matches only while the row still says 5.
Status extend_trusted_state(const ClientStore& store, const TrustCheckpoint& expected,
                            const VerifiedRoster& roster,
                            const std::vector<TransitionElement>& new_transitions,
                            const std::vector<AccountDevice>& devices) {
    auto snapshot = prepare_trust_write(roster, devices);
    if (!snapshot) return std::move(snapshot).error();
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Status {
        // The guard comes first: a writer that extended the same pin meanwhile has stored
        // these sequences already, and the stale extension must fail on the pin, not on
        // the rows it would collide with.
        auto move = db.prepare(R"sql(
UPDATE local_trust_checkpoint
   SET account_id = ?1, sequence = ?2, head_hash = ?3, revocation_epoch = ?4,
       roster_snapshot_hash = ?5
 WHERE singleton = 1
   AND account_id = ?6 AND sequence = ?7 AND head_hash = ?8 AND revocation_epoch = ?9
)sql");
        if (!move) return std::move(move).error();
        if (auto s = bind_checkpoint(*move, 1, roster.checkpoint); !s) return s;
        move->bind_blob(5, snapshot->commitment);
        // The old pin goes to ?6 to ?9, after the four new values and the commitment. All four
        // fields are compared, so a row with the same sequence but another head hash does not
        // match either.
        if (auto s = bind_checkpoint(*move, 6, expected); !s) return s;
        if (auto s = move->run(); !s) return s;
        // An UPDATE that matches no row still succeeds in SQLite, so the change count is what
        // reveals a moved or missing pin. It has to be read before the inserts below, which would
        // overwrite it.
        if (db.changes() != 1) {
            return Error("pinned trust checkpoint changed while refreshing the roster");
        }

        if (auto s = insert_transitions(db, new_transitions); !s) return s;
        if (auto s = write_roster_json(db, snapshot->json); !s) return s;
        return replace_devices(db, devices);
    });
}

// Renews the snapshot and its commitment for a pin that stays where it is; transitions and devices
// are not touched. The roster's checkpoint must equal the stored pin in all four fields.
Status commit_roster_snapshot(const ClientStore& store, const VerifiedRoster& roster) {
    auto snapshot = trust::roster_snapshot_digest(roster);
    if (!snapshot) return std::move(snapshot).error();
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Status {
        // This write has to come before the UPDATE. Placed between the UPDATE and the check of
        // db.changes(), it would set the count to 1 itself and hide a pin that did not match.
        if (auto s = write_roster_json(db, snapshot->json); !s) return s;
        auto commit = db.prepare(R"sql(
UPDATE local_trust_checkpoint SET roster_snapshot_hash = ?5
 WHERE singleton = 1
   AND account_id = ?1 AND sequence = ?2 AND head_hash = ?3 AND revocation_epoch = ?4
)sql");
        if (!commit) return std::move(commit).error();
        if (auto s = bind_checkpoint(*commit, 1, roster.checkpoint); !s) return s;
        commit->bind_blob(5, snapshot->commitment);
        if (auto s = commit->run(); !s) return s;
        if (db.changes() != 1) {
            return Error("pinned checkpoint changed while committing roster snapshot");
        }
        return {};
    });
}

// Verifies no signatures: the snapshot is accepted on the strength of the commitment stored with
// the pin. A pin other than `expected` is an error even when no snapshot exists, because that
// comparison comes first.
Result<std::optional<VerifiedRoster>> load_verified_roster(const ClientStore& store,
                                                           const TrustCheckpoint& expected) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    // One statement reads pin and snapshot, so no write can fall between them. The LEFT JOIN keeps
    // the pin's row when the snapshot is missing; its value is then NULL, and the pin is still
    // compared with `expected`.
    auto stmt = connection->prepare(R"sql(
SELECT c.account_id, c.sequence, c.head_hash, c.revocation_epoch, c.roster_snapshot_hash,
       m.value
  FROM local_trust_checkpoint c
  LEFT JOIN client_metadata m ON m.key = 'verified_roster_snapshot'
 WHERE c.singleton = 1
)sql");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return std::optional<VerifiedRoster>();
    Row row = stmt->row();
    auto stored = read_checkpoint_columns(row);
    if (!stored) return std::move(stored).error();
    auto commitment = row.optional_bytes(4);
    auto json = row.optional_text(5);
    if (!row.ok()) return row.error();
    if (!(*stored == expected)) {
        return Error("stored trust checkpoint changed while loading roster");
    }
    if (!commitment || !json) return std::optional<VerifiedRoster>();
    if (commitment->size() != trust::Hash32{}.size()) {
        return Error("invalid roster snapshot commitment length");
    }
    auto roster = trust::read_verified_roster(*json);
    if (!roster) return std::move(roster).error().context("decode verified roster snapshot");
    // The commitment is over the roster written again in its one compact form, so a text
    // that says anything else than what was committed is never used.
    auto rewritten = trust::roster_snapshot_digest(*roster);
    if (!rewritten) return std::move(rewritten).error();
    // The roster's own checkpoint must name the pin from the same row, and the commitment must
    // match as well. A mismatch is an error, while a missing commitment or text gives an empty
    // result.
    if (!(roster->checkpoint == *stored) ||
        !std::equal(rewritten->commitment.begin(), rewritten->commitment.end(), commitment->begin(),
                    commitment->end())) {
        return Error("verified roster snapshot does not match pinned checkpoint commitment");
    }
    return std::optional<VerifiedRoster>(std::move(*roster));
}

}  // namespace quorvel::store
