// Sending from the real window against the loopback test server: a long message is shown,
// copied and edited whole; what the user typed and the outbox never got comes back into the
// composer or the edit popup without overwriting what was typed since; a text handed over
// while the server hangs outlives a closed window and a killed process; Return sends while
// earlier sends are still handed over, each message on its own and in the order typed; the
// edit popup closes once its edit is taken, whatever else keeps the backend busy; and a
// window whose stored session is another device's says so and keeps what is typed.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window device's
// session and E2EE key.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "own_cycle.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/conversations.hpp"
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

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The texts of a conversation as a device's store shows them (edits folded in).
std::vector<std::string> stored_texts(const Device& device, const Uuid& conversation) {
    auto page = store::load_message_window(device.store, conversation, device.device_id, 50);
    std::vector<std::string> texts;
    if (page) {
        for (const auto& row : page->rows) texts.push_back(row.text);
    }
    return texts;
}

class SendingWindow : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        server().control("clear_injections");
        alice_ = ready("Alice");
        bob_ = ready("Bob");
        // A direct chat of the two, created by Alice and stored on her device.
        records::CreateConversationRequest request;
        request.kind = records::ConversationKind::direct;
        request.member_device_ids = {bob_->device_id};
        auto created = run_async(api::create_conversation(
            *api::open_server_session(server().base_url(), alice_->token), request));
        ASSERT_TRUE(created) << created.error().full();
        conversation_ = created->conversation.id;
        ASSERT_TRUE(
            store::save_conversation(alice_->store, created->conversation, "Боб", bob_->device_id));
    }
    void TearDown() override {
        window_.unload();
        server().control("release_stalled");
        server().control("clear_injections");
    }

    std::unique_ptr<Device> ready(const std::string& name) {
        auto device = sync::testing::make_device(server(), name, false);
        EXPECT_EQ(own_sync_cycle(*device), (std::vector<std::string>{"E2EE-синхронизация активна"}))
            << name;
        return device;
    }

    // The window over Alice's data directory, with `session_of`'s session in the keyring
    // (her own unless another device's is given) and her E2EE key.
    void open_window(const Device* session_of = nullptr) {
        prepare_data_directory(session_of);
        window_.load();
    }
    void prepare_data_directory(const Device* session_of = nullptr) {
        // Each Alice has a data directory path of her own. The sync loop of a closed window
        // lives on until the end of its cycle, up to the next wake-up: over one path named
        // anew for each test, it would pull the earlier Alice's events into this Alice's
        // store (from this store's cursor) and send from this store's outbox.
        static const std::filesystem::path base = std::getenv("LOCALAPPDATA");
        const std::filesystem::path local = base / ("alice-" + alice_->device_id.to_string());
        std::filesystem::create_directories(local);
        ASSERT_EQ(setenv("LOCALAPPDATA", local.c_str(), 1), 0);
        std::error_code ignored;
        std::filesystem::remove(local / "Quorvel", ignored);
        std::filesystem::create_directory_symlink(alice_->dir, local / "Quorvel");
        const Device& owner = session_of ? *session_of : *alice_;
        api::StoredSession session;
        session.version = 1;
        session.access_token = owner.token;
        session.refresh_token = owner.refresh_token;
        session.access_expires_at = "2999-01-01T00:00:00Z";
        session.refresh_expires_at = "2999-01-01T00:00:00Z";
        ASSERT_TRUE(api::save_stored_session(session));
        ASSERT_TRUE(
            secret_store::write_secret(secret_store::kPickleKeyEntry, hex_encode(alice_->key)));
    }
    void open_window_online() {
        open_window();
        ASSERT_TRUE(wait_until([&] { return backend().online() && backend().e2ee_ready(); }, 60000))
            << backend().status().toStdString();
    }

    DrivenWindow& w() { return window_; }
    ChatBackend& backend() { return window_.backend(); }
    QQuickItem* input() { return w().item(QStringLiteral("composerInput")); }
    QString composer_text() { return input()->property("text").toString(); }
    bool edit_popup_open() {
        return w().object(QStringLiteral("editPopup"))->property("visible").toBool();
    }
    QString edit_field_text() {
        return w().object(QStringLiteral("editField"))->property("text").toString();
    }
    std::string roster_path() const {
        return "/v2/conversations/" + conversation_.to_string() + "/delivery-roster";
    }

    // What the bubble of message row `index` shows, as plain text.
    QString bubble_text(int index) {
        QQuickItem* row = w().message_row_of(backend().message_event_id(index));
        if (row == nullptr) return QStringLiteral("<no row>");
        QQuickItem* text = w().item(QStringLiteral("messageText"), row);
        return text->property("textDocument")
            .value<QQuickTextDocument*>()
            ->textDocument()
            ->toPlainText()
            .trimmed();
    }
    // Opens the action menu of message row `index` and chooses the named entry.
    void choose(int index, const QString& entry) {
        QQuickItem* row = w().message_row_of(backend().message_event_id(index));
        ASSERT_NE(row, nullptr);
        w().click(w().item(QStringLiteral("bubble"), row), Qt::RightButton);
        ASSERT_TRUE(wait_until([&] { return w().item(entry) != nullptr; }));
        w().click(w().item(entry));
    }
    // The sync loop may write its own status over a step's outcome before the test reads
    // it: these wait until the window has shown the outcome (see DrivenWindow::take_status).
    void wait_status(const std::string& text) {
        ASSERT_TRUE(wait_until(
            [&] { return w().take_status([&](const QString& s) { return s == qs(text); }); },
            60000))
            << w().shown_statuses() << "\nwanted: " << text;
    }
    void wait_status_starting(const QString& start) {
        ASSERT_TRUE(wait_until([&] {
            return w().take_status([&](const QString& s) { return s.startsWith(start); });
        })) << w().shown_statuses()
            << "\nwanted: " << start.toStdString() << "...";
    }
    // The peer sends a text to Alice and its loop flushes it.
    void peer_sends(const std::string& text) {
        outbox::OutgoingContent content{conversation_, Uuid::new_v4(), "text",
                                        Bytes(text.begin(), text.end()), now_unix_ms()};
        auto queued =
            run_async(sync::select_peer_devices(bob_->device_client(), content, alice_->device_id));
        ASSERT_TRUE(queued) << queued.error().full();
        own_sync_cycle(*bob_);
    }

    std::unique_ptr<Device> alice_;
    std::unique_ptr<Device> bob_;
    Uuid conversation_;
    DrivenWindow window_;
};

// The other process of the hand-over test, run by start_hand_over_process below: a window
// over the data directory the test prepared types a text, presses Return and reports what
// it then shows (the composer, the rows, the last row and whether it is pending) on the
// descriptor it was given. Then it either closes its window and ends as the program does,
// once told to on the other descriptor it was given, or waits to be killed.
constexpr const char* kHandOverText = "QUORVEL_HAND_OVER_TEXT";
constexpr const char* kHandOverEnd = "QUORVEL_HAND_OVER_END";
constexpr const char* kHandOverReport = "QUORVEL_HAND_OVER_REPORT";
constexpr int kReportDescriptor = 50;
constexpr int kGoDescriptor = 51;

void report(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(kReportDescriptor, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
}

TEST(HandOverProcess, DISABLED_TypesReturnsAndEnds) {
    const char* text = std::getenv(kHandOverText);
    const char* end = std::getenv(kHandOverEnd);
    ASSERT_TRUE(text != nullptr && end != nullptr);
    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    ASSERT_TRUE(wait_until(
        [&] { return backend.e2ee_ready() && backend.conversation_count() == 1; }, 60000));
    QQuickItem* input = w.item(QStringLiteral("composerInput"));
    w.click(input);
    w.type(QString::fromUtf8(text));
    w.key(Qt::Key_Return);
    std::string shown = "handed over|" + input->property("text").toString().toStdString() + "|" +
                        std::to_string(backend.message_count());
    if (backend.message_count() > 0) {
        const int last = backend.message_count() - 1;
        shown += "|" + backend.message_at(last).toStdString() +
                 (backend.message_is_pending(last) ? "|pending" : "|not pending");
    }
    report(shown);
    if (std::string_view(end) == "close") {
        // The test tells it to close once the text's send hangs at the server: closed
        // sooner, the window would not have begun to send it.
        pollfd go{kGoDescriptor, POLLIN, 0};
        ASSERT_TRUE(wait_until([&] { return ::poll(&go, 1, 0) > 0; }, 600000));
        w.unload();
        report("closed");
        return;
    }
    wait_until([] { return false; }, 600000);
}

struct HandOverProcess {
    pid_t pid = 0;
    int reports = -1;
    int go = -1;  // a line written here tells a process that is to close to do so
};

// Runs this program again as the process above, with the environment of this one.
std::optional<HandOverProcess> start_hand_over_process(const std::string& text,
                                                       const std::string& end) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
    int go_ends[2];
    if (::pipe2(go_ends, O_CLOEXEC) != 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], kReportDescriptor);
    posix_spawn_file_actions_adddup2(&actions, go_ends[0], kGoDescriptor);
    setenv(kHandOverText, text.c_str(), 1);
    setenv(kHandOverEnd, end.c_str(), 1);
    setenv(kHandOverReport, "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string also_disabled = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=HandOverProcess.DISABLED_TypesReturnsAndEnds";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), also_disabled.data(), filter.data(),
                               nullptr};
    HandOverProcess process;
    const int spawned =
        posix_spawn(&process.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    unsetenv(kHandOverText);
    unsetenv(kHandOverEnd);
    unsetenv(kHandOverReport);
    ::close(pipe_ends[1]);
    ::close(go_ends[0]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        ::close(go_ends[1]);
        return std::nullopt;
    }
    process.reports = pipe_ends[0];
    process.go = go_ends[1];
    return process;
}

// The next line the process reports; empty once it has ended.
std::string next_report(const HandOverProcess& process) {
    std::string line;
    char c = 0;
    while (::read(process.reports, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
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

// The server goes quiet while the message is prepared, and the user types on. When the send
// fails, nothing was stored: the message comes back into the composer in front of what was
// typed meanwhile, which stays where it was, and the status says why. With the server back,
// Return sends what the composer holds.
TEST_F(SendingWindow, AFailedSendComesBackIntoTheComposerBeforeWhatWasTypedMeanwhile) {
    open_window_online();
    server().control("inject", {{"path", roster_path()}, {"stall", true}});
    w().click(input());
    w().type(QStringLiteral("Важное сообщение"));
    const std::size_t rosters = server().requests(roster_path()).size();
    w().key(Qt::Key_Return);
    EXPECT_EQ(composer_text(), QString());
    ASSERT_TRUE(wait_until([&] { return server().requests(roster_path()).size() > rosters; }));
    w().type(QStringLiteral("и ещё"));
    server().control("release_stalled");
    ASSERT_TRUE(wait_until([&] { return composer_text() != QStringLiteral("и ещё"); }, 60000));
    EXPECT_EQ(composer_text(), QStringLiteral("Важное сообщение и ещё"));
    EXPECT_EQ(input()->property("cursorPosition").toInt(), composer_text().size());
    wait_status_starting(QStringLiteral("E2EE-отправка не подготовлена: "));
    EXPECT_EQ(backend().message_count(), 0);

    w().key(Qt::Key_Return);
    wait_status("E2EE-сообщение отправлено");
    EXPECT_EQ(composer_text(), QString());
    ASSERT_EQ(backend().message_count(), 1);
    EXPECT_EQ(backend().message_at(0), QStringLiteral("Важное сообщение и ещё"));
}

// The server hangs while a message's roster is fetched. The window shows the text as a
// pending message from the moment Return hands it over; whether the window is then closed
// or the process killed, the next start gives the text back into its conversation's
// composer as it was typed, once, and with the server back Return sends it.
TEST_F(SendingWindow, AHandedOverTextOutlivesAClosedWindowAndAKilledProcess) {
    prepare_data_directory();
    server().control("inject", {{"path", roster_path()}, {"stall", true}, {"times", -1}});
    const std::vector<std::string> ends = {"close", "kill"};
    std::string text;
    for (const std::string& end : ends) {
        SCOPED_TRACE(end);
        const std::string message = "Не потеряй меня (" + end + ")";
        text = "  " + message;
        const std::size_t rosters = server().requests(roster_path()).size();
        auto process = start_hand_over_process(text, end);
        ASSERT_TRUE(process);
        EXPECT_EQ(next_report(*process), "handed over||1|" + message + "|pending");
        // The text is on its way: its roster request hangs at the server.
        ASSERT_TRUE(
            wait_until([&] { return server().requests(roster_path()).size() > rosters; }, 60000));
        if (end == "kill") {
            ASSERT_EQ(::kill(process->pid, SIGKILL), 0);
        } else {
            ASSERT_EQ(::write(process->go, "close\n", 6), 6);
            EXPECT_EQ(next_report(*process), "closed");
        }
        int status = 0;
        ASSERT_EQ(::waitpid(process->pid, &status, 0), process->pid);
        ::close(process->reports);
        ::close(process->go);
        if (end == "close") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        window_.load();
        ASSERT_TRUE(wait_until([&] { return composer_text() == qs(text); }))
            << composer_text().toStdString();
        EXPECT_EQ(backend().message_count(), 0) << "the message is not in the outbox as well";
        if (end != ends.back()) window_.unload();
    }

    server().control("clear_injections");
    server().control("release_stalled");
    ASSERT_TRUE(wait_until([&] { return backend().online(); }, 60000));
    w().click(input());
    w().key(Qt::Key_Return);
    EXPECT_EQ(composer_text(), QString());
    ASSERT_TRUE(wait_until(
        [&] { return backend().message_count() == 1 && !backend().message_is_pending(0); }, 60000))
        << backend().status().toStdString();
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_),
              (std::vector<std::string>{"Не потеряй меня (kill)"}));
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

// The edit popup closes once its edit is taken, even while another operation keeps the
// backend busy, so no second Save can queue the same edit again. An edit that fails before
// it is stored opens the popup again with the text as typed, for the same message.
TEST_F(SendingWindow, TheEditPopupClosesOnceItsEditIsTakenAndComesBackWithAFailedOne) {
    open_window_online();
    w().click(input());
    w().type(QStringLiteral("черновик"));
    w().key(Qt::Key_Return);
    wait_status("E2EE-сообщение отправлено");
    ASSERT_EQ(backend().message_count(), 1);
    const QString message = backend().message_event_id(0);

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
    const auto events =
        server().control("events", {{"device_id", bob_->device_id.to_string()}}).at("events");
    EXPECT_EQ(events.as_array().size(), 2u);

    server().control("inject", {{"path", roster_path()}, {"stall", true}});
    choose(0, QStringLiteral("editEntry"));
    ASSERT_TRUE(wait_until([&] { return edit_popup_open(); }));
    w().clear_field();
    w().type(QStringLiteral("  ещё раз исправлено"));
    const std::size_t rosters = server().requests(roster_path()).size();
    w().key(Qt::Key_Return);
    EXPECT_FALSE(edit_popup_open());
    ASSERT_TRUE(wait_until([&] { return server().requests(roster_path()).size() > rosters; }));
    server().control("release_stalled");
    ASSERT_TRUE(wait_until([&] { return edit_popup_open(); }, 60000))
        << backend().status().toStdString();
    EXPECT_EQ(edit_field_text(), QStringLiteral("  ещё раз исправлено"));
    EXPECT_EQ(w().js(QStringLiteral("root.editMessageEventId")).toString(), message);
    EXPECT_EQ(w().focus_name(), QStringLiteral("editField"));
    wait_status_starting(QStringLiteral("Изменение не зашифровано: "));
    EXPECT_EQ(backend().message_at(0), QStringLiteral("исправлено"));

    w().key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !edit_popup_open(); }));
    wait_status("Сообщение изменено");
    EXPECT_EQ(backend().message_at(0), QStringLiteral("ещё раз исправлено"));
    own_sync_cycle(*bob_);
    EXPECT_EQ(stored_texts(*bob_, conversation_), (std::vector<std::string>{"ещё раз исправлено"}));
}

// Another activation of this user replaced the stored session with its device's: the window
// does not look signed in and online, it says plainly what is wrong, a message queued before
// says in its row why it waits, and a message typed there stays in the composer; nothing is
// sent as the other device.
TEST_F(SendingWindow, AStoredSessionOfAnotherDeviceIsToldAndWhatIsTypedStays) {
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
    QQuickItem* row = w().message_row_of(backend().message_event_id(0));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(w().item(QStringLiteral("metaLine"), row)
                    ->property("text")
                    .toString()
                    .endsWith(QStringLiteral(" · в очереди · сессия у другого устройства")))
        << w().item(QStringLiteral("metaLine"), row)->property("text").toString().toStdString();

    w().click(input());
    w().type(QStringLiteral("Это не должно пропасть"));
    w().key(Qt::Key_Return);
    EXPECT_EQ(composer_text(), QStringLiteral("Это не должно пропасть"));
    EXPECT_EQ(backend().status(), qs(std::string(sync::kStatusSessionElsewhere)));
    EXPECT_EQ(backend().message_count(), 1);
    pump(300);
    EXPECT_TRUE(server().requests("/v2/events").empty());
    EXPECT_TRUE(server().requests(roster_path()).empty());
    EXPECT_TRUE(server().requests("/v2/sync").empty());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    // The hand-over process works in the data directory of the test that started it.
    std::optional<quorvel::test::ScopedEnv> local;
    if (std::getenv(kHandOverReport) == nullptr) {
        local.emplace("LOCALAPPDATA", (data.path() / "lad").c_str());
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
