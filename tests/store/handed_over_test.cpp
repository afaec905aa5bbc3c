// Items handed over for sending, kept until the outbox holds their events: what a start
// finds again, in the order the user made them, what it drops because its event is already
// on its way, and a table of an earlier version taking the items other than texts.

#include <string>
#include <vector>

#include "quorvel/store/handed_over.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

HandedOver item(const Uuid& event, const Uuid& conversation, std::string typed, std::int64_t at_ms,
                HandOverKind kind = HandOverKind::text) {
    HandedOver made;
    made.client_event_id = event;
    made.conversation_id = conversation;
    made.typed = std::move(typed);
    made.created_at_ms = at_ms;
    made.kind = kind;
    return made;
}

class HandedOverTest : public StoreTest {
  protected:
    HandedOver text(std::uint32_t n, std::string typed) {
        return item(id(n, 0xe0), id(1, 0xc0), std::move(typed), 1000 + n);
    }
    void keep(const HandedOver& kept) {
        auto s = keep_handed_over(store_, kept);
        ASSERT_TRUE(s.ok()) << s.error().full();
    }
    std::vector<HandedOver> settle() {
        auto settled = settle_handed_over(store_);
        EXPECT_TRUE(settled.ok()) << settled.error().full();
        return settled ? *settled : std::vector<HandedOver>{};
    }
    std::string count() { return raw().value("SELECT COUNT(*) FROM handed_over_texts"); }
};

// The event ids run against the order the texts were kept in, so an order taken from the
// ids (or anything but the keeping) shows. Keeping an id again changes nothing.
TEST_F(HandedOverTest, TextsComeBackInTheOrderTheyWereKept) {
    const std::vector<HandedOver> kept = {text(9, "первый  "), text(5, " второй"),
                                          text(7, "третий")};
    for (const auto& one : kept) keep(one);
    keep(text(9, "другой текст"));
    EXPECT_EQ(settle(), kept);
    EXPECT_EQ(settle(), kept) << "settling keeps what it lists";

    ASSERT_TRUE(drop_handed_over(store_, id(5, 0xe0)).ok());
    ASSERT_TRUE(drop_handed_over(store_, id(5, 0xe0)).ok()) << "dropping twice is no error";
    EXPECT_EQ(settle(), (std::vector<HandedOver>{kept[0], kept[2]}));
}

// A process that ended after the outbox took a message (in any state) or the server sent it
// back, but before the text's entry was dropped: the message is on its way, so its text does
// not come back a second time.
TEST_F(HandedOverTest, TextsWhoseMessagesAreOnTheirWayAreDropped) {
    for (std::uint32_t n = 1; n <= 5; ++n) keep(text(n, "текст " + std::to_string(n)));
    RawDb db = raw();
    const auto outbox = [&](std::uint32_t n, const std::string& state) {
        db.exec(
            "INSERT INTO outbox (client_event_id, conversation_id, event_kind, ciphertext, "
            "state, next_attempt_at_ms, created_at_ms) VALUES ('" +
            id(n, 0xe0).to_string() + "', '" + id(1, 0xc0).to_string() +
            "', 'm.olm.v2.outbox', x'00', '" + state + "', 0, 0)");
    };
    outbox(1, "pending");
    outbox(3, "sent");
    db.exec("INSERT INTO cached_events VALUES (7, '" + id(1, 0xc0).to_string() + "', '" +
            id(2, 0xd0).to_string() + "', '" + id(4, 0xe0).to_string() +
            "', 'message.olm.v1', x'00', '2024-05-01T10:20:30Z')");

    EXPECT_EQ(settle(), (std::vector<HandedOver>{text(2, "текст 2"), text(5, "текст 5")}));
    EXPECT_EQ(count(), "2");
}

// An entry that does not read is neither listed nor lost: it stays for a later version to
// read, and the others still come back.
TEST_F(HandedOverTest, AnEntryThatDoesNotReadStaysAndTheOthersComeBack) {
    keep(text(1, "до"));
    raw().exec(
        "INSERT INTO handed_over_texts (client_event_id, conversation_id, typed, created_at_ms) "
        "VALUES ('" +
        id(2, 0xe0).to_string() + "', 'не идентификатор', 'повреждённый', 5)");
    // A kind this version does not know, and an edit that names no message.
    raw().exec(
        "INSERT INTO handed_over_texts (client_event_id, conversation_id, typed, created_at_ms, "
        "kind) VALUES ('" +
        id(4, 0xe0).to_string() + "', '" + id(1, 0xc0).to_string() + "', 'x', 6, 'sticker')");
    raw().exec(
        "INSERT INTO handed_over_texts (client_event_id, conversation_id, typed, created_at_ms, "
        "kind) VALUES ('" +
        id(5, 0xe0).to_string() + "', '" + id(1, 0xc0).to_string() + "', 'x', 7, 'edit')");
    keep(text(3, "после"));
    EXPECT_EQ(settle(), (std::vector<HandedOver>{text(1, "до"), text(3, "после")}));
    EXPECT_EQ(count(), "5");
}

// Every kind keeps what it needs and comes back with it, in the order handed over; only a
// voice note's sound stays out of the list (it is read when the note's turn comes).
TEST_F(HandedOverTest, EditsFilesAndVoiceNotesKeepWhatTheyNeed) {
    HandedOver edit = text(3, "  исправлено");
    edit.kind = HandOverKind::edit;
    edit.target = id(9, 0xe1);
    HandedOver file = item(id(1, 0xe0), id(1, 0xc0), "", 1001, HandOverKind::attachment);
    file.file_path = "/home/user/отчёт 1.pdf";
    file.file_name = "отчёт 1.pdf";
    file.mime = "application/pdf";
    file.shown_body = Bytes{'{', '}'};
    HandedOver voice = item(id(2, 0xe0), id(2, 0xc0), "", 1002, HandOverKind::voice);
    voice.mime = "audio/wav";
    voice.shown_body = Bytes{'[', ']'};
    const Bytes sound(70000, 0x5a);

    keep(edit);
    keep(file);
    ASSERT_TRUE(keep_handed_over(store_, voice, sound).ok());
    EXPECT_EQ(settle(), (std::vector<HandedOver>{edit, file, voice}));

    const auto kept_sound = load_handed_over_sound(store_, voice.client_event_id);
    ASSERT_TRUE(kept_sound.ok()) << kept_sound.error().full();
    EXPECT_EQ(*kept_sound, std::optional<Bytes>(sound));
    EXPECT_EQ(*load_handed_over_sound(store_, file.client_event_id), std::nullopt);
    ASSERT_TRUE(drop_handed_over(store_, voice.client_event_id).ok());
    EXPECT_EQ(*load_handed_over_sound(store_, voice.client_event_id), std::nullopt);
}

// A store whose table was made by the version that kept texts only: opening it adds what the
// other kinds need, its texts come back as they were, and a file can be kept beside them.
TEST(HandedOverUpgrade, AnEarlierTableTakesTheOtherKindsAndKeepsItsTexts) {
    const auto dir = make_temp_dir();
    const auto path = dir / "client.sqlite3";
    {
        RawDb db(path);
        db.exec(
            "CREATE TABLE handed_over_texts (client_event_id TEXT PRIMARY KEY, "
            "conversation_id TEXT NOT NULL, typed TEXT NOT NULL, created_at_ms INTEGER NOT NULL)");
        db.exec("INSERT INTO handed_over_texts VALUES ('" + id(1, 0xe0).to_string() + "', '" +
                id(1, 0xc0).to_string() + "', ' старый текст', 77)");
    }
    auto opened = open_client_store(path);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    ASSERT_TRUE(open_client_store(path).ok()) << "opening twice adds nothing twice";
    HandedOver file = item(id(2, 0xe0), id(1, 0xc0), "", 78, HandOverKind::attachment);
    file.file_path = "/tmp/a.txt";
    file.file_name = "a.txt";
    ASSERT_TRUE(keep_handed_over(*opened, file).ok());
    auto settled = settle_handed_over(*opened);
    ASSERT_TRUE(settled.ok()) << settled.error().full();
    EXPECT_EQ(*settled,
              (std::vector<HandedOver>{item(id(1, 0xe0), id(1, 0xc0), " старый текст", 77), file}));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace quorvel::store::testing
