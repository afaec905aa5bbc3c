#pragma once
// A thin layer over the SQLite C API: one connection per store operation, prepared
// statements with chained binds, typed column reads that fail the whole operation on a
// value of the wrong storage class, the immediate-transaction helper, and the few
// connections kept open across operations, which are opened again when they break.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::store {

class Statement;
// What a connection's statements tell it about their failures.
struct ConnectionHealth;

// Reads the current row of a statement. Every read follows the same rule: a value of
// another storage class than the read accepts is an error that fails the whole
// operation. The first failure is kept; later reads return empty values and the caller
// checks `error()` once after reading the row.
class Row {
  public:
    explicit Row(const Statement& statement) : stmt_(statement) {}

    std::string text(int column);
    std::int64_t integer(int column);
    std::uint32_t u32(int column);
    bool boolean(int column);
    Bytes bytes(int column);
    std::optional<std::string> optional_text(int column);
    std::optional<std::int64_t> optional_integer(int column);
    std::optional<bool> optional_boolean(int column);
    std::optional<Bytes> optional_bytes(int column);
    // A text column parsed as a UUID. A failure names the column's position; with
    // `own_text` the operation's own text becomes the outermost one.
    Uuid uuid(int column, const char* own_text = nullptr);
    std::optional<Uuid> optional_uuid(int column, const char* own_text = nullptr);

    bool ok() const { return !failed_; }
    Error error() const { return error_; }

  private:
    bool expect(int column, int storage_class, bool allow_null);
    void fail(Error error);

    const Statement& stmt_;
    Error error_;
    bool failed_ = false;
};

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds by 1-based parameter index. A failing bind is reported by the next step().
    Statement& bind_int(int index, std::int64_t value);
    Statement& bind_text(int index, std::string_view value);
    Statement& bind_blob(int index, ByteView value);
    Statement& bind_null(int index);
    Statement& bind_uuid(int index, const Uuid& value);
    Statement& bind_optional_text(int index, const std::optional<std::string>& value);
    Statement& bind_optional_int(int index, const std::optional<std::int64_t>& value);
    Statement& bind_optional_uuid(int index, const std::optional<Uuid>& value);

    // Advances: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Status run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    Row row() const { return Row(*this); }
    sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, ConnectionHealth* health)
        : db_(db), stmt_(stmt), health_(health) {}
    void note_bind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    ConnectionHealth* health_ = nullptr;
    int bind_error_ = 0;
};

// One open database connection, used by one thread for one operation and closed when
// it goes out of scope.
class Connection {
  public:
    // Opens the file read-write (created when missing, as a private file), with URI file
    // names and no internal mutex, then sets the busy time-out of 5000 ms, WAL journaling
    // and foreign keys. An empty path is refused: SQLite would open a throwaway database.
    // Nothing but SQLite opens the file: POSIX record locks belong to the process, and
    // closing any other descriptor of the file would drop the locks of every connection of
    // the process, after which another process that opens and closes the store (a backup, a
    // `sqlite3` query) takes it for unused and removes its journal under them.
    static Result<Connection> open(const std::filesystem::path& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without results.
    Status execute(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement for `sql`, prepared on the first call and handed back reset and
    // unbound on every later call with the same text, for routines that run the same
    // statements once per row within one operation. The connection owns it and finalizes
    // it before closing; the pointer stays valid while the connection lives.
    Result<Statement*> prepare_cached(std::string_view sql);
    // True while a transaction is open (the connection is not in autocommit mode).
    bool in_transaction() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Rolls back an open transaction; a failure of the rollback itself is ignored.
    void rollback_if_open();
    // True once a call on this connection failed with a corrupt, not-a-database or I/O
    // error: the connection may no longer see the database file as it is (a journal removed
    // under it, say), and one kept across operations is closed and opened again rather than
    // used on. A per-operation connection ends with its operation anyway.
    bool broken() const;
    // The error of a call made on handle() directly that returned `rc`, as sqlite_error()
    // words it, noting whether the failure broke the connection.
    Error failure(int rc);

    sqlite3* handle() const { return db_; }

  private:
    struct StatementCache;

    explicit Connection(sqlite3* db);
    void close();

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
    std::unique_ptr<ConnectionHealth> health_;
};

// For a connection kept open across operations (a worker's loop, the GUI thread's quick
// writes): when an operation on it failed and the failure broke it (Connection::broken), it
// is closed, so that the next use opens a new one, and true is returned. SQLite keeps
// nothing of a closed connection that a new one would inherit: the new one opens the
// database and its journal as they are now.
bool close_if_broken(std::optional<Connection>& kept);

// Runs `operation` (Connection& -> Result or Status) on the kept connection, opening it with
// `open` (-> Result<Connection>) when none is open. When the operation fails and the failure
// broke the connection, the connection is opened again and the operation runs once more on
// the new one, so it must be one that may run twice (an upsert, a delete, a read). What the
// last attempt returned is returned; a failure to open is returned as it is.
template <class Open, class Operation>
auto run_on_kept_connection(std::optional<Connection>& kept, Open&& open, Operation&& operation)
    -> decltype(operation(std::declval<Connection&>())) {
    for (int attempt = 0;; ++attempt) {
        if (!kept) {
            Result<Connection> opened = open();
            if (!opened) return std::move(opened).error();
            kept.emplace(std::move(*opened));
        }
        auto result = operation(*kept);
        if (result) return result;
        if (!close_if_broken(kept) || attempt > 0) return result;
    }
}

// The error of the connection's last failed call, as SQLite words it.
Error sqlite_error(sqlite3* db);

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT". When any step fails, the COMMIT
// included, an open transaction is rolled back and the first error is returned, so
// nothing of a failed operation remains in the database.
template <class F>
auto immediate_transaction(Connection& connection, F&& body) -> decltype(body()) {
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
        connection.rollback_if_open();
        return std::move(begun).error();
    }
    auto result = body();
    if (!result) {
        connection.rollback_if_open();
        return result;
    }
    if (auto committed = connection.execute("COMMIT"); !committed) {
        connection.rollback_if_open();
        return std::move(committed).error();
    }
    return result;
}

// The integer conversion used where unsigned 64-bit values are kept in signed columns.
Result<std::int64_t> to_stored_integer(std::uint64_t value);
Result<std::uint64_t> from_stored_integer(std::int64_t value);

}  // namespace quorvel::store
