// The conversation list, the message window with edit folding and outbox rows, counts,
// read marking, conversation creation and renaming, members and transcripts.

#include <limits>

#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

const Uuid kOwn = id(1, 0xd0);
const Uuid kPeer = id(2, 0xd0);
const Uuid kOther = id(3, 0xd0);

std::string edit_body(const Uuid& target, const std::string& text) {
    return R"({"target":")" + target.to_string() + R"(","text":")" + text + R"("})";
}

class ConversationsTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(save_local_account(store_, {id(1, 0xb0), kOwn, "me"}).ok());
    }

    void page(const std::vector<SyncEvent>& events) {
        auto stored = store_sync_page(store_, events, "cursor");
        ASSERT_TRUE(stored.ok()) << stored.error().full();
    }

    void decrypted(const Uuid& event, const std::string& kind, const std::string& plaintext) {
        RawDb db = raw();
        db.exec("INSERT INTO decrypted_messages VALUES ('" + event.to_string() + "', '" + kind +
                "', CAST('" + plaintext + "' AS BLOB))");
    }

    void outbox(const Uuid& event, const Uuid& conv, const std::string& state,
                std::int64_t created_ms, const std::string& payload = "payload") {
        RawDb db = raw();
        db.exec(
            "INSERT INTO outbox (client_event_id, conversation_id, event_kind, ciphertext, state, "
            "next_attempt_at_ms, created_at_ms) VALUES ('" +
            event.to_string() + "', '" + conv.to_string() + "', 'm.olm.v2.outbox', CAST('" +
            payload + "' AS BLOB), '" + state + "', 0, " + std::to_string(created_ms) + ")");
    }

    // Commits a decryption batch over whatever snapshot is stored.
    void commit(const std::vector<DecryptedMessage>& messages) {
        auto current = load_crypto_snapshot(store_);
        ASSERT_TRUE(current.ok());
        auto committed = commit_decryption_batch(store_, messages, bytes_of("snap"), *current);
        ASSERT_TRUE(committed.ok()) << committed.error().full();
        ASSERT_EQ(*committed, SnapshotCommit::committed);
    }

    std::vector<MessageRow> window(const Uuid& conv, std::uint64_t limit = 50) {
        auto rows = load_message_page(store_, conv, kOwn, limit);
        EXPECT_TRUE(rows.ok()) << rows.error().full();
        return rows.ok() ? *rows : std::vector<MessageRow>{};
    }
};

TEST_F(ConversationsTest, ListOrdersByLatestSequenceThenActivityWithPreviews) {
    const Uuid fresh = id(1, 0x11), busy = id(2, 0x11), quiet = id(3, 0x11), queued = id(4, 0x11);
    ASSERT_TRUE(save_conversation(
                    store_, conversation(fresh, ConversationKind::group, {kOwn}, 1700000000999),
                    "Fresh", std::nullopt)
                    .ok());
    page({make_event(10, busy, kPeer, id(10, 0xe0)), make_event(11, busy, kPeer, id(11, 0xe0)),
          make_event(5, quiet, kPeer, id(5, 0xe0)), make_event(20, queued, kPeer, id(20, 0xe0))});
    decrypted(id(5, 0xe0), "text", "old news");
    commit({{id(11, 0xe0), "text", bytes_of("hi there")}});
    // A queued voice note wins over the newer stored event; a sent item never shows.
    outbox(id(30, 0xe0), queued, "pending", 100, "raw");
    decrypted(id(30, 0xe0), "voice", "not a record");
    outbox(id(31, 0xe0), queued, "sent", 200, "sent one");

    auto rows = load_conversations(store_, 10);
    ASSERT_TRUE(rows.ok()) << rows.error().full();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].conversation_id, queued);
    EXPECT_EQ((*rows)[0].preview, "▶ Голосовое сообщение · 00:00");
    EXPECT_EQ((*rows)[0].latest_sequence, 20);
    EXPECT_EQ((*rows)[1].conversation_id, busy);
    EXPECT_EQ((*rows)[1].preview, "hi there");
    EXPECT_EQ((*rows)[1].unread_count, 2u);
    EXPECT_EQ((*rows)[1].last_activity_ms, 1714558830250);
    EXPECT_EQ((*rows)[1].title, "Чат " + busy.to_string().substr(0, 8));
    // "old news" was stored behind the summary's back: the summary keeps the ciphertext,
    // which is not decrypted and so shows the lock.
    EXPECT_EQ((*rows)[2].conversation_id, quiet);
    EXPECT_EQ((*rows)[2].preview, "🔒 Ожидает расшифровки");
    EXPECT_EQ((*rows)[3].conversation_id, fresh);
    EXPECT_EQ((*rows)[3].preview, "Новый диалог");
    EXPECT_EQ((*rows)[3].last_activity_ms, 1700000000999);
    EXPECT_EQ((*rows)[3].latest_sequence, 0);
    EXPECT_EQ((*rows)[3].unread_count, 0u);
}

TEST_F(ConversationsTest, ListLimitIsClamped) {
    {
        RawDb db = raw();
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
            "INSERT INTO local_conversations (conversation_id, kind, title, created_at_ms) "
            "SELECT printf('00000000-0000-4000-8000-%012d', i), 'direct', 't' || i, i FROM n");
    }
    struct Case {
        std::uint32_t limit;
        std::size_t rows;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {7, 7}, {200, 200}, {1000, 200}}) {
        auto rows = load_conversations(store_, c.limit);
        ASSERT_TRUE(rows.ok());
        EXPECT_EQ(rows->size(), c.rows) << c.limit;
    }
    auto list = load_conversation_list(store_);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 200u);
    // Without events the newest creation time comes first.
    EXPECT_EQ(list->front().title, "t205");
}

TEST_F(ConversationsTest, ListClampsCountsAndRefusesBrokenIds) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0))});
    raw().exec("UPDATE conversation_summary_projection SET unread_count = 5000000000");
    EXPECT_EQ(load_conversations(store_, 5)->front().unread_count, 4294967295u);

    raw().exec(
        "INSERT INTO local_conversations (conversation_id, kind, title, created_at_ms) "
        "VALUES ('garbage', 'direct', 'x', 1)");
    auto rows = load_conversations(store_, 5);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), "invalid local conversation id");
}

TEST_F(ConversationsTest, WindowHoldsNewestEventsThenOutboxOldestFirst) {
    const Uuid conv = id(1, 0x11);
    std::vector<SyncEvent> events;
    for (std::uint32_t i = 1; i <= 8; ++i) {
        events.push_back(make_event(i * 10, conv, i % 2 ? kPeer : kOwn, id(i, 0xe0),
                                    "message.olm.v1", 1714558830 + i, 999000000));
    }
    page(events);
    decrypted(id(8, 0xe0), "text", "newest");
    // Queued in this order; the second one's clock read earlier.
    outbox(id(51, 0xe0), conv, "pending", 9000, "q1");
    outbox(id(50, 0xe0), conv, "in_flight", 5000, "q2");
    decrypted(id(51, 0xe0), "text", "q1 text");
    outbox(id(52, 0xe0), conv, "sent", 1000, "gone");
    outbox(id(53, 0xe0), id(2, 0x11), "pending", 1000, "elsewhere");

    auto rows = window(conv, 3);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].server_sequence, 60);
    EXPECT_EQ(rows[1].server_sequence, 70);
    EXPECT_EQ(rows[2].server_sequence, 80);
    EXPECT_EQ(rows[2].text, "newest");
    EXPECT_EQ(rows[2].content_kind, "text");
    EXPECT_TRUE(rows[2].is_own);
    EXPECT_FALSE(rows[2].is_pending);
    EXPECT_EQ(rows[2].created_at_ms, (1714558830 + 8) * 1000LL);  // whole seconds
    EXPECT_TRUE(rows[0].is_own);
    EXPECT_FALSE(rows[1].is_own);
    EXPECT_EQ(rows[1].text, "🔒 Ожидает расшифровки");
    EXPECT_EQ(rows[1].body, bytes_of("cipher-70"));
    // Outbox rows in queue order whatever their creation times, this device's, pending, no
    // sequence.
    EXPECT_EQ(rows[3].client_event_id, id(51, 0xe0));
    EXPECT_EQ(rows[4].client_event_id, id(50, 0xe0));
    EXPECT_EQ(rows[3].text, "q1 text");
    EXPECT_EQ(rows[4].text, "🔒 Ожидает расшифровки");  // no own content stored
    EXPECT_EQ(rows[4].body, bytes_of("q2"));
    EXPECT_EQ(rows[3].created_at_ms, 9000);
    EXPECT_EQ(rows[4].created_at_ms, 5000);
    EXPECT_FALSE(rows[3].server_sequence.has_value());
    EXPECT_TRUE(rows[3].is_own && rows[3].is_pending && !rows[3].is_edited && !rows[3].is_failed);
    EXPECT_EQ(rows[3].sender_device_id, kOwn);

    EXPECT_EQ(window(conv, std::numeric_limits<std::uint64_t>::max()).size(), 10u);
    EXPECT_EQ(window(conv, 0).size(), 2u);  // no stored events, only the outbox
    EXPECT_TRUE(window(id(9, 0x11)).empty());
}

// A text message's row carries its whole body, stored or still queued: the bubble, its
// Markdown, copying, search and the edit popup are built on it. The conversation list keeps
// the 160-character cut, and rows of other kinds keep their previews.
TEST_F(ConversationsTest, TextRowsCarryTheWholeBodyWhileTheListPreviewIsCut) {
    const Uuid conv = id(1, 0x11);
    std::string stored_text;  // 300 characters of two bytes each but the blanks
    for (int i = 0; i < 30; ++i) stored_text += "абвгдежзи ";
    const std::string queued_text = std::string(4094, 'q') + "ок";  // 4096 bytes, 4095 scalars
    const std::string other_kind(500, 'n');
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kPeer, id(2, 0xe0)),
          make_event(3, conv, kPeer, id(3, 0xe0))});
    commit({{id(1, 0xe0), "text", bytes_of(stored_text)},
            {id(2, 0xe0), "note", bytes_of(other_kind)},
            {id(3, 0xe0), "text", Bytes{0xd0, 0x20, 0xff}}});
    outbox(id(4, 0xe0), conv, "pending", 10);
    decrypted(id(4, 0xe0), "text", queued_text);

    auto rows = window(conv);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].text, stored_text);
    EXPECT_EQ(rows[1].text, std::string(160, 'n'));
    EXPECT_EQ(rows[2].text, "Неподдерживаемое событие");
    EXPECT_EQ(rows[3].text, queued_text);
    EXPECT_TRUE(rows[3].is_pending);

    auto list = load_conversations(store_, 5);
    ASSERT_TRUE(list.ok()) << list.error().full();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().preview, std::string(160, 'q'));
    // Once sent, the list shows the newest stored event, cut the same way.
    raw().exec("UPDATE outbox SET state = 'sent'");
    page({make_event(5, conv, kPeer, id(5, 0xe0))});
    commit({{id(5, 0xe0), "text", bytes_of(stored_text)}});
    std::string first_160;
    for (int i = 0; i < 16; ++i) first_160 += "абвгдежзи ";
    EXPECT_EQ(load_conversations(store_, 5)->front().preview, first_160);
}

TEST_F(ConversationsTest, EditsFoldIntoTheirTargets) {
    const Uuid conv = id(1, 0x11);
    const Uuid own_msg = id(1, 0xe0), peer_msg = id(2, 0xe0);
    std::vector<SyncEvent> events = {
        make_event(1, conv, kOwn, own_msg),
        make_event(2, conv, kPeer, peer_msg),
    };
    struct Case {
        const char* what;
        Uuid sender;
        std::string body;
        bool applies_to_own;
        bool applies_to_peer;
        std::string expected_text;
    };
    const std::string long_text(4097, 'x');
    const std::vector<Case> cases = {
        {"own edit of own message", kOwn, edit_body(own_msg, "  fixed  "), true, false, "fixed"},
        {"peer edit of peer message", kPeer, edit_body(peer_msg, "peer fix"), false, true,
         "peer fix"},
        {"edit of another device's message", kPeer, edit_body(own_msg, "hijack"), false, false, ""},
        {"blank text", kOwn, edit_body(own_msg, "   "), false, false, ""},
        {"4097 bytes", kOwn, edit_body(own_msg, long_text), false, false, ""},
        {"exactly 4096 bytes after trimming", kOwn,
         edit_body(own_msg, " " + std::string(4096, 'y') + " "), true, false,
         std::string(4096, 'y')},
        {"target not a UUID", kOwn, R"({"target":"nope","text":"x"})", false, false, ""},
        {"text not a string", kOwn, R"({"target":")" + own_msg.to_string() + R"(","text":5})",
         false, false, ""},
        {"not JSON", kOwn, "target=...", false, false, ""},
        {"array", kOwn, "[1,2]", false, false, ""},
    };
    std::uint32_t n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Uuid fresh_conv = id(n, 0x12);
        std::vector<SyncEvent> these = events;
        for (auto& e : these) {
            e.conversation_id = fresh_conv;
            e.event_order += n * 100;
            e.client_event_id.bytes[0] = static_cast<std::uint8_t>(n);
        }
        Uuid own_target = these[0].client_event_id, peer_target = these[1].client_event_id;
        std::string body = c.body;
        for (auto [from, to] : {std::pair{own_msg, own_target}, std::pair{peer_msg, peer_target}}) {
            auto pos = body.find(from.to_string());
            if (pos != std::string::npos) body.replace(pos, 36, to.to_string());
        }
        const Uuid edit_id = id(n, 0xee);
        these.push_back(make_event(n * 100 + 3, fresh_conv, c.sender, edit_id));
        page(these);
        commit({{these[0].client_event_id, "text", bytes_of("orig own")},
                {these[1].client_event_id, "text", bytes_of("orig peer")},
                {edit_id, "edit", bytes_of(body)}});
        auto rows = window(fresh_conv);
        ASSERT_EQ(rows.size(), 2u);  // the edit never forms a row
        EXPECT_EQ(rows[0].text, c.applies_to_own ? c.expected_text : "orig own");
        EXPECT_EQ(rows[0].is_edited, c.applies_to_own);
        EXPECT_EQ(rows[1].text, c.applies_to_peer ? c.expected_text : "orig peer");
        EXPECT_EQ(rows[1].is_edited, c.applies_to_peer);
        EXPECT_FALSE(rows[0].is_pending || rows[1].is_pending);
        ++n;
    }
}

TEST_F(ConversationsTest, PendingEditMarksItsTargetAndEarlierEditsAreDropped) {
    const Uuid conv = id(1, 0x11);
    const Uuid target = id(1, 0xe0);
    page({make_event(1, conv, kOwn, target)});
    decrypted(target, "text", "draft");
    // An edit stored before its target in the combined list has nothing to apply to.
    page({make_event(0, conv, kOwn, id(9, 0xe0))});
    decrypted(id(9, 0xe0), "edit", edit_body(target, "too early"));
    outbox(id(2, 0xe0), conv, "pending", 10);
    decrypted(id(2, 0xe0), "edit", edit_body(target, "final"));
    outbox(id(3, 0xe0), conv, "pending", 20);
    decrypted(id(3, 0xe0), "edit", edit_body(target, "really final"));

    auto rows = window(conv);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "really final");  // later edits win
    EXPECT_TRUE(rows[0].is_edited);
    EXPECT_TRUE(rows[0].is_pending);
    EXPECT_EQ(rows[0].body, bytes_of("draft"));
}

// Items that will never be delivered (set aside after a refusal, or of an older payload
// kind) show as not delivered, never as pending, and so does a message whose edit was set
// aside. They stand where they were written, before the next own message that went out.
// The conversation list does not stay on them: it shows the newest item still on its way,
// else the stored messages, and a set-aside item only when there is nothing else.
TEST_F(ConversationsTest, ItemsSetAsideShowAsNotDeliveredAndLeaveTheListPreview) {
    const Uuid conv = id(1, 0x11), alone = id(2, 0x11);
    const auto set_aside = [&](const Uuid& event) {
        raw().exec(
            "UPDATE outbox SET next_attempt_at_ms = 9223372036854775807, "
            "last_error = 'server returned HTTP 409' WHERE client_event_id = '" +
            event.to_string() + "'");
    };
    page({make_event(1, conv, kPeer, id(1, 0xe0))});
    commit({{id(1, 0xe0), "text", bytes_of("раньше")}});
    outbox(id(2, 0xe0), conv, "pending", 100);
    decrypted(id(2, 0xe0), "text", "отклонено");
    set_aside(id(2, 0xe0));
    outbox(id(3, 0xe0), conv, "pending", 101);
    decrypted(id(3, 0xe0), "text", "старого вида");
    raw().exec("UPDATE outbox SET event_kind = 'message.olm.v1' WHERE client_event_id = '" +
               id(3, 0xe0).to_string() + "'");
    page({make_event(2, conv, kOwn, id(4, 0xe0))});
    commit({{id(4, 0xe0), "text", bytes_of("доставлено")}});
    outbox(id(5, 0xe0), conv, "pending", 102);
    decrypted(id(5, 0xe0), "edit", edit_body(id(4, 0xe0), "правка не дошла"));
    set_aside(id(5, 0xe0));
    // Written after them and taken by the server.
    outbox(id(10, 0xe0), conv, "sent", 103);
    raw().exec("UPDATE outbox SET server_sequence = 4 WHERE client_event_id = '" +
               id(10, 0xe0).to_string() + "'");
    page({make_event(4, conv, kOwn, id(10, 0xe0))});
    commit({{id(10, 0xe0), "text", bytes_of("ушло после")}});

    auto rows = window(conv);
    ASSERT_EQ(rows.size(), 5u);
    struct Expected {
        Uuid event;
        std::string text;
        bool failed;
    };
    const std::vector<Expected> expected{{id(1, 0xe0), "раньше", false},
                                         {id(4, 0xe0), "правка не дошла", true},
                                         {id(2, 0xe0), "отклонено", true},
                                         {id(3, 0xe0), "старого вида", true},
                                         {id(10, 0xe0), "ушло после", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].client_event_id, expected[i].event);
        EXPECT_EQ(rows[i].text, expected[i].text);
        EXPECT_EQ(rows[i].is_failed, expected[i].failed);
        EXPECT_FALSE(rows[i].is_pending);
    }

    const auto preview_of = [&](const Uuid& conversation) {
        auto list = load_conversations(store_, 10);
        EXPECT_TRUE(list.ok());
        for (const auto& row : *list) {
            if (row.conversation_id == conversation) return row.preview;
        }
        return std::string("(not listed)");
    };
    // The stored messages, newer ones as they come.
    EXPECT_EQ(preview_of(conv), "ушло после");
    page({make_event(5, conv, kPeer, id(6, 0xe0))});
    commit({{id(6, 0xe0), "text", bytes_of("новее")}});
    EXPECT_EQ(preview_of(conv), "новее");
    // An item still on its way shows, even queued before one that was set aside.
    outbox(id(7, 0xe0), conv, "pending", 104);
    decrypted(id(7, 0xe0), "text", "в пути");
    outbox(id(8, 0xe0), conv, "pending", 105);
    decrypted(id(8, 0xe0), "text", "и это отклонено");
    set_aside(id(8, 0xe0));
    EXPECT_EQ(preview_of(conv), "в пути");
    // With nothing else to show, the item set aside is the preview.
    ASSERT_TRUE(save_conversation(store_,
                                  conversation(alone, ConversationKind::direct, {kOwn, kPeer}, 1),
                                  "Один", kPeer)
                    .ok());
    outbox(id(9, 0xe0), alone, "pending", 106);
    decrypted(id(9, 0xe0), "text", "единственное");
    set_aside(id(9, 0xe0));
    EXPECT_EQ(preview_of(alone), "единственное");
}

// The window reports how many rows it read before the edits were folded, which is what the
// conversation's message count (edits included) is compared with.
TEST_F(ConversationsTest, WindowCountsTheRowsReadBeforeEditsFold) {
    const Uuid conv = id(1, 0x11);
    const Uuid target = id(1, 0xe0);
    page({make_event(1, conv, kOwn, target), make_event(2, conv, kOwn, id(2, 0xe0)),
          make_event(3, conv, kPeer, id(3, 0xe0))});
    commit({{target, "text", bytes_of("draft")},
            {id(2, 0xe0), "edit", bytes_of(edit_body(target, "fixed"))},
            {id(3, 0xe0), "text", bytes_of("ok")}});
    outbox(id(4, 0xe0), conv, "pending", 10);
    decrypted(id(4, 0xe0), "edit", edit_body(target, "fixed again"));

    auto all = load_message_window(store_, conv, kOwn, 50);
    ASSERT_TRUE(all.ok()) << all.error().full();
    EXPECT_EQ(all->rows.size(), 2u);
    EXPECT_EQ(all->fetched_rows, 4u);
    EXPECT_EQ(all->rows, window(conv));
    auto total = count_conversation_messages(store_, conv);
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(*total, all->fetched_rows);  // nothing older is left

    // A narrower window reads the newest stored events and every unsent item.
    auto newest = load_message_window(store_, conv, kOwn, 1);
    ASSERT_TRUE(newest.ok());
    EXPECT_EQ(newest->fetched_rows, 2u);
    EXPECT_LT(newest->fetched_rows, *total);
}

TEST_F(ConversationsTest, UnreadableEventTimeKeepsTheWindow) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kPeer, id(2, 0xe0))});
    raw().exec("UPDATE cached_events SET created_at = 'yesterday' WHERE server_sequence = 1");
    auto rows = window(conv);
    ASSERT_EQ(rows.size(), 2u);
    // The conversation was created by its first event.
    EXPECT_EQ(rows[0].created_at_ms, 1714558830250);
    EXPECT_EQ(rows[1].created_at_ms, 1714558830000);
}

TEST_F(ConversationsTest, WindowFailsAsAWholeOnBrokenIds) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0))});
    raw().exec("UPDATE cached_events SET sender_device_id = 'someone'");
    auto rows = load_message_page(store_, conv, kOwn, 50);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), "conversion error at index 1 (sender_device_id)");
}

TEST_F(ConversationsTest, CountsAndAnchors) {
    const Uuid conv = id(1, 0x11);
    EXPECT_EQ(*count_conversation_messages(store_, conv), 0u);
    outbox(id(40, 0xe0), conv, "pending", 1);
    EXPECT_EQ(*count_conversation_messages(store_, conv), 1u);  // no summary: the outbox alone
    std::vector<SyncEvent> events;
    for (std::uint32_t i = 1; i <= 5; ++i)
        events.push_back(make_event(i, conv, kPeer, id(i, 0xe0)));
    page(events);
    outbox(id(41, 0xe0), conv, "sent", 2);
    EXPECT_EQ(*count_conversation_messages(store_, conv), 6u);

    EXPECT_EQ(**count_messages_from_anchor(store_, conv, id(5, 0xe0)), 11u);
    EXPECT_EQ(**count_messages_from_anchor(store_, conv, id(1, 0xe0)), 15u);
    EXPECT_FALSE(count_messages_from_anchor(store_, conv, id(77, 0xe0))->has_value());
    EXPECT_FALSE(count_messages_from_anchor(store_, id(2, 0x11), id(5, 0xe0))->has_value());

    raw().exec(
        "UPDATE conversation_summary_projection SET cached_event_count = 9223372036854775807");
    EXPECT_EQ(*count_conversation_messages(store_, conv), 9223372036854775807u);
}

TEST_F(ConversationsTest, PeerDeviceLookup) {
    const Uuid conv = id(1, 0x11);
    EXPECT_FALSE(load_conversation_peer_device(store_, conv)->has_value());
    ASSERT_TRUE(save_conversation(store_,
                                  conversation(conv, ConversationKind::direct, {kOwn, kPeer}, 1),
                                  "Chat", std::nullopt)
                    .ok());
    EXPECT_FALSE(load_conversation_peer_device(store_, conv)->has_value());
    ASSERT_TRUE(save_conversation(store_,
                                  conversation(conv, ConversationKind::direct, {kOwn, kPeer}, 1),
                                  "Chat", kPeer)
                    .ok());
    EXPECT_EQ(**load_conversation_peer_device(store_, conv), kPeer);
    raw().exec("UPDATE local_conversations SET peer_device_id = 'bob'");
    auto broken = load_conversation_peer_device(store_, conv);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "invalid peer device id");
}

TEST_F(ConversationsTest, MarkReadMovesForwardAndLowersUnread) {
    const Uuid conv = id(1, 0x11);
    page({make_event(1, conv, kPeer, id(1, 0xe0)), make_event(2, conv, kOwn, id(2, 0xe0)),
          make_event(3, conv, kPeer, id(3, 0xe0)), make_event(4, conv, kPeer, id(4, 0xe0)),
          make_event(5, conv, kPeer, id(5, 0xe0)), make_event(6, conv, kPeer, id(6, 0xe0))});
    commit({{id(3, 0xe0), "call_answer", bytes_of("{}")}, {id(4, 0xe0), "edit", bytes_of("{}")}});
    auto unread = [&] { return load_conversations(store_, 1)->front().unread_count; };
    EXPECT_EQ(unread(), 3u);  // 1, 5, 6

    auto moved = mark_conversation_read(store_, conv, id(4, 0xe0), 111);
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(unread(), 2u);  // only event 1 counted below the new position
    const std::string where = " WHERE conversation_id = '" + conv.to_string() + "'";
    EXPECT_EQ(raw().value("SELECT last_read_sequence || '/' || updated_at_ms FROM "
                          "conversation_read_state" +
                          where),
              "4/111");

    EXPECT_FALSE(*mark_conversation_read(store_, conv, id(4, 0xe0), 222));         // same event
    EXPECT_FALSE(*mark_conversation_read(store_, conv, id(2, 0xe0), 222));         // backwards
    EXPECT_FALSE(*mark_conversation_read(store_, conv, id(99, 0xe0), 222));        // unknown
    EXPECT_FALSE(*mark_conversation_read(store_, id(2, 0x11), id(6, 0xe0), 222));  // other chat
    EXPECT_EQ(raw().value("SELECT updated_at_ms FROM conversation_read_state" + where), "111");

    // Never below zero, even when the stored count is already lower than the events read.
    raw().exec("UPDATE conversation_summary_projection SET unread_count = 1");
    EXPECT_TRUE(*mark_conversation_read(store_, conv, id(6, 0xe0), 333));
    EXPECT_EQ(unread(), 0u);
}

TEST_F(ConversationsTest, SaveConversationUpsertsAndReplacesMembers) {
    const Uuid conv = id(1, 0x11);
    ASSERT_TRUE(save_conversation(
                    store_,
                    conversation(conv, ConversationKind::direct, {kPeer, kOwn}, 1714558830250),
                    " Title ", kPeer)
                    .ok());
    page({make_event(7, conv, kPeer, id(7, 0xe0))});
    ASSERT_TRUE(save_conversation(
                    store_, conversation(conv, ConversationKind::group, {kOther, kOwn, kPeer}, 5),
                    "Group", std::nullopt)
                    .ok());
    RawDb db = raw();
    EXPECT_EQ(db.rows("SELECT kind, title, peer_device_id, created_at_ms, last_sequence FROM "
                      "local_conversations"),
              (std::vector<std::vector<std::string>>{
                  {"group", "Group", kPeer.to_string(), "1714558830250", "7"}}));
    auto members = load_conversation_members(store_, conv);
    ASSERT_TRUE(members.ok());
    std::vector<std::string> expected = {kOwn.to_string(), kPeer.to_string(), kOther.to_string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*members, expected);
    EXPECT_TRUE(load_conversation_members(store_, id(5, 0x11))->empty());
}

TEST_F(ConversationsTest, SaveConversationWithRepeatedMemberLeavesNothingHalfDone) {
    const Uuid conv = id(1, 0x11);
    ASSERT_TRUE(save_conversation(store_,
                                  conversation(conv, ConversationKind::group, {kOwn, kPeer}, 1),
                                  "Old", std::nullopt)
                    .ok());
    auto saved =
        save_conversation(store_, conversation(conv, ConversationKind::group, {kOther, kOther}, 1),
                          "New", std::nullopt);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(),
              "UNIQUE constraint failed: local_conversation_members.conversation_id, "
              "local_conversation_members.device_id");
    EXPECT_EQ(raw().value("SELECT title FROM local_conversations"), "Old");
    EXPECT_EQ(load_conversation_members(store_, conv)->size(), 2u);
}

TEST_F(ConversationsTest, TitleLimits) {
    const Uuid conv = id(1, 0x11);
    struct Case {
        std::string title;
        bool save_ok;
        bool rename_ok;
    };
    const std::vector<Case> cases = {
        {std::string(128, 't'), true, true},
        {std::string(129, 't'), false, false},
        {"  " + std::string(128, 't') + "  ", false, true},  // renaming counts the trimmed text
        {"", false, false},
        {" \t ", false, false},
    };
    ASSERT_TRUE(save_conversation(store_, conversation(conv, ConversationKind::direct, {}, 1),
                                  "start", std::nullopt)
                    .ok());
    for (const auto& c : cases) {
        auto saved = save_conversation(store_, conversation(conv, ConversationKind::direct, {}, 1),
                                       c.title, std::nullopt);
        EXPECT_EQ(saved.ok(), c.save_ok) << "[" << c.title << "]";
        EXPECT_EQ(check_conversation_title(c.title).ok(), c.save_ok);
        if (!saved.ok()) {
            EXPECT_EQ(saved.error().message(), "conversation title must contain 1..=128 bytes");
        }
        auto renamed = rename_conversation(store_, conv, c.title);
        EXPECT_EQ(renamed.ok(), c.rename_ok) << "[" << c.title << "]";
        if (!renamed.ok()) {
            EXPECT_EQ(renamed.error().message(), "conversation title must contain 1..=128 bytes");
        }
    }
    ASSERT_TRUE(rename_conversation(store_, conv, "  word  ").ok());
    EXPECT_EQ(raw().value("SELECT title FROM local_conversations"), "word");
    auto missing = rename_conversation(store_, id(9, 0x11), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "conversation does not exist");
    // A refused title never opens the database.
    ClientStore nowhere{dir_ / "nowhere" / "client.sqlite3"};
    EXPECT_EQ(save_conversation(nowhere, conversation(conv, ConversationKind::direct, {}, 1), "",
                                std::nullopt)
                  .error()
                  .message(),
              "conversation title must contain 1..=128 bytes");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(ConversationsTest, VoiceTranscripts) {
    const Uuid event = id(1, 0xe0);
    EXPECT_FALSE(load_voice_transcript(store_, event)->has_value());
    ASSERT_TRUE(save_voice_transcript(store_, event, "привет", 10).ok());
    ASSERT_TRUE(save_voice_transcript(store_, event, "привет мир", 20).ok());
    EXPECT_EQ(**load_voice_transcript(store_, event), "привет мир");
    EXPECT_EQ(raw().value("SELECT updated_at_ms FROM voice_transcripts"), "20");
}

TEST(GroupByUuid, KeysInByteOrderListsInInputOrder) {
    struct Item {
        Uuid key;
        int n;
    };
    std::vector<Item> items = {{id(2), 1}, {id(1), 2}, {id(2), 3}, {id(1), 4}, {id(3), 5}};
    auto groups = group_by_uuid(items, [](const Item& i) { return i.key; });
    std::vector<std::pair<Uuid, std::vector<int>>> flat;
    for (const auto& [key, list] : groups) {
        std::vector<int> ns;
        for (const auto& i : list) ns.push_back(i.n);
        flat.emplace_back(key, ns);
    }
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0].first, id(1));
    EXPECT_EQ(flat[0].second, (std::vector<int>{2, 4}));
    EXPECT_EQ(flat[1].second, (std::vector<int>{1, 3}));
    EXPECT_EQ(flat[2].second, (std::vector<int>{5}));
}

}  // namespace
}  // namespace quorvel::store::testing
