#pragma once
// Shared helpers of the store tests: a private temporary directory per test, direct SQL on
// the database file, and small builders for events and identifiers.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/records/session.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::store::testing {

inline std::filesystem::path make_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-store-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    return made;
}

// Runs SQL against the file with a plain connection, outside the store's code.
class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error("SQL failed: " + text + " in: " + sql);
        }
    }

    // Every value of every row, as text ("NULL" for null, "x'..'" for blobs).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                    case SQLITE_NULL:
                        row.push_back("NULL");
                        break;
                    case SQLITE_BLOB: {
                        const auto* p =
                            static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
                        std::string hex = "x'";
                        static const char* digits = "0123456789abcdef";
                        for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) {
                            hex += digits[p[k] >> 4];
                            hex += digits[p[k] & 15];
                        }
                        row.push_back(hex + "'");
                        break;
                    }
                    default:
                        row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
                }
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string value(const std::string& sql) {
        auto r = rows(sql);
        if (r.empty() || r[0].empty()) return "<no row>";
        return r[0][0];
    }

  private:
    sqlite3* db_ = nullptr;
};

inline std::string read_fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(QUORVEL_STORE_FIXTURES) / name);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A fixed identifier whose last bytes carry `n`, so tests read well.
inline Uuid id(std::uint32_t n, std::uint8_t family = 0xa0) {
    Uuid u;
    u.bytes[0] = family;
    u.bytes[6] = 0x40;
    u.bytes[8] = 0x80;
    u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

using records::ConversationKind;

inline records::Conversation conversation(const Uuid& conversation_id, ConversationKind kind,
                                          std::vector<Uuid> members, std::int64_t created_at_ms) {
    return {conversation_id, kind, std::move(members), DateTime::from_unix_ms(created_at_ms)};
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline SyncEvent make_event(std::uint64_t order, const Uuid& conversation, const Uuid& sender,
                            const Uuid& event_id, std::string_view kind = "message.olm.v1",
                            std::int64_t seconds = 1714558830, std::uint32_t nanos = 250000000) {
    SyncEvent e;
    e.event_order = order;
    e.conversation_id = conversation;
    e.sender_device_id = sender;
    e.client_event_id = event_id;
    e.event_kind = std::string(kind);
    e.ciphertext = bytes_of("cipher-" + std::to_string(order));
    e.created_at = DateTime{seconds, nanos};
    return e;
}

// Each test gets a fresh data directory with an opened store in it.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        auto opened = open_client_store(dir_ / "data" / "client.sqlite3");
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        store_ = *opened;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    RawDb raw() { return RawDb(store_.path); }

    std::filesystem::path dir_;
    ClientStore store_;
};

}  // namespace quorvel::store::testing
