// The real window of an activated device whose sync loop runs against the loopback test
// server, while a second account's device sends to it: each message shows up once in the
// open window and in the conversation's list row.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window
// device's session and E2EE key.

#include <QColor>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "backend/core/worker.hpp"
#include "own_cycle.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"
#include "test_env.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::DrivenWindow;
using quorvel::test::pump;
using quorvel::test::wait_until;
using quorvel::testing::run_async;

class LiveWindow : public quorvel::testing::SharedServerSuite {};

TEST_F(LiveWindow, APeerMessageSentWhileSyncRunsAppearsOnceInTheWindowAndTheList) {
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
    // First devices as activation leaves them: an account and no identity yet.
    auto alice = sync::testing::make_device(server(), "Alice", false);
    auto bob = sync::testing::make_device(server(), "Bob", false);

    // Bob's window opens his data directory, with his session and key in the keyring.
    const std::filesystem::path local = std::getenv("LOCALAPPDATA");
    std::filesystem::create_directories(local);
    std::filesystem::create_directory_symlink(bob->dir, local / "Quorvel");
    api::StoredSession session;
    session.version = 1;
    session.access_token = bob->token;
    session.refresh_token = bob->refresh_token;
    session.access_expires_at = "2999-01-01T00:00:00Z";
    ASSERT_TRUE(api::save_stored_session(session));
    ASSERT_TRUE(secret_store::write_secret(secret_store::kPickleKeyEntry, hex_encode(bob->key)));

    // Alice's loop founds her account's trust and publishes her keys.
    ASSERT_EQ(own_sync_cycle(*alice), (std::vector<std::string>{"E2EE-синхронизация активна"}));

    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    EXPECT_TRUE(backend.activated());
    // The window's loop does the same for Bob and then runs. (The server check at start
    // may set the window online before that: his published keys are what counts.)
    const auto published = [&] {
        auto marker = store::get_client_metadata(bob->store, "e2ee_identity_published");
        return marker && *marker == std::optional<std::string>("1");
    };
    ASSERT_TRUE(wait_until([&] { return backend.online() && published(); }, 60000))
        << backend.status().toStdString();
    EXPECT_EQ(backend.conversation_count(), 0);

    // Alice opens a direct conversation with Bob's device and sends to it.
    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    request.member_device_ids = {bob->device_id};
    auto created = run_async(api::create_conversation(
        *api::open_server_session(server().base_url(), alice->token), request));
    ASSERT_TRUE(created) << created.error().full();
    const Uuid conversation = created->conversation.id;
    auto send = [&](const std::string& text) {
        outbox::OutgoingContent content{conversation, Uuid::new_v4(), "text",
                                        Bytes(text.begin(), text.end()), now_unix_ms()};
        auto queued =
            run_async(sync::select_peer_devices(alice->device_client(), content, bob->device_id));
        EXPECT_TRUE(queued) << queued.error().full();
        EXPECT_EQ(
            own_sync_cycle(*alice),
            (std::vector<std::string>{"E2EE sync: отправлено 1, получено 0, расшифровано 0"}));
        return QString::fromStdString(content.client_event_id.to_string());
    };

    // Shown texts of the message rows now standing in the list, oldest first.
    auto bubbles = [&] {
        QStringList out;
        for (QQuickItem* row : w.rows(QStringLiteral("messageRow"))) {
            QQuickItem* text = w.item(QStringLiteral("messageText"), row);
            out << text->property("textDocument")
                       .value<QQuickTextDocument*>()
                       ->textDocument()
                       ->toPlainText()
                       .trimmed();
        }
        return out;
    };
    auto list_row = [&](const char* name) {
        QQuickItem* row = w.conversation_row(0);
        return row ? w.text_of(row, QString::fromLatin1(name)) : QString();
    };

    const QString first = send("**Привет**, Боб");
    ASSERT_TRUE(wait_until([&] { return bubbles() == QStringList({"Привет, Боб"}); }, 60000))
        << bubbles().join(" | ").toStdString();
    EXPECT_EQ(backend.conversation_count(), 1);
    EXPECT_EQ(backend.message_event_id(0), first);
    EXPECT_EQ(w.rows(QStringLiteral("conversationRow")).size(), 1u);
    EXPECT_EQ(list_row("conversationPreview"), QStringLiteral("**Привет**, Боб"));
    EXPECT_FALSE(list_row("conversationTime").isEmpty());
    // The open, active window follows the tail and reads what it shows.
    EXPECT_TRUE(wait_until([&] { return backend.conversation_unread_at(0) == 0; }));
    EXPECT_TRUE(w.js(QStringLiteral("messages.nearBottom()")).toBool());

    // The header shows Alice's presence as the server has it: her loop was just here, and
    // she holds no realtime socket. When the server reports her online, the next refresh
    // of the window's timer shows it.
    QQuickItem* presence = w.item(QStringLiteral("presenceText"));
    ASSERT_NE(presence, nullptr);
    auto presence_line = [&] { return presence->property("text").toString(); };
    ASSERT_TRUE(wait_until(
        [&] { return presence_line().startsWith(QStringLiteral("был(а) в сети ")); }, 60000))
        << presence_line().toStdString();
    EXPECT_FALSE(backend.peer_online());
    server().control("set_presence", {{"device_id", alice->device_id.to_string()},
                                      {"presence", {{"online", true}, {"last_seen_ms", 1}}}});
    ASSERT_TRUE(wait_until([&] { return presence_line() == QStringLiteral("в сети"); }, 60000))
        << presence_line().toStdString();
    EXPECT_TRUE(backend.peer_online());
    EXPECT_EQ(w.item(QStringLiteral("presenceDot"))->property("color").value<QColor>(),
              QColor("#4fd39b"));
    server().control("set_presence",
                     {{"device_id", alice->device_id.to_string()}, {"presence", nullptr}});

    const QString second = send("второе");
    ASSERT_TRUE(wait_until([&] { return bubbles().size() == 2; }, 60000));
    pump(300);  // a later rebuild must not show anything twice
    EXPECT_EQ(bubbles(), QStringList({"Привет, Боб", "второе"}));
    EXPECT_EQ(backend.message_count(), 2);
    EXPECT_EQ(backend.message_event_id(1), second);
    EXPECT_EQ(backend.conversation_count(), 1);
    EXPECT_EQ(list_row("conversationPreview"), QStringLiteral("второе"));
    EXPECT_TRUE(wait_until([&] { return backend.conversation_unread_at(0) == 0; }));
    EXPECT_TRUE(w.js(QStringLiteral("messages.nearBottom()")).toBool());

    // Bob answers from the composer: typed, sent with Return, shown at once, then sent; the
    // composer is empty again, and Alice's device opens it.
    QQuickItem* input = w.item(QStringLiteral("composerInput"));
    ASSERT_NE(input, nullptr);
    w.click(input);
    w.type(QStringLiteral("Ответ _Боба_"));
    w.key(Qt::Key_Return);
    EXPECT_EQ(input->property("text").toString(), QString());
    // Its Markdown is rendered once the render thread has delivered.
    ASSERT_TRUE(wait_until(
        [&] { return bubbles().size() == 3 && bubbles().last() == QStringLiteral("Ответ Боба"); },
        60000))
        << bubbles().join(" | ").toStdString();
    EXPECT_TRUE(backend.message_is_own(2));
    ASSERT_TRUE(wait_until(
        [&] { return backend.status() == QStringLiteral("E2EE-сообщение отправлено"); }, 60000))
        << backend.status().toStdString();
    EXPECT_FALSE(backend.message_is_pending(2));
    EXPECT_EQ(own_sync_cycle(*alice),
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));

    // He edits it through the bubble's menu and the edit popup; Alice's device gets the edit.
    QQuickItem* own = w.message_row_of(backend.message_event_id(2));
    ASSERT_NE(own, nullptr);
    w.click(w.item(QStringLiteral("bubble"), own), Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return w.item(QStringLiteral("editEntry")) != nullptr; }));
    w.click(w.item(QStringLiteral("editEntry")));
    QQuickItem* field = nullptr;
    ASSERT_TRUE(wait_until([&] {
        field = w.item(QStringLiteral("editField"));
        return field != nullptr && field->isVisible();
    }));
    w.clear_field();
    w.type(QStringLiteral("Исправленный ответ"));
    w.key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !field->isVisible(); }));
    ASSERT_TRUE(wait_until(
        [&] {
            return backend.status() == QStringLiteral("Сообщение изменено") &&
                   bubbles().size() == 3 &&
                   bubbles().last() == QStringLiteral("Исправленный ответ");
        },
        60000))
        << backend.status().toStdString() << " | " << bubbles().join(" | ").toStdString();
    EXPECT_TRUE(backend.message_is_edited(2));
    EXPECT_EQ(own_sync_cycle(*alice),
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));

    // A text the backend refuses at once stays in the composer, and in the edit popup.
    const QString too_long(4097, QLatin1Char('a'));
    w.click(input);
    input->setProperty("text", too_long);
    w.key(Qt::Key_Return);
    EXPECT_EQ(backend.status(), QStringLiteral("Сообщение длиннее 4096 байт"));
    EXPECT_EQ(input->property("text").toString(), too_long);
    EXPECT_EQ(bubbles().size(), 3);
    input->setProperty("text", QString());
    w.click(w.item(QStringLiteral("bubble"), w.message_row_of(backend.message_event_id(2))),
            Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return w.item(QStringLiteral("editEntry")) != nullptr; }));
    w.click(w.item(QStringLiteral("editEntry")));
    ASSERT_TRUE(wait_until([&] { return field->isVisible(); }));
    field->setProperty("text", too_long);
    w.key(Qt::Key_Return);
    EXPECT_EQ(backend.status(), QStringLiteral("Можно изменить только своё текстовое сообщение"));
    pump(100);
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->property("text").toString(), too_long);
    w.key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !field->isVisible(); }));

    // The send button sends as Return does.
    w.click(input);
    w.type(QStringLiteral("кнопкой"));
    w.click(w.item(QStringLiteral("actionArea")));
    EXPECT_EQ(input->property("text").toString(), QString());
    ASSERT_TRUE(wait_until(
        [&] {
            return backend.status() == QStringLiteral("E2EE-сообщение отправлено") &&
                   bubbles().size() == 4 && bubbles().last() == QStringLiteral("кнопкой");
        },
        60000))
        << backend.status().toStdString() << " | " << bubbles().join(" | ").toStdString();
    EXPECT_EQ(own_sync_cycle(*alice),
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));

    // Renaming in the dialog: the header and the list row show the new title.
    w.click(w.item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return w.item(QStringLiteral("chatMenuRename")) != nullptr; }));
    w.click(w.item(QStringLiteral("chatMenuRename")));
    QQuickItem* rename = nullptr;
    ASSERT_TRUE(wait_until([&] {
        rename = w.item(QStringLiteral("renameField"));
        return rename != nullptr && rename->isVisible();
    }));
    w.clear_field();
    w.type(QStringLiteral("Алиса из отдела"));
    w.key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !rename->isVisible(); }));
    ASSERT_TRUE(wait_until(
        [&] {
            return w.item(QStringLiteral("chatTitle"))->property("text").toString() ==
                   QStringLiteral("Алиса из отдела");
        },
        60000))
        << backend.status().toStdString();
    EXPECT_EQ(list_row("conversationTitle"), QStringLiteral("Алиса из отдела"));

    // The conversation the list highlights. The header names it and Return sends to it.
    auto highlighted = [&] {
        QStringList titles;
        for (QQuickItem* row : w.rows(QStringLiteral("conversationRow"))) {
            if (row->property("highlighted").toBool())
                titles << w.text_of(row, QStringLiteral("conversationTitle"));
        }
        return titles.join(QStringLiteral(" | "));
    };
    EXPECT_EQ(highlighted(), QStringLiteral("Алиса из отдела"));

    // A new direct chat from the overlay: created on the server, listed and selected.
    w.click(w.item(QStringLiteral("newChatButton")));
    QQuickItem* overlay = qobject_cast<QQuickItem*>(w.object(QStringLiteral("newChatOverlay")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    w.click(w.item(QStringLiteral("newChatTitleField")));
    w.type(QStringLiteral("Алиса, второй чат"));
    w.click(w.item(QStringLiteral("newChatIdField")));
    w.type(QString::fromStdString(alice->device_id.to_string()));
    w.click(w.item(QStringLiteral("newChatCreateButton")));
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
    ASSERT_TRUE(wait_until([&] { return backend.conversation_count() == 2; }, 60000))
        << backend.status().toStdString();
    ASSERT_TRUE(wait_until([&] {
        return w.item(QStringLiteral("chatTitle"))->property("text").toString() ==
               QStringLiteral("Алиса, второй чат");
    })) << backend.status().toStdString();
    EXPECT_EQ(backend.message_count(), 0);
    EXPECT_TRUE(wait_until([&] { return highlighted() == QStringLiteral("Алиса, второй чат"); }))
        << highlighted().toStdString();

    // A group of three accounts from the overlay; a message to it reaches both members.
    auto carol = sync::testing::make_device(server(), "Carol", false);
    ASSERT_EQ(own_sync_cycle(*carol), (std::vector<std::string>{"E2EE-синхронизация активна"}));
    w.click(w.item(QStringLiteral("newChatButton")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    w.click(w.item(QStringLiteral("newChatModeButton")));
    w.click(w.item(QStringLiteral("newChatTitleField")));
    w.clear_field();
    w.type(QStringLiteral("Тройка"));
    w.click(w.item(QStringLiteral("newChatIdField")));
    w.clear_field();
    w.type(
        QString::fromStdString(carol->device_id.to_string() + ", " + alice->device_id.to_string()));
    w.click(w.item(QStringLiteral("newChatCreateButton")));
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }))
        << backend.status().toStdString() << " busy " << backend.busy();
    ASSERT_TRUE(wait_until(
        [&] {
            return backend.conversation_count() == 3 &&
                   w.item(QStringLiteral("chatTitle"))->property("text").toString() ==
                       QStringLiteral("Тройка");
        },
        60000))
        << backend.status().toStdString();
    EXPECT_TRUE(wait_until([&] { return highlighted() == QStringLiteral("Тройка"); }))
        << highlighted().toStdString();

    // A create the server refuses changes nothing: the highlight, the header and where
    // Return sends stay with the group.
    server().control("inject",
                     {{"path", "/v1/conversations"}, {"method", "POST"}, {"status", 500}});
    w.click(w.item(QStringLiteral("newChatButton")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    w.click(w.item(QStringLiteral("newChatModeButton")));
    w.click(w.item(QStringLiteral("newChatTitleField")));
    w.clear_field();
    w.type(QStringLiteral("Не выйдет"));
    w.click(w.item(QStringLiteral("newChatIdField")));
    w.clear_field();
    w.type(QString::fromStdString(carol->device_id.to_string()));
    w.click(w.item(QStringLiteral("newChatCreateButton")));
    ASSERT_TRUE(wait_until(
        [&] { return backend.status().startsWith(QStringLiteral("Сервер отклонил создание")); },
        60000))
        << backend.status().toStdString();
    EXPECT_EQ(backend.conversation_count(), 3);
    EXPECT_EQ(w.item(QStringLiteral("chatTitle"))->property("text").toString(),
              QStringLiteral("Тройка"));
    EXPECT_EQ(highlighted(), QStringLiteral("Тройка"));

    w.click(input);
    w.type(QStringLiteral("всем привет"));
    w.key(Qt::Key_Return);
    ASSERT_TRUE(wait_until(
        [&] {
            return backend.status() == QStringLiteral("E2EE-сообщение отправлено") &&
                   bubbles() == QStringList({"всем привет"});
        },
        60000))
        << backend.status().toStdString() << " | " << bubbles().join(" | ").toStdString();
    for (const auto* member : {alice.get(), carol.get()}) {
        EXPECT_EQ(
            own_sync_cycle(*member),
            (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));
    }

    // Closing the window: the loop's next cycle finds it gone and its worker ends.
    app::QtThreadHandle handle = app::clone_qt_thread_handle(backend);
    w.unload();
    server().control("push_ws", {{"device_id", bob->device_id.to_string()}});
    EXPECT_TRUE(wait_until([&] { return handle.use_count() == 1; }, 60000));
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
