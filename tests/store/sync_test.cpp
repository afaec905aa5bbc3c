// Sync pages, the summary kept up to date event by event, undecrypted events, the
// decryption batch, the notification feed and event previews.

#include <map>
#include <random>
#include <set>

#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

const Uuid kOwn = id(1, 0xd0);
const Uuid kPeer = id(2, 0xd0);
const Uuid kPeer2 = id(3, 0xd0);

class SyncTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(save_local_account(store_, {id(1, 0xb0), kOwn, "me"}).ok());
    }
    void page(const std::vector<SyncEvent>& events, std::string_view cursor = "cursor") {
        auto stored = store_sync_page(store_, events, cursor);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
    }
    Result<SnapshotCommit> commit(const std::vector<DecryptedMessage>& messages,
                                  std::string_view snapshot = "snap") {
        auto current = load_crypto_snapshot(store_);
        if (!current) return std::move(current).error();
        return commit_decryption_batch(store_, messages, as_bytes(snapshot), *current);
    }
    std::string summary(const Uuid& conv, const std::string& columns) {
        return raw().value("SELECT " + columns +
                           " FROM conversation_summary_projection WHERE "
                           "conversation_id = '" +
                           conv.to_string() + "'");
    }
};

TEST(EventTime, FormatsAsStoredText) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        std::string text;
        std::int64_t ms;
    };
    const std::vector<Case> cases = {
        {1714558830, 250000000, "2024-05-01T10:20:30.250+00:00", 1714558830250},
        {1714558830, 0, "2024-05-01T10:20:30+00:00", 1714558830000},
        {1714558830, 250100000, "2024-05-01T10:20:30.250100+00:00", 1714558830250},
        {1714558830, 1, "2024-05-01T10:20:30.000000001+00:00", 1714558830000},
        {0, 0, "1970-01-01T00:00:00+00:00", 0},
        {-1, 999000000, "1969-12-31T23:59:59.999+00:00", -1},
        {951782400, 0, "2000-02-29T00:00:00+00:00", 951782400000},
        {253402300799, 0, "9999-12-31T23:59:59+00:00", 253402300799000},
        {-62167219200, 0, "0000-01-01T00:00:00+00:00", -62167219200000},
        {253402300800, 0, "+10000-01-01T00:00:00+00:00", 253402300800000},
    };
    for (const auto& c : cases) {
        DateTime t{c.seconds, c.nanos};
        EXPECT_EQ(format_event_time(t), c.text);
        EXPECT_EQ(event_time_ms(t), c.ms) << c.text;
    }
    EXPECT_EQ(event_time_ms(DateTime{INT64_MAX, 0}), INT64_MAX);
    EXPECT_EQ(event_time_ms(DateTime{INT64_MIN, 0}), INT64_MIN);
}

TEST_F(SyncTest, CursorLengthIsCheckedBeforeAnythingIsStored) {
    const Uuid conv = id(1, 0x11);
    struct Case {
        std::string cursor;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"", false},
                                           {"c", true},
                                           {std::string(1024, 'c'), true},
                                           {std::string(1025, 'c'), false},
                                           {" ", true}}) {
        auto stored = store_sync_page(store_, {make_event(1, conv, kPeer, id(1, 0xe0))}, c.cursor);
        EXPECT_EQ(stored.ok(), c.ok) << c.cursor.size();
        if (!c.ok) {
            EXPECT_EQ(stored.error().message(), "v2 sync cursor has invalid length");
        }
    }
    EXPECT_EQ(**get_client_metadata(store_, "v2_sync_cursor"), " ");
    // An empty page still moves the cursor.
    page({}, "next");
    EXPECT_EQ(**get_client_metadata(store_, "v2_sync_cursor"), "next");
}

TEST_F(SyncTest, FirstEventCreatesItsConversation) {
    const Uuid conv = *Uuid::parse("8badf00d-1234-4abc-8def-001122334455");
    page({make_event(42, conv, kPeer, id(1, 0xe0))});
    RawDb db = raw();
    EXPECT_EQ(db.rows("SELECT kind, title, peer_device_id, created_at_ms, last_sequence FROM "
                      "local_conversations"),
              (std::vector<std::vector<std::string>>{
                  {"direct", "Чат 8badf00d", kPeer.to_string(), "1714558830250", "42"}}));
    EXPECT_EQ(db.rows("SELECT server_sequence, conversation_id, sender_device_id, client_event_id, "
                      "event_kind, ciphertext, created_at FROM cached_events"),
              (std::vector<std::vector<std::string>>{
                  {"42", conv.to_string(), kPeer.to_string(), id(1, 0xe0).to_string(),
                   "message.olm.v1", "x'6369706865722d3432'", "2024-05-01T10:20:30.250+00:00"}}));
    EXPECT_EQ(summary(conv,
                      "latest_sequence || '/' || latest_created_at_ms || '/' || unread_count "
                      "|| '/' || cached_event_count || '/' || latest_decrypted || '/' || "
                      "latest_content_kind"),
              "42/1714558830250/1/1/0/text");
}

TEST_F(SyncTest, KnownEventsOnlyRefreshSequenceAndPeer) {
    const Uuid conv = id(1, 0x11);
    const Uuid group = id(2, 0x11);
    ASSERT_TRUE(save_conversation(store_, conversation(group, ConversationKind::group, {}, 1), "G",
                                  std::nullopt)
                    .ok());
    page({make_event(5, conv, kOwn, id(5, 0xe0)), make_event(6, group, kPeer, id(6, 0xe0))});
    // Own events never set the peer; a group never gets one.
    EXPECT_EQ(
        raw().value("SELECT COUNT(*) FROM local_conversations WHERE peer_device_id IS NOT NULL"),
        "0");
    auto before = raw().rows("SELECT * FROM conversation_summary_projection ORDER BY 1");
    // The same events again (by sequence, and by event id under a new sequence).
    SyncEvent replay = make_event(9, conv, kPeer, id(5, 0xe0));
    page({make_event(5, conv, kPeer, id(77, 0xe0)), replay,
          make_event(6, group, kPeer, id(6, 0xe0))},
         "again");
    EXPECT_EQ(raw().rows("SELECT * FROM conversation_summary_projection ORDER BY 1"), before);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM cached_events"), "2");
    EXPECT_EQ(raw().value("SELECT last_sequence || '/' || peer_device_id FROM local_conversations "
                          "WHERE conversation_id = '" +
                          conv.to_string() + "'"),
              "9/" + kPeer.to_string());
    EXPECT_EQ(**get_client_metadata(store_, "v2_sync_cursor"), "again");
}

TEST_F(SyncTest, OutOfOrderEventsKeepTheLatestOnTheHighestSequence) {
    const Uuid conv = id(1, 0x11);
    page({make_event(10, conv, kPeer, id(10, 0xe0), "message.olm.v1", 2000)});
    page({make_event(7, conv, kPeer, id(7, 0xe0), "message.olm.v1", 1000)});
    EXPECT_EQ(summary(conv,
                      "latest_sequence || '/' || latest_client_event_id || '/' || "
                      "latest_created_at_ms || '/' || unread_count || '/' || cached_event_count"),
              "10/" + id(10, 0xe0).to_string() + "/2000250/2/2");
}

TEST_F(SyncTest, EventOrderBeyondSignedRangeFailsThePage) {
    const Uuid conv = id(1, 0x11);
    auto stored = store_sync_page(
        store_,
        {make_event(1, conv, kPeer, id(1, 0xe0)), make_event(1ULL << 63, conv, kPeer, id(2, 0xe0))},
        "c");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message().rfind("integer conversion error", 0), 0u);
    // The whole page is gone, its first event and cursor included.
    EXPECT_EQ(raw().value("SELECT (SELECT COUNT(*) FROM cached_events) + "
                          "(SELECT COUNT(*) FROM local_conversations)"),
              "0");
    EXPECT_FALSE(get_client_metadata(store_, "v2_sync_cursor")->has_value());
}

TEST_F(SyncTest, UndecryptedEventsByKindOldestFirst) {
    const Uuid conv = id(1, 0x11);
    page({make_event(3, conv, kPeer, id(3, 0xe0)),
          make_event(1, conv, kPeer, id(1, 0xe0), "message.olm.group.v1"),
          make_event(2, conv, kPeer2, id(2, 0xe0)), make_event(4, conv, kPeer, id(4, 0xe0))});
    ASSERT_TRUE(commit({{id(4, 0xe0), "text", bytes_of("done")}}).ok());
    auto direct = load_undecrypted_events(store_, "message.olm.v1");
    ASSERT_TRUE(direct.ok());
    ASSERT_EQ(direct->size(), 2u);
    EXPECT_EQ((*direct)[0], (UndecryptedEvent{id(2, 0xe0), conv, kPeer2, "message.olm.v1",
                                              bytes_of("cipher-2"), 2}));
    EXPECT_EQ((*direct)[1].client_event_id, id(3, 0xe0));
    auto group = load_undecrypted_events(store_, "message.olm.group.v1");
    ASSERT_EQ(group->size(), 1u);
    EXPECT_TRUE(load_undecrypted_events(store_, "other")->empty());

    raw().exec("UPDATE cached_events SET conversation_id = 'x' WHERE server_sequence = 3");
    auto broken = load_undecrypted_events(store_, "message.olm.v1");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "conversion error at index 1 (conversation_id)");
}

TEST_F(SyncTest, ScanAboveAMarkAndAtListedSequences) {
    const Uuid conv = id(1, 0x11);
    const std::string_view kinds[] = {"message.olm.v1", "message.olm.group.v1"};
    auto connection = open_store_connection(store_);
    ASSERT_TRUE(connection.ok());
    auto sequences = [](const UndecryptedScan& scan) {
        std::vector<std::int64_t> out;
        for (const auto& e : scan.events) out.push_back(e.server_sequence);
        return out;
    };

    auto empty = scan_undecrypted_events(*connection, kinds, -1);
    ASSERT_TRUE(empty.ok()) << empty.error().full();
    EXPECT_TRUE(empty->events.empty());
    EXPECT_EQ(empty->highest_sequence, 0);

    page({make_event(2, conv, kPeer, id(2, 0xe0)), make_event(5, conv, kPeer, id(5, 0xe0)),
          make_event(6, conv, kPeer, id(6, 0xe0), "message.olm.group.v1"),
          make_event(7, conv, kPeer, id(7, 0xe0), "other"),
          make_event(9, conv, kPeer, id(9, 0xe0))});
    ASSERT_TRUE(commit({{id(5, 0xe0), "text", bytes_of("done")}}).ok());
    // Stored after the others, below them in the server's order.
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(3, conv, kPeer, id(3, 0xe0))});

    struct Case {
        std::int64_t after;
        std::vector<std::int64_t> listed;
        std::vector<std::int64_t> found;
    };
    const std::vector<Case> cases{
        {-1, {}, {1, 2, 3, 6, 9}},     // everything
        {5, {}, {6, 9}},               // above the mark only
        {9, {}, {}},                   // nothing above
        {5, {3, 1, 3}, {1, 3, 6, 9}},  // listed ones first, each once
        {5, {2, 4, 5, 7}, {2, 6, 9}},  // absent, with content, other kind: not found
        {2, {6, 9}, {3, 6, 9}},        // listed above the mark: found once by the range
        {9, {9, 1}, {1, 9}},
    };
    for (const auto& c : cases) {
        auto scan = scan_undecrypted_events(*connection, kinds, c.after, c.listed);
        ASSERT_TRUE(scan.ok()) << scan.error().full();
        EXPECT_EQ(sequences(*scan), c.found) << c.after;
        EXPECT_EQ(scan->highest_sequence, 9) << c.after;
    }
    auto one = scan_undecrypted_events(*connection, kinds, 5, std::vector<std::int64_t>{1});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->events[0], (UndecryptedEvent{id(1, 0xe0), conv, kPeer, "message.olm.v1",
                                                bytes_of("cipher-1"), 1}));
    // The connection is left outside a transaction, ready for the batch commit.
    EXPECT_FALSE(connection->in_transaction());

    raw().exec("UPDATE cached_events SET sender_device_id = 'x' WHERE server_sequence = 1");
    auto broken = scan_undecrypted_events(*connection, kinds, 5, std::vector<std::int64_t>{1});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "conversion error at index 2 (sender_device_id)");
    EXPECT_FALSE(connection->in_transaction());
    EXPECT_TRUE(scan_undecrypted_events(*connection, kinds, 5).ok());
}

TEST_F(SyncTest, DecryptionBatchChecksAndSnapshotGuard) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0))});
    const std::string text = "decryption batch and crypto snapshot cannot be empty";
    EXPECT_EQ(commit({}).error().message(), text);
    EXPECT_EQ(commit({{id(1, 0xe0), "text", {}}}).error().message(), text);
    EXPECT_EQ(commit({{id(1, 0xe0), "text", bytes_of("x")}}, "").error().message(), text);
    EXPECT_FALSE(load_crypto_snapshot(store_)->has_value());

    // A batch made from a snapshot that is no longer stored writes nothing.
    ASSERT_TRUE(save_crypto_snapshot(store_, bytes_of("s1")).ok());
    auto stale = commit_decryption_batch(store_, {{id(1, 0xe0), "text", bytes_of("x")}},
                                         bytes_of("s2"), bytes_of("s0"));
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(*stale, SnapshotCommit::stale);
    auto none = commit_decryption_batch(store_, {{id(1, 0xe0), "text", bytes_of("x")}},
                                        bytes_of("s2"), std::nullopt);
    EXPECT_EQ(*none, SnapshotCommit::stale);
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("s1"));
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM decrypted_messages"), "0");

    auto fresh = commit_decryption_batch(store_, {{id(1, 0xe0), "text", bytes_of("x")}},
                                         bytes_of("s2"), bytes_of("s1"));
    EXPECT_EQ(*fresh, SnapshotCommit::committed);
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("s2"));
    EXPECT_EQ(summary(conv, "latest_decrypted || '/' || CAST(latest_body AS TEXT)"), "1/x");
}

TEST_F(SyncTest, DecryptedKindsCorrectTheUnreadCount) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kPeer, id(2, 0xe0)),
          make_event(3, conv, kOwn, id(3, 0xe0))});
    auto unread = [&] { return summary(conv, "unread_count"); };
    EXPECT_EQ(unread(), "2");
    struct Step {
        Uuid event;
        const char* kind;
        const char* unread;
    };
    const std::vector<Step> steps = {
        {id(1, 0xe0), "call_hangup", "1"},  // stops counting
        {id(1, 0xe0), "call_hangup", "1"},  // same kind again: no change
        {id(1, 0xe0), "edit", "1"},         // still not counting
        {id(1, 0xe0), "text", "2"},         // counts again
        {id(2, 0xe0), "voice", "2"},        // counts as before
        {id(3, 0xe0), "edit", "2"},         // own events never count
        {id(9, 0xe0), "edit", "2"},         // no such event
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(commit({{s.event, s.kind, bytes_of("p")}}).ok());
        EXPECT_EQ(unread(), s.unread) << s.kind;
    }
    // Behind the read position nothing changes.
    ASSERT_TRUE(*mark_conversation_read(store_, conv, id(3, 0xe0), 1));
    EXPECT_EQ(unread(), "0");
    ASSERT_TRUE(commit({{id(1, 0xe0), "call_answer", bytes_of("p")}}).ok());
    ASSERT_TRUE(commit({{id(1, 0xe0), "text", bytes_of("p")}}).ok());
    EXPECT_EQ(unread(), "0");
}

TEST_F(SyncTest, DecryptedContentUpdatesOnlyTheLatestSummary) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kPeer, id(2, 0xe0))});
    ASSERT_TRUE(commit({{id(1, 0xe0), "text", bytes_of("older")}}).ok());
    EXPECT_EQ(summary(conv, "latest_decrypted || '/' || CAST(latest_body AS TEXT)"), "0/cipher-2");
    ASSERT_TRUE(commit({{id(2, 0xe0), "voice", bytes_of("{}")}}).ok());
    EXPECT_EQ(summary(conv,
                      "latest_decrypted || '/' || CAST(latest_body AS TEXT) || '/' || "
                      "latest_content_kind"),
              "1/{}/voice");
}

// The batch writer corrects each summary once at the end; the rows it leaves must be the
// ones that writing the same contents one by one leaves.
TEST_F(SyncTest, BatchOfContentsLeavesTheRowsOfSingleWrites) {
    const Uuid a = id(1, 0x11);
    const Uuid b = id(2, 0x11);
    const std::vector<SyncEvent> events = {
        make_event(1, a, kPeer, id(1, 0xe0)), make_event(2, a, kPeer, id(2, 0xe0)),
        make_event(3, b, kPeer, id(3, 0xe0)), make_event(4, b, kPeer, id(4, 0xe0)),
        make_event(5, b, kOwn, id(5, 0xe0))};
    const std::vector<DecryptedMessage> batch = {
        {id(1, 0xe0), "call_answer", bytes_of("replaced")},  // replaces, stops counting
        {id(2, 0xe0), "text", bytes_of("latest of a")},
        {id(3, 0xe0), "text", bytes_of("older in b")},
        {id(5, 0xe0), "voice", bytes_of("{}")},  // the latest of b
    };
    auto run = [&](const ClientStore& store, bool as_batch) {
        ASSERT_TRUE(save_local_account(store, {id(1, 0xb0), kOwn, "me"}).ok());
        ASSERT_TRUE(store_sync_page(store, events, "c").ok());
        auto connection = open_store_connection(store);
        ASSERT_TRUE(connection.ok());
        auto earlier = immediate_transaction(*connection, [&]() -> Status {
            return store_decrypted_message(*connection, id(1, 0xe0), "text", bytes_of("first"));
        });
        ASSERT_TRUE(earlier.ok());
        auto stored = immediate_transaction(*connection, [&]() -> Status {
            if (as_batch) {
                const std::vector<Uuid> conversations = {a, b};
                return store_decrypted_batch(*connection, batch, conversations);
            }
            for (const auto& m : batch) {
                if (auto st = store_decrypted_message(*connection, m.client_event_id,
                                                      m.content_kind, m.plaintext);
                    !st) {
                    return st;
                }
            }
            return {};
        });
        ASSERT_TRUE(stored.ok()) << stored.error().full();
    };
    const auto other_dir = make_temp_dir();
    auto other = open_client_store(other_dir / "client.sqlite3");
    ASSERT_TRUE(other.ok());
    run(store_, false);
    run(*other, true);
    const std::string dump =
        "SELECT conversation_id, latest_client_event_id, latest_decrypted, "
        "CAST(latest_body AS TEXT), latest_content_kind, unread_count "
        "FROM conversation_summary_projection ORDER BY conversation_id";
    const auto single = raw().rows(dump);
    EXPECT_EQ(RawDb(other->path).rows(dump), single);
    EXPECT_EQ(RawDb(other->path).rows("SELECT * FROM decrypted_messages ORDER BY 1"),
              raw().rows("SELECT * FROM decrypted_messages ORDER BY 1"));
    // The latest events' contents are in their summaries.
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[0][3], "latest of a");
    EXPECT_EQ(single[1][4], "voice");
    std::error_code ignored;
    std::filesystem::remove_all(other_dir, ignored);
}

TEST_F(SyncTest, OwnContentStoredBeforeItsEventIsTakenIntoTheSummary) {
    const Uuid conv = id(1, 0x11);
    {
        auto connection = open_store_connection(store_);
        ASSERT_TRUE(connection.ok());
        auto stored = immediate_transaction(*connection, [&]() -> Status {
            return store_decrypted_message(*connection, id(5, 0xe0), "text", bytes_of("mine"));
        });
        ASSERT_TRUE(stored.ok()) << stored.error().full();
    }
    page({make_event(5, conv, kOwn, id(5, 0xe0))});
    EXPECT_EQ(summary(conv,
                      "latest_decrypted || '/' || CAST(latest_body AS TEXT) || '/' || "
                      "unread_count"),
              "1/mine/0");
    EXPECT_EQ(load_conversation_list(store_)->front().preview, "mine");
}

TEST_F(SyncTest, UndecryptableEventIsRecordedAndLaterEventsDecrypt) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kPeer, id(2, 0xe0))});
    ASSERT_TRUE(commit({{id(1, 0xe0), std::string(kUndecryptableContentKind),
                         bytes_of("olm: BAD_MESSAGE_MAC")},
                        {id(2, 0xe0), "text", bytes_of("fine")}})
                    .ok());
    EXPECT_TRUE(load_undecrypted_events(store_, "message.olm.v1")->empty());
    auto rows = load_message_page(store_, conv, kOwn, 50);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text, "Получено сообщение с ошибкой E2EE");
    EXPECT_EQ((*rows)[1].text, "fine");
}

TEST_F(SyncTest, NotificationFeedHandsOutEachForeignDecryptedEventOnce) {
    const Uuid conv = id(1, 0x11);
    ASSERT_TRUE(save_conversation(store_, conversation(conv, ConversationKind::direct, {}, 1),
                                  "Маша", std::nullopt)
                    .ok());
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kOwn, id(2, 0xe0)),
          make_event(3, conv, kPeer, id(3, 0xe0)), make_event(4, conv, kPeer, id(4, 0xe0)),
          make_event(5, conv, kPeer, id(5, 0xe0))});
    ASSERT_TRUE(commit({{id(2, 0xe0), "text", bytes_of("own")},
                        {id(3, 0xe0), "call_offer", bytes_of("{\"v\":1}")},
                        {id(4, 0xe0), "text", Bytes{'o', 'k', 0xff, 0xc3}}})
                    .ok());
    auto feed = load_notification_feed(store_, kOwn, 0);  // clamped to 1
    ASSERT_TRUE(feed.ok()) << feed.error().full();
    ASSERT_EQ(feed->size(), 1u);
    EXPECT_EQ((*feed)[0], (NotificationEntry{id(3, 0xe0), "Маша", "call_offer", "{\"v\":1}"}));
    EXPECT_EQ(**get_client_metadata(store_, "notification_event_order"), "3");

    feed = load_notification_feed(store_, kOwn, 500);
    ASSERT_EQ(feed->size(), 1u);
    EXPECT_EQ((*feed)[0].body, "ok\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(load_notification_feed(store_, kOwn, 100)->empty());
    EXPECT_EQ(**get_client_metadata(store_, "notification_event_order"), "4");

    // Event 1 is decrypted only now: the feed has moved past it and never hands it out.
    ASSERT_TRUE(
        commit({{id(1, 0xe0), "text", bytes_of("late")}, {id(5, 0xe0), "text", bytes_of("new")}})
            .ok());
    feed = load_notification_feed(store_, kOwn, 100);
    ASSERT_EQ(feed->size(), 1u);
    EXPECT_EQ((*feed)[0].client_event_id, id(5, 0xe0));
}

TEST_F(SyncTest, NotificationFeedLimitAndStoredOrder) {
    const Uuid conv = id(1, 0x11);
    std::vector<SyncEvent> events;
    std::vector<DecryptedMessage> messages;
    for (std::uint32_t i = 1; i <= 120; ++i) {
        events.push_back(make_event(i, conv, kPeer, id(i, 0xe0)));
        messages.push_back({id(i, 0xe0), "text", bytes_of("m" + std::to_string(i))});
    }
    page(events);
    ASSERT_TRUE(commit(messages).ok());
    struct Case {
        std::string stored;  // "" = no row
        std::size_t handed_out;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"", 100, false},
        {"115", 5, false},
        {"+115", 5, false},
        {"-3", 100, false},  // not an unsigned number: from the start
        {"abc", 100, false},
        {" 115", 100, false},
        {"18446744073709551616", 100, false},  // beyond 64 bits: unparsable
        {"9223372036854775808", 0, true},      // unsigned, beyond the signed range
        {"120", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        if (c.stored.empty()) {
            raw().exec("DELETE FROM client_metadata WHERE key = 'notification_event_order'");
        } else {
            ASSERT_TRUE(set_client_metadata(store_, "notification_event_order", c.stored).ok());
        }
        auto feed = load_notification_feed(store_, kOwn, 1000);
        EXPECT_EQ(feed.ok(), !c.fails);
        if (feed.ok()) {
            EXPECT_EQ(feed->size(), c.handed_out);
        } else {
            EXPECT_EQ(feed.error().message().rfind("integer conversion error", 0), 0u);
            EXPECT_EQ(**get_client_metadata(store_, "notification_event_order"), c.stored);
        }
    }
}

TEST(EventPreview, FirstMatchingRule) {
    const std::string voice_ok =
        R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001",)"
        R"("conversation_id":"00000000-0000-4000-8000-000000000002",)"
        R"("client_event_id":"00000000-0000-4000-8000-000000000003","mime":"audio/wav;codec=pcm_s16le",)"
        R"("duration_ms":DURATION,"waveform":[2,3],"plaintext_size":10,"ciphertext_size":26,)"
        R"("ciphertext_sha256":"ab","key":"k","nonce":"n"})";
    auto voice = [&](const std::string& duration) {
        std::string body = voice_ok;
        body.replace(body.find("DURATION"), 8, duration);
        return body;
    };
    auto attachment = [](const std::string& mime, const std::string& name = "photo.png") {
        return R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001",)"
               R"("conversation_id":"00000000-0000-4000-8000-000000000002",)"
               R"("client_event_id":"00000000-0000-4000-8000-000000000003","file_name":")" +
               name + R"(","mime":")" + mime +
               R"(","plaintext_size":10,"ciphertext_size":26,"ciphertext_sha256":"ab","key":"k","nonce":"n"})";
    };
    const std::string text200 = std::string(150, 'a') + std::string(50, 'b');
    std::string cyrillic;
    for (int i = 0; i < 170; ++i) cyrillic += "ж";
    std::string cyrillic160;
    for (int i = 0; i < 160; ++i) cyrillic160 += "ж";
    struct Case {
        std::string event_kind;
        std::string content_kind;
        std::string body;
        bool decrypted;
        std::string preview;
    };
    const std::vector<Case> cases = {
        {"message.olm.v1", "text", "cipher", false, "🔒 Ожидает расшифровки"},
        {"message.olm.group.v1", "text", R"({"entries":[]})", false, "🔒 Ожидает расшифровки"},
        {"m.olm.v2.outbox", "text", R"({"envelopes":[]})", false, "🔒 Ожидает расшифровки"},
        {"message.olm.v1", "edit", "{}", true, "Сообщение изменено"},
        {"message.olm.v1", "voice", voice("0"), true, "▶ Голосовое сообщение · 00:01"},
        {"message.olm.v1", "voice", voice("1999"), true, "▶ Голосовое сообщение · 00:01"},
        {"message.olm.v1", "voice", voice("61000"), true, "▶ Голосовое сообщение · 01:01"},
        {"message.olm.v1", "voice", voice("6000000"), true, "▶ Голосовое сообщение · 100:00"},
        {"message.olm.v1", "voice", voice("4294967296"), true, "▶ Голосовое сообщение · 00:00"},
        {"message.olm.v1", "voice", "not json", true, "▶ Голосовое сообщение · 00:00"},
        {"message.olm.v1", "voice",
         [&] {
             std::string body = voice("3000");
             body.erase(body.find(R"("waveform":[2,3],)"), 17);
             return body;
         }(),
         true, "▶ Голосовое сообщение · 00:03"},
        {"message.olm.v1", "attachment", attachment("image/png"), true, "🖼 photo.png"},
        {"message.olm.v1", "attachment", attachment("image"), true, "📎 photo.png"},
        {"message.olm.v1", "attachment", attachment("application/pdf", "a.pdf"), true, "📎 a.pdf"},
        {"message.olm.v1", "attachment", R"({"file_name":"x"})", true, "📎 Файл"},
        // The record's own reading rules: the array form is a record, a repeated key is not.
        {"message.olm.v1", "attachment",
         R"([1,"00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000002",)"
         R"("00000000-0000-4000-8000-000000000003","a.txt","text/plain",1,2,"h","k","n"])",
         true, "📎 a.txt"},
        {"message.olm.v1", "attachment",
         attachment("image/png").replace(0, 1, R"({"file_name":"other.png",)"), true, "📎 Файл"},
        {"message.olm.v1", "call_offer", "{}", true,
         "☎ Входящий защищённый звонок · нажмите, чтобы ответить"},
        {"message.olm.v1", "call_answer", "{}", true, "Звонок принят"},
        {"message.olm.v1", "call_reject", "{}", true, "Звонок отклонён"},
        {"message.olm.v1", "call_hangup", "{}", true, "Звонок завершён"},
        {"message.olm.v1", "Call_Hangup", "x", true, "x"},  // kinds compare exactly
        {"message.olm.v1", "text", text200, true, text200.substr(0, 160)},
        {"message.olm.v1", "text", cyrillic, true, cyrillic160},
        {"message.olm.v1", "text", "bad \xc3\x28", true, "Неподдерживаемое событие"},
        {"message.olm.v1", std::string(kUndecryptableContentKind), "olm error", true,
         "Получено сообщение с ошибкой E2EE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_preview_text(c.event_kind, c.content_kind, as_bytes(c.body), c.decrypted),
                  c.preview)
            << c.content_kind << " " << c.body;
    }
}

// Runs random histories through the store and compares every summary with a
// recomputation from the stored rows.
class RandomHistoryTest : public SyncTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RandomHistoryTest, SummariesMatchARecomputation) {
    std::mt19937 rng(GetParam());
    const std::vector<Uuid> conversations = {id(1, 0x11), id(2, 0x11), id(3, 0x11)};
    const std::vector<Uuid> senders = {kOwn, kPeer, kPeer2};
    const std::vector<std::string> kinds = {"text",        "edit",  "call_answer", "call_reject",
                                            "call_hangup", "voice", "call_offer",  "attachment"};
    // The creation time follows from the sequence, so the expected latest time is known.
    auto seconds_of = [](std::uint64_t seq) {
        return static_cast<std::int64_t>(1700000000 + seq * 7);
    };
    auto nanos_of = [](std::uint64_t seq) {
        return static_cast<std::uint32_t>(seq * 7919 % 1000000000);
    };
    std::vector<std::pair<Uuid, Uuid>> known;  // (conversation, event id)
    auto pick = [&](auto& v) -> const auto& { return v[rng() % v.size()]; };

    for (int step = 0; step < 120; ++step) {
        const unsigned what = rng() % 10;
        if (what < 5) {
            std::vector<SyncEvent> events;
            for (int k = rng() % 4; k >= 0; --k) {
                std::uint64_t seq = 1 + rng() % 80;
                Uuid event_id = id(static_cast<std::uint32_t>(rng() % 90), 0xe0);
                SyncEvent e = make_event(seq, pick(conversations), pick(senders), event_id,
                                         "message.olm.v1", seconds_of(seq), nanos_of(seq));
                events.push_back(e);
            }
            page(events);
            for (const auto& e : events) known.emplace_back(e.conversation_id, e.client_event_id);
        } else if (what < 8) {
            std::vector<DecryptedMessage> batch;
            for (int k = rng() % 3; k >= 0; --k) {
                batch.push_back({id(static_cast<std::uint32_t>(rng() % 90), 0xe0), pick(kinds),
                                 bytes_of("p" + std::to_string(rng() % 5))});
            }
            ASSERT_TRUE(commit(batch, "s" + std::to_string(step)).ok());
        } else if (!known.empty()) {
            const auto& [conv, event] = pick(known);
            ASSERT_TRUE(mark_conversation_read(store_, conv, event, step).ok());
        }

        // From scratch: the unread definition and the latest event per conversation.
        RawDb db = raw();
        std::map<std::string, std::string> read_pos;
        for (const auto& r :
             db.rows("SELECT conversation_id, last_read_sequence FROM conversation_read_state")) {
            read_pos[r[0]] = r[1];
        }
        std::map<std::string, std::pair<std::string, std::string>> decrypted;  // id -> kind, body
        for (const auto& r :
             db.rows("SELECT client_event_id, content_kind, plaintext FROM decrypted_messages")) {
            decrypted[r[0]] = {r[1], r[2]};
        }
        struct Expect {
            std::int64_t unread = 0, count = 0, latest = 0;
            std::string latest_id, body, kind = "text", flag = "0";
        };
        std::map<std::string, Expect> expect;
        for (const auto& r :
             db.rows("SELECT conversation_id, server_sequence, sender_device_id, "
                     "client_event_id, ciphertext FROM cached_events ORDER BY server_sequence")) {
            Expect& x = expect[r[0]];
            const std::int64_t seq = std::stoll(r[1]);
            auto d = decrypted.find(r[3]);
            const std::string kind = d == decrypted.end() ? "text" : d->second.first;
            const std::int64_t position = read_pos.count(r[0]) ? std::stoll(read_pos[r[0]]) : 0;
            if (r[2] != kOwn.to_string() && seq > position && content_kind_counts_as_unread(kind)) {
                ++x.unread;
            }
            ++x.count;
            x.latest = seq;
            x.latest_id = r[3];
            x.body = d == decrypted.end() ? r[4] : d->second.second;
            x.kind = kind;
            x.flag = d == decrypted.end() ? "0" : "1";
        }
        auto rows = db.rows(
            "SELECT conversation_id, unread_count, cached_event_count, latest_sequence, "
            "latest_client_event_id, latest_body, latest_content_kind, latest_decrypted, "
            "latest_created_at_ms FROM conversation_summary_projection");
        ASSERT_EQ(rows.size(), expect.size()) << "step " << step;
        for (const auto& r : rows) {
            const Expect& x = expect[r[0]];
            ASSERT_EQ(r[1], std::to_string(x.unread)) << "unread, step " << step;
            ASSERT_EQ(r[2], std::to_string(x.count)) << "count, step " << step;
            ASSERT_EQ(r[3], std::to_string(x.latest)) << "latest, step " << step;
            ASSERT_EQ(r[4], x.latest_id) << "step " << step;
            ASSERT_EQ(r[5], x.body) << "step " << step;
            ASSERT_EQ(r[6], x.kind) << "step " << step;
            ASSERT_EQ(r[7], x.flag) << "step " << step;
            ASSERT_EQ(r[8], std::to_string(
                                event_time_ms(DateTime{seconds_of(x.latest), nanos_of(x.latest)})))
                << "step " << step;
        }
    }
    // The list shows the same counts.
    auto list = load_conversation_list(store_);
    ASSERT_TRUE(list.ok());
    for (const auto& row : *list) {
        EXPECT_EQ(std::to_string(row.unread_count), summary(row.conversation_id, "unread_count"));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomHistoryTest, ::testing::Values(1u, 7u, 42u, 2024u, 99991u));

}  // namespace
}  // namespace quorvel::store::testing
