// Texts handed over for sending, kept until the outbox holds their messages: what a start
// finds again, in the order the user wrote them, and what it drops because its message is
// already on its way.

#include <string>
#include <vector>

#include "quorvel/store/handed_over.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

class HandedOverTest : public StoreTest {
  protected:
    HandedOverText text(std::uint32_t n, std::string typed) {
        return {id(n, 0xe0), id(1, 0xc0), std::move(typed), 1000 + n};
    }
    void keep(const HandedOverText& kept) {
        auto s = keep_handed_over_text(store_, kept);
        ASSERT_TRUE(s.ok()) << s.error().full();
    }
    std::vector<HandedOverText> settle() {
        auto settled = settle_handed_over_texts(store_);
        EXPECT_TRUE(settled.ok()) << settled.error().full();
        return settled ? *settled : std::vector<HandedOverText>{};
    }
    std::string count() { return raw().value("SELECT COUNT(*) FROM handed_over_texts"); }
};

// The event ids run against the order the texts were kept in, so an order taken from the
// ids (or anything but the keeping) shows. Keeping an id again changes nothing.
TEST_F(HandedOverTest, TextsComeBackInTheOrderTheyWereKept) {
    const std::vector<HandedOverText> kept = {text(9, "первый  "), text(5, " второй"),
                                              text(7, "третий")};
    for (const auto& one : kept) keep(one);
    keep(text(9, "другой текст"));
    EXPECT_EQ(settle(), kept);
    EXPECT_EQ(settle(), kept) << "settling keeps what it lists";

    ASSERT_TRUE(drop_handed_over_text(store_, id(5, 0xe0)).ok());
    ASSERT_TRUE(drop_handed_over_text(store_, id(5, 0xe0)).ok()) << "dropping twice is no error";
    EXPECT_EQ(settle(), (std::vector<HandedOverText>{kept[0], kept[2]}));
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

    EXPECT_EQ(settle(), (std::vector<HandedOverText>{text(2, "текст 2"), text(5, "текст 5")}));
    EXPECT_EQ(count(), "2");
}

// An entry that does not read is neither listed nor lost: it stays for a later version to
// read, and the others still come back.
TEST_F(HandedOverTest, AnEntryThatDoesNotReadStaysAndTheOthersComeBack) {
    keep(text(1, "до"));
    raw().exec("INSERT INTO handed_over_texts VALUES ('" + id(2, 0xe0).to_string() +
               "', 'не идентификатор', 'повреждённый', 5)");
    keep(text(3, "после"));
    EXPECT_EQ(settle(), (std::vector<HandedOverText>{text(1, "до"), text(3, "после")}));
    EXPECT_EQ(count(), "3");
}

}  // namespace
}  // namespace quorvel::store::testing
