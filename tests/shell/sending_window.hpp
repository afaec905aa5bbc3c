#pragma once
// The real window over the data directory of a device of the loopback test server, for the
// sending tests: Alice's window, her direct chat with Bob (and, where a test asks for it, a
// second one with Kira), and what the tests read of the window, the server and the peers.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window device's
// session and E2EE key.

#include <QQuickTextDocument>
#include <QTextDocument>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "quorvel/store/handed_over.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"
#include "window_drive.hpp"

namespace quorvel::test {

using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::testing::run_async;

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// The texts of a conversation as a device's store shows them (edits folded in), in the
// store's order.
inline std::vector<std::string> stored_texts(const Device& device, const Uuid& conversation) {
    auto page = store::load_message_window(device.store, conversation, device.device_id, 50);
    std::vector<std::string> texts;
    if (page) {
        for (const auto& row : page->rows) texts.push_back(row.text);
    }
    return texts;
}

// The kinds of the items of a conversation as a device's store shows them, in order.
inline std::vector<std::string> stored_kinds(const Device& device, const Uuid& conversation) {
    auto page = store::load_message_window(device.store, conversation, device.device_id, 50);
    std::vector<std::string> kinds;
    if (page) {
        for (const auto& row : page->rows) kinds.push_back(row.content_kind);
    }
    return kinds;
}

// The message rows the window shows for the selected conversation, in order: each row's
// text, with " (в очереди)" after it while it is pending.
inline std::vector<std::string> shown_rows(const ChatBackend& backend) {
    std::vector<std::string> rows;
    for (int i = 0; i < backend.message_count(); ++i) {
        rows.push_back(backend.message_at(i).toStdString() +
                       (backend.message_is_pending(i) ? " (в очереди)" : ""));
    }
    return rows;
}

inline std::string pending(const std::string& text) { return text + " (в очереди)"; }

// Opens the action menu of message row `index` and chooses the named entry.
inline void choose_entry(DrivenWindow& window, int index, const QString& entry) {
    QQuickItem* row = window.message_row_of(window.backend().message_event_id(index));
    ASSERT_NE(row, nullptr);
    window.click(window.item(QStringLiteral("bubble"), row), Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return window.item(entry) != nullptr; }));
    window.click(window.item(entry));
}

// Clicks the conversation's row in the list and waits until the window shows it.
inline void select_conversation(DrivenWindow& window, const Uuid& conversation) {
    const QString id = qs(conversation.to_string());
    window.click_found([&]() -> QQuickItem* {
        for (int i = 0; i < window.backend().conversation_count(); ++i) {
            if (window.backend().conversation_id_at(i) == id) {
                return window.item(QStringLiteral("conversationRowArea"),
                                   window.conversation_row(i));
            }
        }
        return nullptr;
    });
    ASSERT_TRUE(wait_until([&] { return window.backend().selected_conversation_id() == id; }))
        << conversation.to_string();
}

class SendingWindow : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        server().control("clear_injections");
        alice_ = ready("Alice");
        bob_ = ready("Bob");
        conversation_ = direct_chat(*bob_, "Боб");
    }
    void TearDown() override {
        window_.unload();
        server().control("clear_injections");
        server().control("release_stalled");
        server().control("release_held");
    }

    std::unique_ptr<Device> ready(const std::string& name) {
        auto device = sync::testing::make_device(server(), name, false);
        EXPECT_EQ(own_sync_cycle(*device), (std::vector<std::string>{"E2EE-синхронизация активна"}))
            << name;
        return device;
    }

    // A direct chat of Alice with `peer`, created by Alice and stored on her device.
    Uuid direct_chat(const Device& peer, const std::string& title) {
        records::CreateConversationRequest request;
        request.kind = records::ConversationKind::direct;
        request.member_device_ids = {peer.device_id};
        auto created = run_async(api::create_conversation(
            *api::open_server_session(server().base_url(), alice_->token), request));
        EXPECT_TRUE(created) << created.error().full();
        if (!created) return Uuid();
        EXPECT_TRUE(
            store::save_conversation(alice_->store, created->conversation, title, peer.device_id));
        return created->conversation.id;
    }
    // Kira and Alice's direct chat with her, beside the one with Bob.
    void add_second_chat() {
        kira_ = ready("Kira");
        other_ = direct_chat(*kira_, "Кира");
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
    // The edit popup is made the first time it is needed.
    bool edit_popup_open() {
        QObject* popup = w().window().findChild<QObject*>(QStringLiteral("editPopup"));
        return popup != nullptr && popup->property("visible").toBool();
    }
    QString edit_field_text() {
        return w().object(QStringLiteral("editField"))->property("text").toString();
    }
    std::string roster_path() const { return roster_path(conversation_); }
    static std::string roster_path(const Uuid& conversation) {
        return "/v2/conversations/" + conversation.to_string() + "/delivery-roster";
    }
    // The events the server holds for a device: each message, edit, file or note sent to
    // it once is one of them.
    std::size_t events_for(const Device& device) {
        return server()
            .control("events", {{"device_id", device.device_id.to_string()}})
            .at("events")
            .as_array()
            .size();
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
    void choose(int index, const QString& entry) { choose_entry(w(), index, entry); }
    // Clicks the conversation's row in the list and waits until the window shows it.
    void select(const Uuid& conversation) { select_conversation(w(), conversation); }
    // Whether every row the window shows for the selected conversation has left the
    // queue (and there is one at least).
    bool all_sent() {
        for (int i = 0; i < backend().message_count(); ++i) {
            if (backend().message_is_pending(i)) return false;
        }
        return backend().message_count() > 0;
    }
    // What cannot go now goes with the sync loop's next cycle: this wakes the window's loop
    // (the server tells its socket that something came) until `done` holds. A wake-up
    // while the sending of earlier items is still at work leaves a held item for the
    // cycle after; the next one takes it.
    bool wake_until(const std::function<bool()>& done, int cap_ms = 90000) {
        QDeadlineTimer limit(cap_ms);
        while (!done()) {
            if (limit.hasExpired()) return false;
            server().control("push_ws", {{"device_id", alice_->device_id.to_string()}});
            wait_until(done, 1000);
        }
        return true;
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
        ASSERT_TRUE(wait_until(
            [&] { return w().take_status([&](const QString& s) { return s.startsWith(start); }); },
            60000))
            << w().shown_statuses() << "\nwanted: " << start.toStdString() << "...";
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
    std::unique_ptr<Device> kira_;
    Uuid conversation_;  // Alice and Bob
    Uuid other_;         // Alice and Kira, once add_second_chat made it
    DrivenWindow window_;
};

}  // namespace quorvel::test
