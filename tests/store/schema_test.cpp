// Opening the store: the schema as created, its constraints, file modes, the migrations
// on databases written by earlier clients, and the repair that runs at every open.

#include <sys/stat.h>

#include <map>
#include <set>

#include "quorvel/base/utf8.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

using Columns = std::vector<std::string>;

// name|type|notnull|default|pk for each column, from PRAGMA table_info.
Columns columns_of(RawDb& db, const std::string& table) {
    Columns out;
    for (const auto& r : db.rows("PRAGMA table_info(" + table + ")")) {
        // r[0] is the column's position and is left out. The last field is the column's place
        // within the primary key, counted from 1, or 0 outside it: the two key columns of
        // local_conversation_members end in 1 and 2. A column without a default reads NULL.
        out.push_back(r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5]);
    }
    return out;
}

// Both a fresh store and a migrated local_trust_checkpoint are compared with this one table, so a
// column that a migration adds has to end up in the same position as in the schema for new stores.
// TEXT primary keys show notnull 0 because SQLite does not imply NOT NULL for them, and a text
// default keeps its quotes ('text') because table_info gives it as SQL.
const std::map<std::string, Columns>& expected_tables() {
    // Built on the first call and kept until the process ends, so references into it, such as the
    // one from at(), stay valid.
    static const std::map<std::string, Columns> tables = {
        {"client_metadata", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
        {"local_account",
         {"singleton|INTEGER|0|NULL|1", "user_id|TEXT|1|NULL|0", "device_id|TEXT|1|NULL|0",
          "display_name|TEXT|1|NULL|0"}},
        {"local_conversations",
         {"conversation_id|TEXT|0|NULL|1", "kind|TEXT|1|NULL|0", "title|TEXT|1|NULL|0",
          "peer_device_id|TEXT|0|NULL|0", "created_at_ms|INTEGER|1|NULL|0",
          "last_sequence|INTEGER|1|0|0"}},
        {"local_conversation_members",
         {"conversation_id|TEXT|1|NULL|1", "device_id|TEXT|1|NULL|2"}},
        {"cached_events",
         {"server_sequence|INTEGER|0|NULL|1", "conversation_id|TEXT|1|NULL|0",
          "sender_device_id|TEXT|1|NULL|0", "client_event_id|TEXT|1|NULL|0",
          "event_kind|TEXT|1|NULL|0", "ciphertext|BLOB|1|NULL|0", "created_at|TEXT|1|NULL|0"}},
        {"conversation_read_state",
         {"conversation_id|TEXT|0|NULL|1", "last_read_sequence|INTEGER|1|0|0",
          "updated_at_ms|INTEGER|1|NULL|0"}},
        {"conversation_summary_projection",
         {"conversation_id|TEXT|0|NULL|1", "latest_sequence|INTEGER|1|0|0",
          "latest_created_at_ms|INTEGER|1|0|0", "latest_client_event_id|TEXT|0|NULL|0",
          "latest_event_kind|TEXT|0|NULL|0", "latest_body|BLOB|0|NULL|0",
          "latest_decrypted|INTEGER|1|0|0", "latest_content_kind|TEXT|1|'text'|0",
          "unread_count|INTEGER|1|0|0", "cached_event_count|INTEGER|1|0|0"}},
        {"outbox",
         {"client_event_id|TEXT|0|NULL|1", "conversation_id|TEXT|1|NULL|0",
          "event_kind|TEXT|1|NULL|0", "ciphertext|BLOB|1|NULL|0", "state|TEXT|1|NULL|0",
          "attempt_count|INTEGER|1|0|0", "next_attempt_at_ms|INTEGER|1|NULL|0",
          "lease_until_ms|INTEGER|0|NULL|0", "server_sequence|INTEGER|0|NULL|0",
          "last_error|TEXT|0|NULL|0", "created_at_ms|INTEGER|1|NULL|0"}},
        {"crypto_state", {"singleton|INTEGER|0|NULL|1", "encrypted_snapshot|BLOB|1|NULL|0"}},
        {"decrypted_messages",
         {"client_event_id|TEXT|0|NULL|1", "content_kind|TEXT|1|NULL|0",
          "plaintext|BLOB|1|NULL|0"}},
        {"cached_device_keys",
         {"device_id|TEXT|0|NULL|1", "key_bundle|BLOB|1|NULL|0", "cached_at_ms|INTEGER|1|NULL|0"}},
        {"voice_transcripts",
         {"client_event_id|TEXT|0|NULL|1", "transcript|TEXT|1|NULL|0",
          "updated_at_ms|INTEGER|1|NULL|0"}},
        {"local_trust_checkpoint",
         {"singleton|INTEGER|0|NULL|1", "account_id|TEXT|1|NULL|0", "sequence|INTEGER|1|NULL|0",
          "head_hash|BLOB|1|NULL|0", "revocation_epoch|INTEGER|1|NULL|0",
          "roster_snapshot_hash|BLOB|0|NULL|0"}},
        {"local_trust_transitions",
         {"sequence|INTEGER|0|NULL|1", "signed_bytes|BLOB|1|NULL|0", "signature|BLOB|1|NULL|0",
          "transition_hash|BLOB|1|NULL|0"}},
        {"local_account_devices",
         {"device_id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "platform|TEXT|1|NULL|0",
          "state|TEXT|1|NULL|0", "added_at_ms|INTEGER|1|NULL|0", "last_seen_at_ms|INTEGER|0|NULL|0",
          "is_current|INTEGER|1|NULL|0"}},
        {"handed_over_texts",
         {"client_event_id|TEXT|0|NULL|1", "conversation_id|TEXT|1|NULL|0", "typed|TEXT|1|NULL|0",
          "created_at_ms|INTEGER|1|NULL|0", "kind|TEXT|1|'text'|0", "target|TEXT|0|NULL|0",
          "file_path|TEXT|0|NULL|0", "file_name|TEXT|0|NULL|0", "mime|TEXT|0|NULL|0",
          "shown_body|BLOB|0|NULL|0", "sound|BLOB|0|NULL|0"}},
    };
    return tables;
}

TEST_F(StoreTest, FreshStoreHasEveryTableAndIndex) {
    RawDb db = raw();
    std::set<std::string> tables;
    for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        tables.insert(r[0]);
    }
    // The count and the loop below work together: the loop finds a table that is missing or shaped
    // differently, the count finds one too many. A new table needs its entry in expected_tables
    // and a higher number here.
    EXPECT_EQ(tables.size(), 16u);
    for (const auto& [table, columns] : expected_tables()) {
        EXPECT_TRUE(tables.count(table)) << table;
        EXPECT_EQ(columns_of(db, table), columns) << table;
    }

    // The four indexes with their columns and directions (index_xinfo: name, desc).
    std::map<std::string, std::string> indexes;
    // The sqlite_autoindex_ entries are made by SQLite itself for primary keys and unique
    // constraints, so they are left out and only indexes created by name are compared.
    for (const auto& r : db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                 "AND name NOT LIKE 'sqlite_autoindex_%'")) {
        std::string shape = r[1] + ":";
        for (const auto& c : db.rows("PRAGMA index_xinfo(" + r[0] + ")")) {
            // index_xinfo also lists the rowid that SQLite appends to an index; its key field,
            // c[5], is 0, so it is skipped. For outbox_conversation_created the result is
            // "outbox:conversation_id,created_at_ms DESC,", with a comma after each column, the
            // last included.
            if (c[5] == "1") shape += c[2] + (c[3] == "1" ? " DESC" : "") + ",";
        }
        indexes[r[0]] = shape;
    }
    std::map<std::string, std::string> expected = {
        {"cached_events_conversation_sequence", "cached_events:conversation_id,server_sequence,"},
        {"conversation_summary_projection_order",
         "conversation_summary_projection:latest_sequence DESC,latest_created_at_ms DESC,"},
        {"outbox_ready", "outbox:state,next_attempt_at_ms,created_at_ms,"},
        {"outbox_conversation_created", "outbox:conversation_id,created_at_ms DESC,"},
    };
    // Comparing whole maps also catches an index that is not in the expected list.
    EXPECT_EQ(indexes, expected);

    // A new store gets both migration markers at once, although it had nothing to migrate. Later
    // opens therefore find the value 1 and do not run the migrations over live data.
    EXPECT_EQ(
        db.value("SELECT value FROM client_metadata WHERE key = 'conversation_read_state_v1'"),
        "1");
    EXPECT_EQ(db.value("SELECT value FROM client_metadata WHERE key = "
                       "'conversation_summary_projection_v1'"),
              "1");
    // WAL mode is recorded in the database file, so this separate connection sees what the store
    // set when it opened the file.
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
    // The two markers are the only rows: opening a store writes no other setting.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM client_metadata"), "2");
}

TEST_F(StoreTest, ConstraintsRefuseOutOfRangeRows) {
    RawDb db = raw();
    // SQLite keeps this switch per connection, and it is normally off. Without it the member row
    // of an unknown conversation would be accepted, and the delete at the end would take nothing
    // with it.
    db.exec("PRAGMA foreign_keys = ON");
    // The SQL quotes are part of the value, so it can be joined into the statements as it is.
    const std::string conv = "'11111111-1111-4111-8111-111111111111'";
    // This parent row has to exist first. Otherwise the inserts for conv below would fail on their
    // foreign key and say nothing about the value under test.
    db.exec(
        "INSERT INTO local_conversations (conversation_id, kind, title, created_at_ms) VALUES (" +
        conv + ", 'direct', 't', 1)");
    // Values sit just outside what is allowed. The four checkpoint rows each change one value of
    // (1, 'a', 1, 32 bytes, 0, NULL): sequence 0, a hash of 31 bytes, epoch -1, and an optional
    // roster hash of 33 bytes. The signature is refused at 63 bytes.
    const std::vector<std::string> refused = {
        "INSERT INTO local_account VALUES (2, 'u', 'd', 'n')",
        "INSERT INTO local_conversations (conversation_id, kind, title, created_at_ms) "
        "VALUES ('x', 'channel', 't', 1)",
        "INSERT INTO local_conversation_members VALUES ('no-such-conversation', 'd')",
        "INSERT INTO conversation_read_state VALUES (" + conv + ", -1, 0)",
        "INSERT INTO conversation_summary_projection (conversation_id, latest_decrypted) VALUES (" +
            conv + ", 2)",
        "INSERT INTO conversation_summary_projection (conversation_id, unread_count) VALUES (" +
            conv + ", -1)",
        "INSERT INTO outbox VALUES ('e', 'c', 'k', x'00', 'queued', 0, 0, NULL, NULL, NULL, 0)",
        "INSERT INTO crypto_state VALUES (2, x'00')",
        "INSERT INTO local_trust_checkpoint VALUES (1, 'a', 0, zeroblob(32), 0, NULL)",
        "INSERT INTO local_trust_checkpoint VALUES (1, 'a', 1, zeroblob(31), 0, NULL)",
        "INSERT INTO local_trust_checkpoint VALUES (1, 'a', 1, zeroblob(32), -1, NULL)",
        "INSERT INTO local_trust_checkpoint VALUES (1, 'a', 1, zeroblob(32), 0, zeroblob(33))",
        "INSERT INTO local_trust_transitions VALUES (1, x'00', zeroblob(63), zeroblob(32))",
        "INSERT INTO local_trust_transitions VALUES (0, x'00', zeroblob(64), zeroblob(32))",
        "INSERT INTO local_account_devices VALUES ('d', 'n', 'p', 'pending_key_setup', 0, NULL, 0)",
        "INSERT INTO local_account_devices VALUES ('d', 'n', 'p', 'active', 0, NULL, 2)",
    };
    for (const auto& sql : refused) {
        // A refused insert stores nothing, so the statements do not disturb each other: the four
        // checkpoint rows can all use key 1, and conv still has no read state or summary when the
        // valid rows are added below.
        EXPECT_THROW(db.exec(sql), std::runtime_error) << sql;
    }
    // Deleting a conversation takes its members, read state and summary with it.
    db.exec("INSERT INTO local_conversation_members VALUES (" + conv + ", 'd')");
    // Position 0 is accepted where -1 was refused above, so zero is the lowest allowed value.
    db.exec("INSERT INTO conversation_read_state VALUES (" + conv + ", 0, 0)");
    db.exec("INSERT INTO conversation_summary_projection (conversation_id) VALUES (" + conv + ")");
    // conv is the only conversation, so no condition is needed. Counts cannot be negative, so a
    // sum of 0 means that each of the three tables is empty.
    db.exec("DELETE FROM local_conversations");
    EXPECT_EQ(db.value("SELECT (SELECT COUNT(*) FROM local_conversation_members) + "
                       "(SELECT COUNT(*) FROM conversation_read_state) + "
                       "(SELECT COUNT(*) FROM conversation_summary_projection)"),
              "0");
}

TEST(StoreOpen, CreatesPrivateDirectoriesAndFiles) {
    auto base = make_temp_dir();
    auto path = base / "a" / "b" / "client.sqlite3";
    ::umask(022);
    // Under the umask set above, ordinary creation would give 0755 for directories and 0644 for
    // files. The 0700 and 0600 expected below therefore have to come from the store and not from
    // the environment.
    auto store = open_client_store(path);
    ASSERT_TRUE(store.ok()) << store.error().full();
    EXPECT_EQ(store->path, path);
    struct stat st {};
    ASSERT_EQ(::stat((base / "a").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. The outer directory is checked as well as
    // the inner one, because open_client_store had to create both.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((base / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Write something so the journal files exist, then check every file of the store.
    ASSERT_TRUE(set_client_metadata(*store, "ui_theme", "dark").ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string name = path.string() + suffix;
        // SQLite removes the -wal and -shm files when the last connection closes, so a missing one
        // is no failure; the mode is checked only for those that exist.
        if (::stat(name.c_str(), &st) != 0) continue;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The file is made under a temporary name first; none is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(base / "a" / "b")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "client.sqlite3" || name == "client.sqlite3-wal" ||
                    name == "client.sqlite3-shm")
            << name;
    }
    std::filesystem::remove_all(base);
}

TEST(StoreOpen, TightensAnExistingWorldReadableFile) {
    auto base = make_temp_dir();
    auto path = base / "client.sqlite3";
    {
        // The block closes this connection, so a complete database is on disk before its mode is
        // changed.
        RawDb db(path);
        db.exec("CREATE TABLE t (x)");
    }
    ::chmod(path.c_str(), 0644);
    // A umask affects only files being created, so an existing file gets 0600 only if the open
    // changes its mode.
    ASSERT_TRUE(open_client_store(path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove_all(base);
}

TEST(StoreOpen, FailuresCarryTheirContextTexts) {
    auto base = make_temp_dir();
    // A regular file where the data directory should be.
    std::ofstream(base / "blocker") << "x";
    auto blocked = open_client_store(base / "blocker" / "sub" / "client.sqlite3");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(),
              "create client data directory " + (base / "blocker" / "sub").string());
    // message() gives the outermost context, here the step and the path. A chain of at least two
    // entries means that the underlying cause was kept beneath it.
    EXPECT_GE(blocked.error().chain().size(), 2u);

    // The path names a directory: SQLite cannot open it.
    std::filesystem::create_directory(base / "dir.sqlite3");
    // The parent directory exists here, so the directory step succeeds and the failure comes from
    // opening the database, with the other context text.
    auto directory = open_client_store(base / "dir.sqlite3");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message(), "open client SQLite " + (base / "dir.sqlite3").string());
    EXPECT_GE(directory.error().chain().size(), 2u);

    // An empty path would give a throwaway database.
    auto empty = open_client_store("");
    ASSERT_FALSE(empty.ok());
    // The text ends with its space because the path that follows it is empty.
    EXPECT_EQ(empty.error().message(), "open client SQLite ");

    // Every later operation reports the same context.
    ClientStore gone{base / "missing-dir" / "client.sqlite3"};
    // This ClientStore was put together by hand, without open_client_store, so nothing has looked
    // at its path yet. The error arises when load_local_account opens a connection of its own.
    auto account = load_local_account(gone);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().message(), "open client SQLite " + gone.path.string());
    std::filesystem::remove_all(base);
}

TEST(StoreOpen, NotADatabaseFailsWithSqliteText) {
    auto base = make_temp_dir();
    auto path = base / "client.sqlite3";
    // The temporary stream is destroyed at the end of this statement, so all 4096 bytes are in the
    // file before the store opens it.
    std::ofstream(path) << std::string(4096, 'z');
    auto store = open_client_store(path);
    ASSERT_FALSE(store.ok());
    // SQLite opens a file without looking at its header and checks it at the first access. The
    // failure therefore comes from a later step and carries SQLite's own text, without the "open
    // client SQLite" context.
    EXPECT_EQ(store.error().message(), "file is not a database");
    std::filesystem::remove_all(base);
}

TEST(StoreOpen, FileNameThatLooksLikeAUriStaysAFile) {
    auto base = make_temp_dir();
    auto cwd = std::filesystem::current_path();
    // The name must begin with "file:" to look like a URI, which an absolute path would not do.
    // The test therefore moves into its own directory and passes a relative name.
    std::filesystem::current_path(base);
    auto store = open_client_store("file:client.sqlite3?mode=memory");
    // Restored before the assertion, because a failing ASSERT returns at once and would leave
    // later tests running in this directory.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(store.ok()) << store.error().full();
    // Read as a URI, mode=memory would give a database in memory and leave no file, so a file
    // under the full literal name shows that the text was taken as a path.
    EXPECT_TRUE(std::filesystem::exists(base / "file:client.sqlite3?mode=memory"));
    std::filesystem::remove_all(base);
}

// Starts each test with a database file made from the fixture's SQL alone. SetUp does not open it
// as a store, so a test can change the old data first and choose when the migrations run.
class LegacyStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        path_ = dir_ / "client.sqlite3";
        RawDb db(path_);
        db.exec(read_fixture("legacy_store.sql"));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(LegacyStoreTest, MigratesAnEarlierDatabase) {
    // All the migrations run in this call. The expected read positions 4, 5, 0 and 6 equal the
    // latest sequences of the same conversations, which is why unread_count is 0 in all four
    // summary rows. The times are in milliseconds: 1714558830000 is 2024-05-01T10:20:30Z.
    ASSERT_TRUE(open_client_store(path_).ok());
    RawDb db(path_);
    // The commitment column exists, NULL in the existing row.
    EXPECT_EQ(columns_of(db, "local_trust_checkpoint"),
              expected_tables().at("local_trust_checkpoint"));
    EXPECT_EQ(db.value("SELECT roster_snapshot_hash FROM local_trust_checkpoint"), "NULL");

    // Everything received before the upgrade counts as read.
    EXPECT_EQ(
        db.rows("SELECT conversation_id, last_read_sequence FROM conversation_read_state "
                "ORDER BY conversation_id"),
        (std::vector<std::vector<std::string>>{{"11111111-1111-4111-8111-111111111111", "4"},
                                               {"22222222-2222-4222-8222-222222222222", "5"},
                                               {"33333333-3333-4333-8333-333333333333", "0"},
                                               {"55555555-5555-4555-8555-555555555555", "6"}}));

    // Summaries rebuilt from the events: latest event, whole-second times, counts.
    EXPECT_EQ(db.rows("SELECT conversation_id, latest_sequence, latest_created_at_ms, "
                      "latest_client_event_id, latest_event_kind, latest_body, latest_decrypted, "
                      "latest_content_kind, unread_count, cached_event_count "
                      "FROM conversation_summary_projection ORDER BY conversation_id"),
              (std::vector<std::vector<std::string>>{
                  {"11111111-1111-4111-8111-111111111111", "4", "1714558830000",
                   "e0000000-0000-4000-8000-000000000004", "message.olm.v1", "x'68656c6c6f'", "1",
                   "text", "0", "4"},
                  {"22222222-2222-4222-8222-222222222222", "5", "1714558831000",
                   "e0000000-0000-4000-8000-000000000005", "message.olm.v1", "x'c5'", "0", "text",
                   "0", "1"},
                  {"33333333-3333-4333-8333-333333333333", "0", "1700000000002", "NULL", "NULL",
                   "NULL", "0", "text", "0", "0"},
                  {"55555555-5555-4555-8555-555555555555", "6", "1700000000123",
                   "e0000000-0000-4000-8000-000000000006", "message.olm.v1", "x'c6'", "0", "text",
                   "0", "1"}}));

    // The peer of A is the sender of its newest foreign event; B has only own events.
    EXPECT_EQ(
        db.rows("SELECT conversation_id, peer_device_id FROM local_conversations "
                "ORDER BY conversation_id"),
        (std::vector<std::vector<std::string>>{
            {"11111111-1111-4111-8111-111111111111", "d0000000-0000-4000-8000-0000000000b2"},
            {"22222222-2222-4222-8222-222222222222", "NULL"},
            {"33333333-3333-4333-8333-333333333333", "NULL"},
            {"55555555-5555-4555-8555-555555555555", "d0000000-0000-4000-8000-0000000000b1"}}));

    // A second open changes nothing.
    auto before = db.rows("SELECT * FROM conversation_summary_projection ORDER BY 1");
    // Both markers now hold 1, so neither rebuild runs again. The raw connection stays open
    // throughout and sees whatever another connection commits.
    ASSERT_TRUE(open_client_store(path_).ok());
    EXPECT_EQ(db.rows("SELECT * FROM conversation_summary_projection ORDER BY 1"), before);
    // Still six columns: the upgrade looks whether roster_snapshot_hash is there before it adds
    // it.
    EXPECT_EQ(columns_of(db, "local_trust_checkpoint").size(), 6u);
}

TEST_F(LegacyStoreTest, PeerStaysUnknownWithoutAnAccount) {
    {
        // The account has to go before the first open, because the peers are worked out during
        // that open.
        RawDb db(path_);
        db.exec("DELETE FROM local_account");
    }
    // Without the account row there is no own device id to tell foreign senders from, so no peer
    // is chosen and the column stays NULL.
    ASSERT_TRUE(open_client_store(path_).ok());
    RawDb db(path_);
    EXPECT_EQ(db.value("SELECT peer_device_id FROM local_conversations WHERE title = 'Alpha'"),
              "NULL");
    // Without an account every foreign-looking event counts; the read positions cover them.
    EXPECT_EQ(db.value("SELECT SUM(unread_count) FROM conversation_summary_projection"), "0");
}

TEST_F(StoreTest, MarkersOtherThanOneRunTheirMigrationAgain) {
    const Uuid conv = id(1, 0x11);
    const Uuid peer = id(2, 0xdd);
    // The account makes id(1, 0xd0) this device. The events come from another device, so they
    // count as unread.
    ASSERT_TRUE(save_local_account(store_, {id(1, 0xb0), id(1, 0xd0), "me"}).ok());
    std::vector<SyncEvent> events = {make_event(1, conv, peer, id(1, 0xe0)),
                                     make_event(2, conv, peer, id(2, 0xe0)),
                                     make_event(3, conv, peer, id(3, 0xe0))};
    ASSERT_TRUE(store_sync_page(store_, events, "c").ok());
    // Reading up to the first event puts the position at sequence 1, which leaves events 2 and 3
    // unread: the "2" expected below.
    ASSERT_TRUE(mark_conversation_read(store_, conv, id(1, 0xe0), 5).ok());
    const std::string where = " WHERE conversation_id = '" + conv.to_string() + "'";
    {
        RawDb db = raw();
        EXPECT_EQ(db.value("SELECT unread_count FROM conversation_summary_projection" + where),
                  "2");
        // Damage the summary, then ask for the read-state migration only.
        db.exec(
            "UPDATE conversation_summary_projection SET latest_sequence = 1, "
            "cached_event_count = 9");
        // The marker is changed, not deleted: a value other than 1 counts as not done. The summary
        // marker stays at 1, so the next open must leave the damage alone.
        db.exec("UPDATE client_metadata SET value = '0' WHERE key = 'conversation_read_state_v1'");
    }
    ASSERT_TRUE(open_client_store(store_.path).ok());
    {
        RawDb db = raw();
        // Read position kept, unread zeroed, summary otherwise untouched.
        EXPECT_EQ(db.value("SELECT last_read_sequence FROM conversation_read_state" + where), "1");
        // The 1 and the 9 are the damaged values planted above, so the summary rebuild did not
        // run. Only the unread count changed, from 2 to 0, which is the read-state migration's
        // work.
        EXPECT_EQ(db.value("SELECT unread_count || '/' || latest_sequence || '/' || "
                           "cached_event_count FROM conversation_summary_projection" +
                           where),
                  "0/1/9");
        EXPECT_EQ(db.value("SELECT value FROM client_metadata WHERE key = "
                           "'conversation_read_state_v1'"),
                  "1");
        db.exec(
            "UPDATE client_metadata SET value = 'yes' WHERE key = "
            "'conversation_summary_projection_v1'");
    }
    // Now only the summary rebuild is due. With the read position still at 1, events 2 and 3 are
    // unread, the latest sequence is 3 and three events are cached, hence 2/3/3.
    ASSERT_TRUE(open_client_store(store_.path).ok());
    RawDb db = raw();
    // The rebuild recomputes everything from the events and the kept read position.
    EXPECT_EQ(db.value("SELECT unread_count || '/' || latest_sequence || '/' || "
                       "cached_event_count FROM conversation_summary_projection" +
                       where),
              "2/3/3");
}

TEST(StoreOpen, FailedMigrationLeavesNothingAndRunsAgain) {
    auto base = make_temp_dir();
    auto path = base / "client.sqlite3";
    {
        RawDb db(path);
        db.exec(read_fixture("legacy_store.sql"));
        // Make the summary rebuild fail halfway: the insert of one conversation's row aborts.
        db.exec(
            "CREATE TRIGGER fail_rebuild BEFORE INSERT ON conversation_summary_projection "
            "WHEN NEW.conversation_id LIKE '3333%' BEGIN SELECT RAISE(ABORT, 'rebuild refused'); "
            "END");
    }
    // The trigger is stored in the database file, so it also fires for the store's own connection.
    // RAISE(ABORT) makes the insert fail with the given text, which comes back as the error
    // message.
    auto failed = open_client_store(path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "rebuild refused");
    {
        RawDb db(path);
        // Migration 2 committed; migration 3 left the stale rows and no marker.
        EXPECT_EQ(
            db.value("SELECT value FROM client_metadata WHERE key = 'conversation_read_state_v1'"),
            "1");
        // The marker is written together with the rebuild, so a rollback takes both away and the
        // next open knows that the work is still to be done.
        EXPECT_EQ(db.value("SELECT COUNT(*) FROM client_metadata WHERE key = "
                           "'conversation_summary_projection_v1'"),
                  "0");
        // Two old rows whose counts add up to 3. A finished rebuild of this fixture would give
        // 4/6, as the four rows expected in MigratesAnEarlierDatabase show, so this proves that
        // the old rows were put back.
        EXPECT_EQ(db.value("SELECT COUNT(*) || '/' || SUM(cached_event_count) FROM "
                           "conversation_summary_projection"),
                  "2/3");
        db.exec("DROP TRIGGER fail_rebuild");
    }
    // With the trigger gone, the open skips the read-state migration, whose marker is 1, and runs
    // only the summary rebuild.
    ASSERT_TRUE(open_client_store(path).ok());
    RawDb db(path);
    // One row for each conversation in the fixture, including the one that has no events.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM conversation_summary_projection"), "4");
    std::filesystem::remove_all(base);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // absent: not well-formed UTF-8
    };
    // Absent and empty are different results: text made up only of white space trims to "", while
    // malformed bytes give no value, even where the rest could be trimmed.
    const std::vector<Case> cases = {
        {"  word  ", "word"},
        {"\t\n\v\f\r word \r\n", "word"},
        {"\u00a0\u2003word\u3000\u2029", "word"},
        {"\u200bword", "\u200bword"},  // zero-width space is not white space
        {"   ", ""},
        {"a b", "a b"},
        {"\xff ", std::nullopt},
        {"\xc0\xa0word", std::nullopt},      // an overlong space is no space
        {"word\xe0\x80\xa0", std::nullopt},  // nor is an overlong U+0020 in three bytes
        {"\xed\xa0\x80", std::nullopt},      // a surrogate
    };
    for (const auto& c : cases) {
        const auto got = trim_white_space(c.in);
        // ASSERT, because the comparison below reads c.out whenever got has a value; from here on
        // both are present or both are absent.
        ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
        if (got) {
            EXPECT_EQ(*got, *c.out) << c.in;
        }
    }
    // The limit is inclusive: 96 passes and 97 does not. The blank text further down is far
    // shorter and still refused, because nothing is left of it after trimming.
    EXPECT_TRUE(text_within_limit(std::string(96, 'x'), 96));
    EXPECT_FALSE(text_within_limit(std::string(97, 'x'), 96));
    EXPECT_FALSE(text_within_limit(" \u3000 ", 96));
    // Overlong forms of white space are not blank, and not text either: refused.
    EXPECT_FALSE(text_within_limit("\xc0\xa0", 96));
    // One bad byte at the end is enough to refuse the whole text, although "name" alone would
    // pass.
    EXPECT_FALSE(text_within_limit("name\xff", 96));
}

// A statement prepared once per connection comes back reset and unbound, and a connection
// dropped while a reused statement still sits on a row and a transaction is open closes
// for real: the transaction is rolled back and the write lock released at once.
TEST_F(StoreTest, ReusedStatementsAreResetAndNeverOutliveTheirConnection) {
    // Selecting ?1 as a column lets the test read back what is bound at that moment. The same SQL
    // text is used for both requests, since the text is what finds the prepared statement again.
    const char* select_sql = "SELECT key, ?1 FROM client_metadata ORDER BY key";
    {
        auto connection = open_store_connection(store_);
        ASSERT_TRUE(connection.ok()) << connection.error().full();
        // IMMEDIATE takes the write lock at once, so the connection holds it until the block ends.
        ASSERT_TRUE(connection->execute("BEGIN IMMEDIATE").ok());
        auto insert =
            connection->prepare_cached("INSERT INTO client_metadata (key, value) VALUES (?1, 'v')");
        ASSERT_TRUE(insert.ok()) << insert.error().full();
        for (const char* key : {"a", "b"}) {
            auto again = connection->prepare_cached(
                "INSERT INTO client_metadata (key, value) VALUES (?1, 'v')");
            ASSERT_TRUE(again.ok());
            // These are pointers, so equality means the very same statement was handed out and not
            // a second one prepared from the same text.
            EXPECT_EQ(*again, *insert);
            // SQLite refuses to bind a statement that was stepped and not reset, so the second key
            // goes in only if the statement was reset after the first.
            ASSERT_TRUE((*again)->bind_text(1, key).run().ok());
        }

        auto first = connection->prepare_cached(select_sql);
        ASSERT_TRUE(first.ok()) << first.error().full();
        auto stepped = (*first)->bind_text(1, "bound").step();
        ASSERT_TRUE(stepped.ok() && *stepped);
        // The connection sees its own uncommitted rows, and in key order they come first: the
        // first step gave "a", this one gives "b". Reading "a" again further down is therefore
        // possible only after a reset.
        stepped = (*first)->step();
        ASSERT_TRUE(stepped.ok() && *stepped);  // left on the second row

        auto second = connection->prepare_cached(select_sql);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(*second, *first);
        stepped = (*second)->step();
        ASSERT_TRUE(stepped.ok() && *stepped);
        Row row = (*second)->row();
        EXPECT_EQ(row.text(0), "a");                    // from the start again
        EXPECT_EQ(row.optional_text(1), std::nullopt);  // the old binding is gone
        EXPECT_TRUE(row.ok());
        // Dropped here with the transaction open and the statement on a row.
    }
    auto raw_db = raw();
    // This count alone would be 0 even with the transaction still open, since other connections do
    // not see uncommitted rows. The insert that follows is what shows the lock was released,
    // because exec throws when a statement fails.
    EXPECT_EQ(raw_db.value("SELECT COUNT(*) FROM client_metadata WHERE key IN ('a', 'b')"), "0");
    raw_db.exec("INSERT INTO client_metadata (key, value) VALUES ('c', 'v')");
}

}  // namespace
}  // namespace quorvel::store::testing
