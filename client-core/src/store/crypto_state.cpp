#include "quorvel/store/crypto_state.hpp"

#include <algorithm>

namespace quorvel::store {
namespace {

Result<std::optional<Bytes>> read_snapshot(Connection& connection) {
    auto stmt =
        connection.prepare("SELECT encrypted_snapshot FROM crypto_state WHERE singleton = 1");
    if (!stmt) return std::move(stmt).error();
    auto stepped = stmt->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return std::optional<Bytes>();
    Row row = stmt->row();
    Bytes snapshot = row.bytes(0);
    if (!row.ok()) return row.error();
    return std::optional<Bytes>(std::move(snapshot));
}

Status write_snapshot(Connection& connection, ByteView snapshot) {
    auto stmt = connection.prepare(
        "INSERT INTO crypto_state (singleton, encrypted_snapshot) VALUES (1, ?1) "
        "ON CONFLICT(singleton) DO UPDATE SET encrypted_snapshot = excluded.encrypted_snapshot");
    if (!stmt) return std::move(stmt).error();
    return stmt->bind_blob(1, snapshot).run();
}

}  // namespace

Result<std::optional<Bytes>> load_crypto_snapshot(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return read_snapshot(*connection);
}

Result<std::optional<Bytes>> load_crypto_snapshot(Connection& connection) {
    return read_snapshot(connection);
}

Status save_crypto_snapshot(const ClientStore& store, ByteView snapshot) {
    if (snapshot.empty()) return Error("encrypted crypto snapshot cannot be empty");
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return write_snapshot(*connection, snapshot);
}

Result<SnapshotCommit> swap_crypto_snapshot_in(Connection& connection,
                                               const std::optional<Bytes>& expected,
                                               ByteView snapshot) {
    if (snapshot.empty()) return Error("encrypted crypto snapshot cannot be empty");
    auto current = read_snapshot(connection);
    if (!current) return std::move(current).error();
    const bool same = current->has_value() == expected.has_value() &&
                      (!expected || std::equal((*current)->begin(), (*current)->end(),
                                               expected->begin(), expected->end()));
    if (!same) return SnapshotCommit::stale;
    if (auto s = write_snapshot(connection, snapshot); !s) return std::move(s).error();
    return SnapshotCommit::committed;
}

Result<SnapshotCommit> swap_crypto_snapshot(const ClientStore& store,
                                            const std::optional<Bytes>& expected,
                                            ByteView snapshot) {
    if (snapshot.empty()) return Error("encrypted crypto snapshot cannot be empty");
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Result<SnapshotCommit> {
        return swap_crypto_snapshot_in(db, expected, snapshot);
    });
}

Result<bool> insert_crypto_snapshot_if_absent(const ClientStore& store, ByteView snapshot) {
    if (snapshot.empty()) return Error("encrypted crypto snapshot cannot be empty");
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Result<bool> {
        auto insert = db.prepare(
            "INSERT INTO crypto_state (singleton, encrypted_snapshot) VALUES (1, ?1) "
            "ON CONFLICT(singleton) DO NOTHING");
        if (!insert) return std::move(insert).error();
        if (auto s = insert->bind_blob(1, snapshot).run(); !s) return std::move(s).error();
        if (db.changes() == 0) return false;
        // New keys have not been uploaded yet, whatever an earlier identity did.
        if (auto s =
                db.execute("DELETE FROM client_metadata WHERE key = 'e2ee_identity_published'");
            !s) {
            return std::move(s).error();
        }
        return true;
    });
}

}  // namespace quorvel::store
