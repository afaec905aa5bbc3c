/*
 * Wraps the SQLite C API so that failures come back as values and column types are checked
 * strictly. Connection::open prepares a configured handle, prepare or prepare_cached turns SQL
 * into a Statement, and after binding and stepping a Row reads the columns. Statement and Row both
 * remember their first failure, so a chain of binds or reads can be checked once at the end. A
 * health record owned by the Connection is shared with its statements, which must therefore not be
 * stepped after the connection is gone.
 */
#include "quorvel/store/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace quorvel::store {

// Lives on the heap, owned by the Connection, while statements hold a plain pointer to it. Moving
// a Connection moves the ownership but not the record, so those pointers stay valid.
struct ConnectionHealth {
    // The first result code of a call that broke the connection; 0 while none did.
    int broken_by = 0;

    // The low byte of an extended result code is its primary code: SQLITE_IOERR_READ is 266, and
    // 266 & 0xff is 10, SQLITE_IOERR. The full code is what gets stored. Busy, constraint and
    // similar results leave the connection usable and are not recorded.
    void note(int rc) {
        if (broken_by != 0) return;
        switch (rc & 0xff) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
            case SQLITE_IOERR:
                broken_by = rc;
                break;
            default:
                break;
        }
    }
};

namespace {

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Builds the column part of error messages, for example "index 1 (client_event_id)". SQLite may
// return no name when memory runs out, and then the index stands alone.
std::string column_label(sqlite3_stmt* stmt, int column) {
    std::string label = "index " + std::to_string(column);
    if (const char* name = sqlite3_column_name(stmt, column)) {
        label += " (";
        label += name;
        label += ")";
    }
    return label;
}

// SQLite creates a missing database file with 0644 (less the umask); the store holds private
// messages, so a missing one is made here as an empty private (0600) file, which SQLite
// opens as an empty database. Journal and shared-memory files take the database file's
// mode. The file is made under a temporary name and its descriptor closed before it takes
// the database's name, by a rename that never replaces an existing file: a descriptor of
// the database file itself opened and closed here would drop the POSIX locks of every
// connection of the process, and one made by another thread in the meantime is left alone.
// Failures are left for SQLite's own open to report; should the rename be refused, SQLite
// creates the file and the store's opening restricts its mode.
void create_missing_private_file(const std::string& name) {
    struct stat st {};
    // Only a definite "no such file" goes on to create one; an existing file or another stat
    // failure leaves the path untouched.
    if (::stat(name.c_str(), &st) == 0 || errno != ENOENT) return;
    std::string temporary = name + ".XXXXXX";
    // mkostemp creates the file with mode 0600 and writes the chosen name over the X characters,
    // so it needs the string's own mutable buffer. O_CLOEXEC keeps the descriptor from leaking
    // into a program started meanwhile.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace

// The message describes the latest failed call on the connection, so it has to be read before
// another call replaces it. A null handle means SQLite could not even allocate the connection.
Error sqlite_error(sqlite3* db) {
    if (db == nullptr) return Error("out of memory");
    return Error(sqlite3_errmsg(db));
}

// SQLite integers are signed 64-bit. 9223372036854775807 passes; one more is refused, since a
// plain cast would store it as a negative number and break ordering by that column.
Result<std::int64_t> to_stored_integer(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Error("integer conversion error: " + std::to_string(value) +
                     " does not fit a signed 64-bit integer");
    }
    return static_cast<std::int64_t>(value);
}

Result<std::uint64_t> from_stored_integer(std::int64_t value) {
    if (value < 0) {
        return Error("integer conversion error: " + std::to_string(value) +
                     " does not fit an unsigned 64-bit integer");
    }
    return static_cast<std::uint64_t>(value);
}

// ---- Row ----

void Row::fail(Error error) {
    // The first failure is kept because later ones may just follow from it. Once set, the checked
    // readers return empty values, so a caller can read a whole row and test ok() once.
    if (!failed_) {
        failed_ = true;
        error_ = std::move(error);
    }
}

// True means the value can be read now. False covers both an allowed NULL and a failure, so
// callers of the optional readers need ok() to tell them apart. The storage class must match
// exactly: SQLite's own conversion, such as text "12" read as the number 12, is not used.
bool Row::expect(int column, int storage_class, bool allow_null) {
    if (failed_) return false;
    sqlite3_stmt* stmt = stmt_.handle();
    int type = sqlite3_column_type(stmt, column);
    if (type == storage_class) return true;
    if (type == SQLITE_NULL && allow_null) return false;
    fail(Error("invalid column type " + std::string(storage_class_name(type)) + " at " +
               column_label(stmt, column) + ", expected " + storage_class_name(storage_class)));
    return false;
}

std::string Row::text(int column) {
    if (!expect(column, SQLITE_TEXT, false)) return {};
    sqlite3_stmt* stmt = stmt_.handle();
    const auto* data = sqlite3_column_text(stmt, column);
    // The size is asked for after the text, so it is the byte length of the UTF-8 form. Using it
    // instead of a terminator keeps embedded zero bytes, and the copy outlives the next step or
    // reset.
    int size = sqlite3_column_bytes(stmt, column);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t Row::integer(int column) {
    if (!expect(column, SQLITE_INTEGER, false)) return 0;
    return sqlite3_column_int64(stmt_.handle(), column);
}

std::uint32_t Row::u32(int column) {
    std::int64_t value = integer(column);
    // A failed read also yields 0, so the flag is tested before the range. 4294967295 is accepted
    // and 4294967296 fails the row.
    if (failed_) return 0;
    if (value < 0 || value > 4294967295LL) {
        fail(Error("integer conversion error: " + std::to_string(value) + " at " +
                   column_label(stmt_.handle(), column) +
                   " does not fit an unsigned 32-bit integer"));
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

bool Row::boolean(int column) { return integer(column) != 0; }

Bytes Row::bytes(int column) {
    if (!expect(column, SQLITE_BLOB, false)) return {};
    sqlite3_stmt* stmt = stmt_.handle();
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
    int size = sqlite3_column_bytes(stmt, column);
    // SQLite returns a null pointer for a zero-length blob, which is a valid empty value here and
    // not an error.
    if (data == nullptr || size <= 0) return {};
    return Bytes(data, data + size);
}

std::optional<std::string> Row::optional_text(int column) {
    // The early return serves NULL and failure alike. When the value is text, the plain reader
    // repeats the check and copies it.
    if (!expect(column, SQLITE_TEXT, true)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Row::optional_integer(int column) {
    if (!expect(column, SQLITE_INTEGER, true)) return std::nullopt;
    return integer(column);
}

std::optional<bool> Row::optional_boolean(int column) {
    auto value = optional_integer(column);
    if (!value) return std::nullopt;
    return *value != 0;
}

std::optional<Bytes> Row::optional_bytes(int column) {
    if (!expect(column, SQLITE_BLOB, true)) return std::nullopt;
    return bytes(column);
}

// A column of the right type can still hold text that is no UUID. That also fails the row, with
// the column label and, when given, own_text added to the parser's error.
Uuid Row::uuid(int column, const char* own_text) {
    if (!expect(column, SQLITE_TEXT, false)) return {};
    sqlite3_stmt* stmt = stmt_.handle();
    const auto* data = sqlite3_column_text(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    auto parsed = Uuid::parse(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
    if (!parsed) {
        Error error = std::move(parsed).error();
        error.context("conversion error at " + column_label(stmt_.handle(), column));
        if (own_text != nullptr) error.context(own_text);
        fail(std::move(error));
        return {};
    }
    return *parsed;
}

std::optional<Uuid> Row::optional_uuid(int column, const char* own_text) {
    if (!expect(column, SQLITE_TEXT, true)) return std::nullopt;
    return uuid(column, own_text);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      health_(other.health_),
      bind_error_(other.bind_error_) {}

// The statement held so far is finalized before it is overwritten, or it would leak and keep its
// connection open. The source is left with a null handle, which its destructor can finalize
// without effect.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        health_ = other.health_;
        bind_error_ = other.bind_error_;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Bind calls are chained and return the statement, so they cannot report an error themselves. The
// first one waits here until step() returns it.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. bind_uuid depends on this: its
    // string is a temporary that is gone before the statement is stepped.
    note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, ByteView value) {
    // A zero-length blob is still a blob, never NULL.
    static const std::uint8_t empty = 0;
    // Binding a null pointer would store NULL, and an empty view may well carry one, so a real
    // address is passed with length zero.
    const void* data = value.empty() ? &empty : value.data();
    note_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_uuid(int index, const Uuid& value) {
    return bind_text(index, value.to_string());
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Statement& Statement::bind_optional_int(int index, const std::optional<std::int64_t>& value) {
    return value ? bind_int(index, *value) : bind_null(index);
}

Statement& Statement::bind_optional_uuid(int index, const std::optional<Uuid>& value) {
    return value ? bind_uuid(index, *value) : bind_null(index);
}

// True means a row is ready, false that the statement has finished. A pending bind error is
// returned without running anything, since the statement would otherwise execute with a NULL in
// place of the missing value.
Result<bool> Statement::step() {
    if (bind_error_ != 0) {
        if (bind_error_ == SQLITE_TOOBIG) return Error("string or blob too big");
        return Error(sqlite3_errstr(bind_error_));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (health_ != nullptr) health_->note(rc);
    return sqlite_error(db_);
}

// Steps to the end and drops any rows, so a statement that happens to return some still completes
// its work.
Status Statement::run() {
    while (true) {
        auto stepped = step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) return {};
    }
}

// sqlite3_reset keeps the bound values, so they are cleared separately; otherwise a reused
// statement could run with a parameter from its last use. The result of the reset is ignored
// because it repeats the error of the last step.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = 0;
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path) {
    const std::string context = "open client SQLite " + path.string();
    if (path.empty()) {
        return Error("database path is empty").context(context);
    }
    std::string name = path.string();
    // With URI file names on, a relative name that begins with "file:" would be read as a
    // URI with its own query parameters; keep it a plain file name.
    if (name.rfind("file:", 0) == 0) name = "./" + name;

    create_missing_private_file(name);

    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX drops the per-connection lock, so two threads must not use one
    // connection at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. The message is therefore copied out before the close.
        Error cause = db != nullptr ? sqlite_error(db) : Error(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return std::move(cause).context(context);
    }
    // From here the Connection owns the handle, so the early returns below close it.
    Connection connection(db);
    // A locked database is retried for up to 5000 ms before SQLITE_BUSY is reported. This comes
    // first because switching the journal mode may itself need a lock.
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return sqlite_error(db);
    if (auto wal = connection.execute("PRAGMA journal_mode = WAL"); !wal) return wal.error();
    // SQLite keeps foreign key enforcement as a per-connection setting, so it has to be turned on
    // at every open.
    if (auto fk = connection.execute("PRAGMA foreign_keys = ON"); !fk) return fk.error();
    return connection;
}

// Few statements per operation, so a linear search over their texts is enough.
struct Connection::StatementCache {
    // Statements are held by pointer so that the addresses given out by prepare_cached survive
    // growth of the vector.
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> entries;
};

Connection::Connection(sqlite3* db) : db_(db), health_(std::make_unique<ConnectionHealth>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      health_(std::move(other.health_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old handle and its cached statements are released together before the new ones move
        // in; replacing the handle first would lose it unclosed.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        health_ = std::move(other.health_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Statements go first: with one left unfinalized the connection would stay open, and
    // with it an open transaction, instead of closing (which rolls that transaction back).
    cache_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// A moved-from connection has no health record and reports itself as not broken.
bool Connection::broken() const { return health_ != nullptr && health_->broken_by != 0; }

Error Connection::failure(int rc) {
    if (health_ != nullptr) health_->note(rc);
    return sqlite_error(db_);
}

Status Connection::execute(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        if (health_ != nullptr) health_->note(rc);
        // The message is allocated by SQLite, so it is copied into the error before being freed.
        // When none was produced, the general text for the code is used.
        Error error(message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc)));
        sqlite3_free(message);
        return error;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed explicitly, so the view needs no terminator. Only the first statement
    // in the text is compiled; execute is the call for several.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return failure(rc);
    }
    return Statement(db_, stmt, health_.get());
}

// The returned statement belongs to the cache and lives until the connection is closed. Asking
// again for the same text resets and returns the same object, so two uses of one text must not
// overlap. A caller that stops before the last row should reset it, or its read stays open until
// the next request.
Result<Statement*> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<StatementCache>();
    for (auto& [text, statement] : cache_->entries) {
        if (text == sql) {
            statement->reset();
            return statement.get();
        }
    }
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long, so it avoids the
    // small memory pool meant for brief allocations.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return failure(rc);
    }
    auto statement = std::unique_ptr<Statement>(new Statement(db_, stmt, health_.get()));
    Statement* handed = statement.get();
    cache_->entries.emplace_back(std::string(sql), std::move(statement));
    return handed;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Counts the rows of the latest finished INSERT, UPDATE or DELETE, so it must be read before
// another write runs.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::rollback_if_open() {
    // SQLite ends the transaction by itself after some errors, and a ROLLBACK then would fail, so
    // the state is checked first.
    if (db_ != nullptr && in_transaction()) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// For a holder that keeps a connection between uses: true means it was dropped and has to be
// opened again. An empty or healthy one is left as it is.
bool close_if_broken(std::optional<Connection>& kept) {
    if (!kept || !kept->broken()) return false;
    kept.reset();
    return true;
}

}  // namespace quorvel::store
