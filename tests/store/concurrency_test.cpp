// Several threads on their own connections at once, the snapshot guard under contention,
// writers waiting on a held lock, and multi-row writes that fail halfway leaving nothing.

#include <atomic>
#include <functional>
#include <thread>

#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "quorvel/store/trust.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

// Stresses the store from several threads and then breaks its writes on purpose, judging the
// outcome by the database contents. The contention tests use optimistic commits: a thread reads
// the crypto snapshot, commits against the bytes it read, and starts over when the answer is
// stale. Worker threads only count failures, and the main thread asserts once they are joined. The
// failure tests dump all tables before and after a refused write and require both dumps to be
// equal. Events sent by kPeer can count as unread, those sent by kOwn do not.
const Uuid kOwn = id(1, 0xd0);
const Uuid kPeer = id(2, 0xd0);

// Every row of every table, for before/after comparisons.
std::vector<std::vector<std::string>> dump(RawDb& db) {
    std::vector<std::vector<std::string>> all;
    for (const auto& t :
         db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        // The heading row ties the rows below it to their table and makes an empty table show up
        // in the dump too.
        all.push_back({"table " + t[0]});
        // Sorting by the first two columns keeps two dumps comparable. It also means each table
        // needs at least two columns, as SQLite rejects an ORDER BY position that is out of range.
        for (auto& r : db.rows("SELECT * FROM " + t[0] + " ORDER BY 1, 2")) all.push_back(r);
    }
    return all;
}

TEST_F(StoreTest, ThreadsWriteAndReadAtOnceWithoutLosingAnything) {
    ASSERT_TRUE(save_local_account(store_, {id(1, 0xb0), kOwn, "me"}).ok());
    constexpr int kWriters = 4;
    constexpr int kPagesPerWriter = 15;
    constexpr int kEventsPerPage = 5;
    const std::vector<Uuid> conversations = {id(1, 0x11), id(2, 0x11), id(3, 0x11)};
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is captured by value because the loop goes on changing w. The rest is
        // captured by reference, which holds only because the threads are joined before these
        // locals go away.
        threads.emplace_back([&, w] {
            for (int p = 0; p < kPagesPerWriter; ++p) {
                std::vector<SyncEvent> events;
                std::vector<DecryptedMessage> batch;
                for (int e = 0; e < kEventsPerPage; ++e) {
                    // Gives each event its own number from 1 to 300 across all writers. Writer 1,
                    // page 2, event 3 gets (1 * 15 + 2) * 5 + 3 + 1 = 89. The number serves as
                    // server sequence and as the seed of the event id.
                    const std::uint32_t n = static_cast<std::uint32_t>(
                        (w * kPagesPerWriter + p) * kEventsPerPage + e + 1);
                    // Event 89 goes to conversations[2], since 89 % 3 = 2, and comes from the
                    // peer, since 89 % 4 = 1. Every fourth event is this device's own and must
                    // stay out of the unread counts.
                    events.push_back(
                        make_event(n, conversations[n % 3], n % 4 ? kPeer : kOwn, id(n, 0xe0)));
                    // Events 0, 2 and 4 of a page are decrypted and the other two stay
                    // undecrypted. Numbers divisible by 3 become hang-ups, a kind that is not
                    // counted as unread.
                    if (e % 2 == 0)
                        batch.push_back(
                            {id(n, 0xe0), n % 3 ? "text" : "call_hangup", bytes_of("m")});
                }
                if (!store_sync_page(store_, events, "cursor-" + std::to_string(w)).ok())
                    ++failures;
                // Decrypt through the snapshot guard, retrying when another writer won.
                while (true) {
                    // Read afresh on every attempt: retrying with the old bytes would be stale for
                    // ever. Before the first commit there is no snapshot, and that empty optional
                    // is passed on as the expected state.
                    auto current = load_crypto_snapshot(store_);
                    if (!current.ok()) {
                        ++failures;
                        break;
                    }
                    // The new snapshot text, such as "w1p2", is used by one page only. A snapshot
                    // read earlier therefore cannot match again after another writer has replaced
                    // it.
                    auto committed = commit_decryption_batch(
                        store_, batch, bytes_of("w" + std::to_string(w) + "p" + std::to_string(p)),
                        *current);
                    if (!committed.ok()) {
                        ++failures;
                        break;
                    }
                    if (*committed == SnapshotCommit::committed) break;
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            while (writing) {
                auto list = load_conversation_list(store_);
                auto rows = load_message_page(store_, conversations[r], kOwn, 50);
                if (!list.ok() || !rows.ok()) {
                    ++failures;
                    continue;
                }
                if (!list->empty()) {
                    // The list may already be filled while this conversation's page is still
                    // empty. The anchor is then event 1, which belongs to conversations[1], and
                    // marking with it must still succeed.
                    auto anchor = rows->empty() ? id(1, 0xe0) : rows->back().client_event_id;
                    if (!mark_conversation_read(store_, conversations[r], anchor, 1).ok())
                        ++failures;
                }
            }
        });
    }
    // The writers are joined first so that the readers run against them to the end. Clearing the
    // flag before joining the readers is what lets their loops finish.
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    writing = false;
    for (auto& t : threads) {
        // The writers at the front of the vector are joined already, and joining a thread twice
        // throws.
        if (t.joinable()) t.join();
    }
    EXPECT_EQ(failures.load(), 0);

    RawDb db = raw();
    const int total = kWriters * kPagesPerWriter * kEventsPerPage;
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM cached_events"), std::to_string(total));
    // Three of five events per page are decrypted, (5 + 1) / 2 = 3, so 4 * 15 * 3 = 180 rows. A
    // retried batch must not add or lose any.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM decrypted_messages"),
              std::to_string(kWriters * kPagesPerWriter * ((kEventsPerPage + 1) / 2)));
    EXPECT_EQ(db.value("SELECT SUM(cached_event_count) FROM conversation_summary_projection"),
              std::to_string(total));
    // Every summary agrees with a count over the events and the final read positions.
    EXPECT_EQ(db.value(R"sql(
SELECT COUNT(*) FROM conversation_summary_projection s
 WHERE s.unread_count <> (
   SELECT COUNT(*) FROM cached_events e
     LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
    WHERE e.conversation_id = s.conversation_id
      AND e.sender_device_id <> (SELECT device_id FROM local_account)
      AND e.server_sequence > COALESCE((SELECT last_read_sequence FROM conversation_read_state r
                                         WHERE r.conversation_id = s.conversation_id), 0)
      AND COALESCE(d.content_kind, 'text') NOT IN ('edit','call_answer','call_reject','call_hangup'))
    OR s.latest_sequence <> (SELECT MAX(server_sequence) FROM cached_events e
                              WHERE e.conversation_id = s.conversation_id)
)sql"),
              "0");
}

TEST_F(StoreTest, SnapshotGuardLosesNoUpdateUnderContention) {
    ASSERT_TRUE(save_crypto_snapshot(store_, bytes_of("0")).ok());
    constexpr int kThreads = 6;
    constexpr int kIncrements = 25;
    std::atomic<int> failures{0};
    std::atomic<int> stale{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                while (true) {
                    auto read = load_crypto_snapshot(store_);
                    if (!read.ok() || !read->has_value()) {
                        ++failures;
                        return;
                    }
                    const int value = std::stoi(std::string((*read)->begin(), (*read)->end()));
                    // Compare and swap: the new value goes in only if the stored bytes are still
                    // the ones read. If two threads both read 7, one stores 8; the other is told
                    // stale, reads 8 and stores 9.
                    auto swapped =
                        swap_crypto_snapshot(store_, *read, bytes_of(std::to_string(value + 1)));
                    if (!swapped.ok()) {
                        ++failures;
                        return;
                    }
                    if (*swapped == SnapshotCommit::committed) break;
                    ++stale;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread adds 25 successful steps, so a single lost update would leave less than 6 * 25 =
    // 150.
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of(std::to_string(kThreads * kIncrements)));
    // A commit from bytes read before all that is refused.
    EXPECT_EQ(*swap_crypto_snapshot(store_, bytes_of("0"), bytes_of("1")), SnapshotCommit::stale);
}

TEST_F(StoreTest, WritersWaitForAHeldLockAndGiveUpAfterTheTimeOut) {
    const Uuid conv = id(1, 0x11);
    auto before = [&] {
        RawDb db = raw();
        return dump(db);
    }();
    {
        // Held for a moment: the write waits and then goes through.
        RawDb holder(store_.path);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, whereas a plain BEGIN would take none
        // until the first write and leave nothing to wait for.
        holder.exec("BEGIN IMMEDIATE");
        // The lock has to be released from another thread, because this one is blocked inside the
        // store call. The holder connection is left alone here until the join.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder.exec("COMMIT");
        });
        auto stored = store_sync_page(store_, {make_event(1, conv, kPeer, id(1, 0xe0))}, "c1");
        release.join();
        EXPECT_TRUE(stored.ok()) << stored.error().full();
    }
    // Taken after the first write went through, so the final comparison concerns only the refused
    // second page.
    before = [&] {
        RawDb db = raw();
        return dump(db);
    }();
    {
        // Held past the busy time-out: the write fails whole.
        RawDb holder(store_.path);
        holder.exec("BEGIN IMMEDIATE");
        // This thread holds the lock itself, so no one can release it during the call and the wait
        // has to run out.
        auto stored = store_sync_page(store_, {make_event(2, conv, kPeer, id(2, 0xe0))}, "c2");
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(stored.error().message(), "database is locked");
        holder.exec("ROLLBACK");
    }
    RawDb db = raw();
    EXPECT_EQ(dump(db), before);
}

// A trigger makes one statement of a multi-row write fail late; the database must look as
// if the write had never started.
TEST_F(StoreTest, WriteFailingHalfwayLeavesNoPartialState) {
    const Uuid conv = id(1, 0x11);
    ASSERT_TRUE(save_local_account(store_, {id(1, 0xb0), kOwn, "me"}).ok());
    ASSERT_TRUE(save_conversation(store_,
                                  conversation(conv, ConversationKind::group, {kOwn, kPeer}, 1),
                                  "G", std::nullopt)
                    .ok());
    ASSERT_TRUE(store_sync_page(store_,
                                {make_event(1, conv, kPeer, id(1, 0xe0)),
                                 make_event(2, conv, kPeer, id(2, 0xe0))},
                                "c0")
                    .ok());
    ASSERT_TRUE(commit_decryption_batch(store_, {{id(1, 0xe0), "text", bytes_of("x")}},
                                        bytes_of("s0"), std::nullopt)
                    .ok());
    // A roster of this device alone; the store keeps it and the transitions as given.
    const trust::TrustCheckpoint pin{id(1, 0xac), 1, trust::Hash32{}, 0};
    trust::VerifiedRoster roster;
    roster.checkpoint = pin;
    roster.devices[kOwn] = {kOwn, trust::Key32{}, trust::Key32{}, 1, DeviceState::active};
    trust::TransitionElement t1;
    t1.transition.sequence = 1;
    const AccountDevice own{kOwn, "me", "linux", DeviceState::active, 1, std::nullopt, true};

    struct Case {
        const char* what;
        std::string trigger;  // AFTER/BEFORE ... BEGIN SELECT RAISE(ABORT, 'late failure'); END
        std::function<Status()> write;
    };
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves an open transaction
    // with its earlier changes. Those vanish only if the store rolls back, which is what the cases
    // check.
    auto abort_on = [](const std::string& event) {
        return "CREATE TRIGGER late_failure " + event +
               " BEGIN SELECT RAISE(ABORT, 'late failure'); END";
    };
    // The cases run in order on one database. Each must leave it unchanged, so all of them start
    // from the set-up above.
    const std::vector<Case> cases = {
        {"sync page: cursor write",
         abort_on("BEFORE INSERT ON client_metadata WHEN NEW.key = 'v2_sync_cursor'"),
         [&] {
             // Event 3 opens a conversation that has no rows yet, so its event and its summary
             // must be gone as well when the cursor fails.
             return store_sync_page(store_, {make_event(3, id(2, 0x11), kPeer, id(3, 0xe0))}, "c1");
         }},
        {"sync page: cursor update",
         abort_on("BEFORE UPDATE ON client_metadata WHEN NEW.key = 'v2_sync_cursor'"),
         [&] {
             // The cursor "c0" is stored already, and both this trigger and the insert trigger
             // above must fire. That fits an SQLite upsert, which runs BEFORE INSERT triggers even
             // when the conflict turns it into an update.
             return store_sync_page(store_, {make_event(3, id(2, 0x11), kPeer, id(3, 0xe0))}, "c1");
         }},
        {"sync page: second event",
         abort_on("BEFORE INSERT ON cached_events WHEN NEW.server_sequence = 4"),
         [&] {
             // Event 3 does not match the trigger; only event 4 does. The page must still be
             // refused as a whole.
             return store_sync_page(
                 store_,
                 {make_event(3, conv, kPeer, id(3, 0xe0)), make_event(4, conv, kPeer, id(4, 0xe0))},
                 "c1");
         }},
        {"decryption batch: snapshot", abort_on("BEFORE UPDATE ON crypto_state"),
         [&]() -> Status {
             // The expected bytes "s0" are the ones stored in the set-up, so the guard passes and
             // the snapshot update is really attempted.
             auto r = commit_decryption_batch(store_, {{id(2, 0xe0), "call_hangup", bytes_of("y")}},
                                              bytes_of("s1"), bytes_of("s0"));
             // Only the error is passed on. A stale answer would come out as success here and fail
             // the check in the loop below.
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
        {"decryption batch: second message",
         abort_on("BEFORE INSERT ON decrypted_messages WHEN NEW.client_event_id = '" +
                  id(2, 0xe0).to_string() + "'"),
         [&]() -> Status {
             auto r = commit_decryption_batch(
                 store_,
                 {{id(1, 0xe0), "edit", bytes_of("z")}, {id(2, 0xe0), "text", bytes_of("y")}},
                 bytes_of("s1"), bytes_of("s0"));
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
        {"mark read: unread update", abort_on("BEFORE UPDATE ON conversation_summary_projection"),
         [&]() -> Status {
             // Both stored events come from the peer and are unread, so reading up to event 2
             // changes the unread count. The read position must not survive without that update.
             auto r = mark_conversation_read(store_, conv, id(2, 0xe0), 5);
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
        {"save conversation: members", abort_on("BEFORE INSERT ON local_conversation_members"),
         [&] {
             return save_conversation(store_,
                                      conversation(conv, ConversationKind::group, {kPeer}, 1),
                                      "Renamed", std::nullopt);
         }},
        {"notification feed: order", abort_on("BEFORE INSERT ON client_metadata"),
         [&]() -> Status {
             // Loading the feed also writes to client_metadata, so even this read can fail halfway
             // and has to be undone.
             auto r = load_notification_feed(store_, kOwn, 10);
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
        {"trust replacement: devices", abort_on("BEFORE INSERT ON local_account_devices"),
         [&] { return replace_trusted_state(store_, roster, {t1}, {own}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = [&] {
            RawDb db = raw();
            return dump(db);
        }();
        raw().exec(c.trigger);
        Status result = c.write();
        // Dropped before the assertions, which may leave the test early, and because the next case
        // creates a trigger of the same name.
        raw().exec("DROP TRIGGER late_failure");
        ASSERT_FALSE(result.ok());
        // The exact text shows that the write got as far as the trigger and was not refused
        // earlier for another reason.
        EXPECT_EQ(result.error().message(), "late failure");
        RawDb db = raw();
        EXPECT_EQ(dump(db), before);
    }

    // The guarded trust writes, from a pinned state.
    ASSERT_TRUE(replace_trusted_state(store_, roster, {t1}, {own}).ok());
    trust::VerifiedRoster next_roster = roster;
    next_roster.checkpoint.sequence = 2;
    trust::TransitionElement t2;
    t2.transition.sequence = 2;
    const std::vector<Case> guarded = {
        {"extension: devices", abort_on("BEFORE INSERT ON local_account_devices"),
         [&] { return extend_trusted_state(store_, pin, next_roster, {t2}, {own}); }},
        {"roster commit: checkpoint", abort_on("BEFORE UPDATE ON local_trust_checkpoint"),
         [&] { return commit_roster_snapshot(store_, roster); }},
    };
    for (const auto& c : guarded) {
        SCOPED_TRACE(c.what);
        auto before = [&] {
            RawDb db = raw();
            return dump(db);
        }();
        raw().exec(c.trigger);
        Status result = c.write();
        raw().exec("DROP TRIGGER late_failure");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "late failure");
        RawDb db = raw();
        EXPECT_EQ(dump(db), before);
    }
}

}  // namespace
}  // namespace quorvel::store::testing
