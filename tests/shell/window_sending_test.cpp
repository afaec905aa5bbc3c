// Sending from the real window against the loopback test server: a long message is shown,
// copied and edited whole; what cannot go now (the roster fetch hangs or fails, the stored
// session is another device's) waits as a pending row of its conversation and goes later,
// once and in the order typed, while the composer keeps what was typed meanwhile; Return
// sends while earlier sends are still handed over, each message on its own and in the order
// typed, a roster failure inside the burst included; and the edit popup closes once its edit
// is taken, whatever else keeps the backend busy or holds the edit back.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window device's
// session and E2EE key.

#include <QClipboard>
#include <QGuiApplication>

#include <optional>
#include <string>
#include <vector>

#include "sending_window.hpp"
#include "test_env.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::test::DrivenWindow;
using quorvel::test::own_sync_cycle;
using quorvel::test::pending;
using quorvel::test::pump;
using quorvel::test::qs;
using quorvel::test::run_async;
using quorvel::test::SendingWindow;
using quorvel::test::shown_rows;
using quorvel::test::stored_texts;
using quorvel::test::wait_until;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The texts of the rows the window shows, pending or not, in order.
std::vector<std::string> shown_texts(const ChatBackend& backend) {
    std::vector<std::string> texts;
    for (int i = 0; i < backend.message_count(); ++i)
        texts.push_back(backend.message_at(i).toStdString());
    return texts;
}

// Messages far longer than the conversation list's 160-character preview: the bubble and
// "Copy text" hold the whole of the peer's message, the edit popup the whole of Alice's,
// and her edit saves the whole text, which is what the peer then reads.
TEST_F(SendingWindow, ALongMessageIsShownCopiedAndEditedWhole) {
    const std::string peer_text =
        "**Начало** " + repeat("длинного сообщения от Бориса, ", 12) + "и *конец*";
    const QString peer_plain =
        qs("Начало " + repeat("длинного сообщения от Бориса, ", 12) + "и конец");
    peer_sends(peer_text);
    open_window_online();
    ASSERT_TRUE(wait_until([&] { return backend().message_count() == 1; }, 60000));
    ASSERT_TRUE(wait_until([&] { return bubble_text(0) == peer_plain; }))
        << bubble_text(0).toStdString();
    QGuiApplication::clipboard()->clear();
    choose(0, QStringLiteral("copyTextEntry"));
    EXPECT_TRUE(wait_until([&] { return QGuiApplication::clipboard()->text() == peer_plain; }))
        << QGuiApplication::clipboard()->text().toStdString();
    // The list keeps its cut.
    EXPECT_EQ(backend().conversation_preview_at(0), qs(peer_text).left(160));

    const QString own = qs(repeat("Мой длинный ответ без конца и края. ", 9) + "Точка");
    w().click(input());
    input()->setProperty("text", own);
    w().key(Qt::Key_Return);
    wait_status("E2EE-сообщение отправлено");
    ASSERT_EQ(backend().message_count(), 2);
    ASSERT_TRUE(wait_until([&] { return bubble_text(1) == own; })) << bubble_text(1).toStdString();

    choose(1, QStringLiteral("editEntry"));
    ASSERT_TRUE(wait_until([&] { return edit_popup_open(); }));
    EXPECT_EQ(edit_field_text(), own);
    w().key(Qt::Key_End);
    w().type(QStringLiteral(" и ещё одна"));
    w().key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !edit_popup_open(); }));
    wait_status("Сообщение изменено");
    const QString edited = own + QStringLiteral(" и ещё одна");
    EXPECT_EQ(backend().message_at(1), edited);
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_),
              (std::vector<std::string>{peer_text, edited.toStdString()}));
}

// The server goes quiet while the message's roster is fetched, and the user types on. When
// the fetch fails the message is not given back: it stays a pending row of its
// conversation, the composer keeps what was typed meanwhile, cursor and all, and the status
// says why. Return sends what the composer holds as a message of its own, behind the
// first, and the sync loop's next cycle sends both, once each, in that order.
TEST_F(SendingWindow, ASendThatCannotGoNowWaitsPendingAndTheComposerKeepsWhatWasTypedMeanwhile) {
    open_window_online();
    server().control("inject", {{"path", roster_path()}, {"stall", true}});
    w().click(input());
    w().type(QStringLiteral("Важное сообщение"));
    const std::size_t rosters = server().requests(roster_path()).size();
    w().key(Qt::Key_Return);
    EXPECT_EQ(composer_text(), QString());
    EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{pending("Важное сообщение")}));
    ASSERT_TRUE(wait_until([&] { return server().requests(roster_path()).size() > rosters; }));
    w().type(QStringLiteral("и ещё"));
    server().control("release_stalled");
    wait_status_starting(QStringLiteral("E2EE-отправка не подготовлена: "));
    EXPECT_EQ(composer_text(), QStringLiteral("и ещё"));
    EXPECT_EQ(input()->property("cursorPosition").toInt(), composer_text().size());
    EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{pending("Важное сообщение")}));
    EXPECT_EQ(backend().take_returned_message(), QString());

    w().key(Qt::Key_Return);
    EXPECT_EQ(composer_text(), QString());
    EXPECT_EQ(shown_texts(backend()), (std::vector<std::string>{"Важное сообщение", "и ещё"}));
    ASSERT_TRUE(wake_until([&] { return backend().message_count() == 2 && all_sent(); }))
        << backend().status().toStdString();
    EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{"Важное сообщение", "и ещё"}));
    EXPECT_EQ(composer_text(), QString());
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_),
              (std::vector<std::string>{"Важное сообщение", "и ещё"}));
    EXPECT_EQ(events_for(*bob_), 2u);
}

// Eight messages typed at 30 ms a key, each ended with Return, while every roster answer
// comes late: Return sends each while the ones before are still handed over, and the peer
// gets every message on its own, in the order typed.
TEST_F(SendingWindow, ReturnSendsWhileEarlierSendsAreHandedOverInTheOrderTyped) {
    open_window_online();
    server().control("inject", {{"path", roster_path()}, {"delay_ms", 400}, {"times", -1}});
    const std::vector<std::string> typed = {"a1b2", "c3d4", "e5f6", "g7h8",
                                            "раз",  "два",  "три",  "i9j0"};
    w().click(input());
    for (const std::string& text : typed) {
        for (const QChar c : qs(text)) {
            w().type(QString(c));
            pump(30);
        }
        w().key(Qt::Key_Return);
        pump(30);
    }
    EXPECT_EQ(composer_text(), QString());
    // Every send has ended once no row of the window is pending: a text being handed over
    // shows as a pending row until the server has its message.
    const auto settled = [&] {
        for (int i = 0; i < backend().message_count(); ++i) {
            if (backend().message_is_pending(i)) return false;
        }
        return backend().message_count() > 0;
    };
    ASSERT_TRUE(wait_until(settled, 120000));
    EXPECT_EQ(composer_text(), QString());
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), typed);
}

// The same burst with the third roster request answered 500: that message cannot go now
// and waits, pending in its place, with the ones typed after it behind it; nothing comes
// back into the composer while the user types (each key shows exactly what was typed), and
// with the next cycle the peer gets every message once, on its own, in the order typed.
TEST_F(SendingWindow, ARosterFailureInsideABurstLeavesEveryMessageOnItsOwnInTheOrderTyped) {
    open_window_online();
    server().control("inject", {{"path", roster_path()}, {"delay_ms", 400}, {"times", 2}});
    server().control("inject", {{"path", roster_path()},
                                {"delay_ms", 400},
                                {"status", 500},
                                {"body", "{\"error\":\"internal\"}"}});
    server().control("inject", {{"path", roster_path()}, {"delay_ms", 400}, {"times", -1}});
    const std::vector<std::string> typed = {"a1b2", "c3d4", "e5f6", "g7h8",
                                            "раз",  "два",  "три",  "i9j0"};
    std::vector<std::string> composer_shown;
    w().click(input());
    for (const std::string& text : typed) {
        QString so_far;
        for (const QChar c : qs(text)) {
            w().type(QString(c));
            so_far += c;
            pump(30);
            if (composer_text() != so_far) composer_shown.push_back(composer_text().toStdString());
        }
        w().key(Qt::Key_Return);
        pump(30);
        if (!composer_text().isEmpty()) composer_shown.push_back(composer_text().toStdString());
    }
    EXPECT_EQ(composer_shown, std::vector<std::string>()) << "the composer showed other text";
    EXPECT_EQ(shown_texts(backend()), typed);
    wait_status_starting(QStringLiteral("E2EE-отправка не подготовлена: "));
    ASSERT_TRUE(wake_until([&] { return all_sent(); }, 120000)) << backend().status().toStdString();
    EXPECT_EQ(shown_rows(backend()), typed);
    EXPECT_EQ(composer_text(), QString());
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), typed);
    EXPECT_EQ(events_for(*bob_), typed.size());
}

// The edit popup closes once its edit is taken, even while another operation keeps the
// backend busy, so no second Save can queue the same edit again. An edit that cannot go now
// (its roster fetch hangs, then fails) does not open the popup again: it shows on its
// message's row as pending, and the next cycle sends it, once.
TEST_F(SendingWindow, TheEditPopupClosesOnceItsEditIsTakenAndAnEditThatCannotGoNowWaitsOnItsRow) {
    open_window_online();
    w().click(input());
    w().type(QStringLiteral("черновик"));
    w().key(Qt::Key_Return);
    wait_status("E2EE-сообщение отправлено");
    ASSERT_EQ(backend().message_count(), 1);

    backend().setBusy(true);  // an upload, say, still runs
    choose(0, QStringLiteral("editEntry"));
    ASSERT_TRUE(wait_until([&] { return edit_popup_open(); }));
    w().clear_field();
    w().type(QStringLiteral("исправлено"));
    w().click(w().item(QStringLiteral("editSaveButton")));
    EXPECT_FALSE(edit_popup_open());
    wait_status("Сообщение изменено");
    EXPECT_EQ(backend().message_at(0), QStringLiteral("исправлено"));
    // Bob got the message and one edit of it.
    EXPECT_EQ(events_for(*bob_), 2u);

    server().control("inject", {{"path", roster_path()}, {"stall", true}});
    choose(0, QStringLiteral("editEntry"));
    ASSERT_TRUE(wait_until([&] { return edit_popup_open(); }));
    w().clear_field();
    w().type(QStringLiteral("  ещё раз исправлено"));
    const std::size_t rosters = server().requests(roster_path()).size();
    w().key(Qt::Key_Return);
    EXPECT_FALSE(edit_popup_open());
    EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{pending("ещё раз исправлено")}));
    ASSERT_TRUE(wait_until([&] { return server().requests(roster_path()).size() > rosters; }));
    server().control("release_stalled");
    wait_status_starting(QStringLiteral("Изменение не зашифровано: "));
    EXPECT_FALSE(edit_popup_open());
    EXPECT_EQ(backend().take_returned_edit(), QStringList());
    EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{pending("ещё раз исправлено")}));

    ASSERT_TRUE(wake_until([&] { return all_sent(); })) << backend().status().toStdString();
    EXPECT_FALSE(edit_popup_open());
    EXPECT_EQ(shown_rows(backend()), (std::vector<std::string>{"ещё раз исправлено"}));
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), (std::vector<std::string>{"ещё раз исправлено"}));
    EXPECT_EQ(events_for(*bob_), 3u);
}

// Another activation of this user replaced the stored session with its device's: the window
// does not look signed in and online, it says plainly what is wrong, and a message queued
// before says in its row why it waits. A message typed there is handed over all the same:
// it leaves the composer and waits as a pending row that says why, kept in the store, and
// nothing is sent as the other device. Once the window has this device's session again,
// both go, in the order they were written.
TEST_F(SendingWindow, AStoredSessionOfAnotherDeviceIsToldAndWhatIsTypedWaitsPendingForIt) {
    const std::string queued = "написано до смены сессии";
    outbox::OutgoingContent content{conversation_, Uuid::new_v4(), "text",
                                    Bytes(queued.begin(), queued.end()), now_unix_ms()};
    ASSERT_TRUE(
        run_async(sync::select_peer_devices(alice_->device_client(), content, bob_->device_id)));
    auto elsewhere = sync::testing::make_device(server(), "Alice, другой каталог", false);
    server().control("clear_requests");
    open_window(elsewhere.get());
    wait_status(std::string(sync::kStatusSessionElsewhere));
    pump(300);
    EXPECT_FALSE(backend().online());
    EXPECT_EQ(backend().status(), qs(std::string(sync::kStatusSessionElsewhere)));
    ASSERT_EQ(backend().message_count(), 1);
    const auto meta_line = [&](int index) {
        QQuickItem* row = w().message_row_of(backend().message_event_id(index));
        return row ? w().item(QStringLiteral("metaLine"), row)->property("text").toString()
                   : QStringLiteral("<no row>");
    };
    const QString waits = QStringLiteral(" · в очереди · сессия у другого устройства");
    EXPECT_TRUE(meta_line(0).endsWith(waits)) << meta_line(0).toStdString();

    w().click(input());
    w().type(QStringLiteral("Это не должно пропасть"));
    w().key(Qt::Key_Return);
    EXPECT_EQ(composer_text(), QString());
    EXPECT_EQ(backend().status(), qs(std::string(sync::kStatusSessionElsewhere)));
    EXPECT_EQ(shown_rows(backend()),
              (std::vector<std::string>{pending(queued), pending("Это не должно пропасть")}));
    ASSERT_TRUE(wait_until([&] { return meta_line(1).endsWith(waits); }))
        << meta_line(1).toStdString();
    auto kept = store::settle_handed_over(alice_->store);
    ASSERT_TRUE(kept) << kept.error().full();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().typed, "Это не должно пропасть");
    pump(300);
    EXPECT_TRUE(server().requests("/v2/events").empty());
    EXPECT_TRUE(server().requests(roster_path()).empty());
    EXPECT_TRUE(server().requests("/v2/sync").empty());
    EXPECT_EQ(composer_text(), QString());

    window_.unload();
    open_window_online();
    ASSERT_TRUE(wake_until([&] { return backend().message_count() == 2 && all_sent(); }))
        << backend().status().toStdString();
    EXPECT_EQ(composer_text(), QString());
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_),
              (std::vector<std::string>{queued, "Это не должно пропасть"}));
    EXPECT_EQ(events_for(*bob_), 2u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
