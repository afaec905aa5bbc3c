#include "quorvel/store/crypto_state.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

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

// The stored snapshot through an incremental blob handle: compared with the one a
// transaction restored in small pieces, and, when the new one has the same length (it
// usually differs in one session's pickle), rewritten from its first to its last changed
// byte in place. The journal then takes the pages holding those bytes instead of every
// page of a snapshot that grows with each peer device this device has a session with, and
// no copy of the whole snapshot is read back. Absent when the handle cannot be had (no row
// yet): the caller compares and writes the whole value.
// A snapshot of a few pages costs no more written whole.
constexpr std::size_t kInPlaceFrom = 16384;

class SnapshotBlob {
  public:
    explicit SnapshotBlob(Connection& connection) : connection_(connection) {
        const int rc = sqlite3_blob_open(connection_.handle(), "main", "crypto_state",
                                         "encrypted_snapshot", 1, 1, &blob_);
        if (rc != SQLITE_OK) {
            // Only noted: the caller goes on with plain statements, which fail the same way.
            (void)connection_.failure(rc);
            sqlite3_blob_close(blob_);
            blob_ = nullptr;
        }
    }
    ~SnapshotBlob() { (void)close(); }
    SnapshotBlob(const SnapshotBlob&) = delete;
    SnapshotBlob& operator=(const SnapshotBlob&) = delete;

    bool open() const { return blob_ != nullptr; }

    // Whether the stored bytes are exactly `expected`.
    Result<bool> holds(ByteView expected) {
        if (static_cast<std::size_t>(sqlite3_blob_bytes(blob_)) != expected.size()) return false;
        std::array<std::uint8_t, 16384> piece{};
        for (std::size_t at = 0; at < expected.size(); at += piece.size()) {
            const std::size_t n = std::min(piece.size(), expected.size() - at);
            const int rc =
                sqlite3_blob_read(blob_, piece.data(), static_cast<int>(n), static_cast<int>(at));
            if (rc != SQLITE_OK) return connection_.failure(rc);
            if (!std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n),
                            expected.begin() + static_cast<std::ptrdiff_t>(at))) {
                return false;
            }
        }
        return true;
    }

    // Writes the bytes of `snapshot` that differ from `stored` (both of the blob's length).
    Status rewrite(ByteView stored, ByteView snapshot) {
        const auto first = std::mismatch(stored.begin(), stored.end(), snapshot.begin());
        if (first.first == stored.end()) return {};
        const auto last = std::mismatch(stored.rbegin(), stored.rend(), snapshot.rbegin());
        const auto from = static_cast<std::size_t>(first.first - stored.begin());
        const auto to = stored.size() - static_cast<std::size_t>(last.first - stored.rbegin());
        const int rc = sqlite3_blob_write(blob_, snapshot.data() + from,
                                          static_cast<int>(to - from), static_cast<int>(from));
        if (rc != SQLITE_OK) return connection_.failure(rc);
        return {};
    }

    Status close() {
        if (blob_ == nullptr) return {};
        const int rc = sqlite3_blob_close(blob_);
        blob_ = nullptr;
        if (rc != SQLITE_OK) return connection_.failure(rc);
        return {};
    }

  private:
    Connection& connection_;
    sqlite3_blob* blob_ = nullptr;
};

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
    constexpr auto kBlobLimit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (expected && expected->size() >= kInPlaceFrom && expected->size() <= kBlobLimit &&
        snapshot.size() <= kBlobLimit) {
        SnapshotBlob blob(connection);
        if (blob.open()) {
            auto same = blob.holds(*expected);
            if (!same) return std::move(same).error();
            if (!*same) return SnapshotCommit::stale;
            if (expected->size() == snapshot.size()) {
                if (auto s = blob.rewrite(*expected, snapshot); !s) return std::move(s).error();
                if (auto s = blob.close(); !s) return std::move(s).error();
                return SnapshotCommit::committed;
            }
            if (auto s = blob.close(); !s) return std::move(s).error();
            if (auto s = write_snapshot(connection, snapshot); !s) return std::move(s).error();
            return SnapshotCommit::committed;
        }
    }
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
