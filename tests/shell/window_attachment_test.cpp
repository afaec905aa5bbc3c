// Attachments through the real window of an activated device whose sync loop runs against
// the loopback test server: a file chosen in the picker is sent and reaches the peer; a
// file the peer sent is shown with its name and size and saved through the save dialog,
// which replaces a file of the user's only once it said it would.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window
// device's session and E2EE key.

#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "own_cycle.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/attachment.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/records/schema.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/sync/services.hpp"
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

class AttachmentWindow : public quorvel::testing::SharedServerSuite {};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sends a file as another client would: sealed, uploaded and queued for the peer device,
// then flushed by the sender's own sync cycle.
Uuid send_attachment_from(const Device& sender, const Uuid& conversation, const Uuid& peer,
                          const std::string& name, const std::string& bytes) {
    const Uuid event_id = Uuid::new_v4();
    auto sealed = crypto::encrypt_attachment(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), conversation,
        event_id, name, "text/plain");
    EXPECT_TRUE(sealed) << sealed.error().full();
    auto uploaded =
        run_async(blobs::upload_blob(sender.client(), conversation, sealed->ciphertext));
    EXPECT_TRUE(uploaded) << uploaded.error().full();
    const auto record =
        crypto::attachment_content_from_sealed(std::move(*sealed), uploaded->blob_id);
    outbox::OutgoingContent content{conversation, event_id, "attachment", {}, now_unix_ms()};
    records::serialize_attachment_content(record, content.body);
    auto queued = run_async(sync::select_peer_devices(sender.device_client(), content, peer));
    EXPECT_TRUE(queued) << queued.error().full();
    EXPECT_EQ(own_sync_cycle(sender),
              (std::vector<std::string>{"E2EE sync: отправлено 1, получено 0, расшифровано 0"}));
    return event_id;
}

TEST_F(AttachmentWindow, PickedFileIsSentAndAReceivedFileIsSaved) {
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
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
    ASSERT_EQ(own_sync_cycle(*alice), (std::vector<std::string>{"E2EE-синхронизация активна"}));

    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    const auto published = [&] {
        auto marker = store::get_client_metadata(bob->store, "e2ee_identity_published");
        return marker && *marker == std::optional<std::string>("1");
    };
    ASSERT_TRUE(wait_until([&] { return backend.online() && published(); }, 60000))
        << backend.status().toStdString();

    // Alice opens a direct conversation with Bob's device and sends him a file whose name
    // looks like markup.
    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    request.member_device_ids = {bob->device_id};
    auto created = run_async(api::create_conversation(
        *api::open_server_session(server().base_url(), alice->token), request));
    ASSERT_TRUE(created) << created.error().full();
    const Uuid conversation = created->conversation.id;
    const std::string sent_bytes(3000, 'q');
    const Uuid incoming = send_attachment_from(*alice, conversation, bob->device_id,
                                               "<img src=x>отчёт.txt", sent_bytes);

    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            // The row stands in the list before the sync loop has opened it.
            row = w.message_row_of(QString::fromStdString(incoming.to_string()));
            return row != nullptr && row->property("attachment").toBool();
        },
        60000))
        << backend.status().toStdString();
    // The name is shown as it stands, never as markup.
    const QString shown = w.item(QStringLiteral("messageText"), row)
                              ->property("textDocument")
                              .value<QQuickTextDocument*>()
                              ->textDocument()
                              ->toPlainText();
    EXPECT_EQ(shown, QStringLiteral("📎 <img src=x>отчёт.txt 2.9 KB"));

    // A click on the bubble opens the save dialog with the name proposed. Bob's folder of
    // downloads holds a folder of reports, where a file of his has the attachment's name.
    const std::filesystem::path downloads = local / "загрузки";
    std::filesystem::create_directories(downloads / "отчёты");
    const std::filesystem::path his_report = downloads / "отчёты" / "<img src=x>отчёт.txt";
    std::ofstream(his_report) << "мой отчёт";
    const std::filesystem::path hidden = downloads / ".скрытый.txt";
    std::ofstream(hidden) << "скрытое";
    const std::filesystem::path plan = downloads / "план.txt";
    std::ofstream(plan) << "план";
    const auto open_dialog = [&] {
        w.click(w.item(QStringLiteral("bubbleClickArea"), row));
        ASSERT_TRUE(wait_until(
            [&] { return w.js(QStringLiteral("attachmentSaveDialog.opened")).toBool(); }));
    };
    const auto entry = [&](const QString& text) -> QQuickItem* {
        for (QQuickItem* e : w.items(QStringLiteral("saveDialogEntry"))) {
            if (w.texts(e).join(QString()) == text) return e;
        }
        return nullptr;
    };
    const auto folder_shown = [&] {
        return w.item(QStringLiteral("saveDialogFolder"))->property("text").toString();
    };
    const auto notice_shown = [&] { return w.item(QStringLiteral("saveDialogNotice")) != nullptr; };
    const auto button_text = [&] {
        return w.item(QStringLiteral("saveDialogSaveButton"))->property("text").toString();
    };
    const auto type_name = [&](const QString& name) {
        w.click(w.item(QStringLiteral("saveDialogNameField")));
        w.clear_field();
        w.type(name);
        w.settle();
    };
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    const int index = w.js(QStringLiteral("attachmentSaveIndex")).toInt();
    EXPECT_EQ(backend.message_event_id(index), QString::fromStdString(incoming.to_string()));
    EXPECT_EQ(w.js(QStringLiteral("attachmentSaveDialog.selectedFile")).toUrl().fileName(),
              QStringLiteral("<img src=x>отчёт.txt"));
    // (The dialog starts in the working folder; it is taken to the downloads at once.)
    w.js(QStringLiteral("attachmentSaveDialog.openFolder('%1')")
             .arg(QUrl::fromLocalFile(QString::fromStdString(downloads.string())).toString()));
    ASSERT_TRUE(wait_until([&] { return entry(QStringLiteral("отчёты/")) != nullptr; }));
    EXPECT_FALSE(notice_shown());

    // Into the reports: once their list arrives the dialog says that Bob's file would be
    // replaced.
    w.click_found([&] { return entry(QStringLiteral("отчёты/")); });
    ASSERT_TRUE(wait_until(
        [&] { return folder_shown() == QString::fromStdString((downloads / "отчёты").string()); }));
    EXPECT_TRUE(wait_until(notice_shown)) << "no notice over " << his_report;
    EXPECT_EQ(button_text(), QStringLiteral("Заменить"));
    EXPECT_EQ(w.item(QStringLiteral("saveDialogNotice"))->property("text").toString(),
              QStringLiteral("Файл с таким именем уже есть в этой папке и будет заменён."));

    // Back up, where no file has that name, until another program renames one to it: the
    // list then changes without changing its length, and the dialog says so again.
    w.click(w.item(QStringLiteral("saveDialogUpButton")));
    ASSERT_TRUE(wait_until([&] { return entry(QStringLiteral("план.txt")) != nullptr; }));
    EXPECT_FALSE(notice_shown());
    EXPECT_EQ(button_text(), QStringLiteral("Сохранить"));
    const std::filesystem::path renamed = downloads / "<img src=x>отчёт.txt";
    std::filesystem::rename(plan, renamed);
    ASSERT_TRUE(
        wait_until([&] { return entry(QStringLiteral("<img src=x>отчёт.txt")) != nullptr; }));
    w.settle();
    EXPECT_TRUE(notice_shown());
    EXPECT_EQ(button_text(), QStringLiteral("Заменить"));

    // A new name of his own with blanks in it: saved there.
    const std::filesystem::path target = downloads / "сохранено с пробелом.txt";
    type_name(QStringLiteral("сохранено с пробелом.txt"));
    EXPECT_EQ(button_text(), QStringLiteral("Сохранить"));
    w.key(Qt::Key_Return);
    ASSERT_TRUE(
        wait_until([&] { return backend.status() == QStringLiteral("Файл сохранён"); }, 60000))
        << backend.status().toStdString();
    EXPECT_FALSE(w.js(QStringLiteral("attachmentSaveDialog.visible")).toBool());
    EXPECT_EQ(w.js(QStringLiteral("attachmentSaveIndex")).toInt(), -1);
    EXPECT_EQ(read_all(target), sent_bytes);

    // A file the list does not show (a hidden one here; one made a moment ago is the same)
    // is found when Save is pressed: nothing is written, and the dialog now says it would
    // be replaced, for that name only.
    ASSERT_NO_FATAL_FAILURE(open_dialog());
    type_name(QStringLiteral(".скрытый.txt"));
    EXPECT_FALSE(notice_shown());
    EXPECT_EQ(button_text(), QStringLiteral("Сохранить"));
    w.key(Qt::Key_Return);
    w.settle();
    EXPECT_TRUE(w.js(QStringLiteral("attachmentSaveDialog.visible")).toBool());
    EXPECT_TRUE(notice_shown());
    EXPECT_EQ(button_text(), QStringLiteral("Заменить"));
    EXPECT_FALSE(backend.busy());
    EXPECT_EQ(read_all(hidden), "скрытое");
    type_name(QStringLiteral(".другой.txt"));
    EXPECT_FALSE(notice_shown());
    type_name(QStringLiteral(".скрытый.txt"));
    EXPECT_TRUE(notice_shown());

    // Replace, now that the dialog said so: the file is the attachment, and nothing else is
    // left in the folder.
    w.key(Qt::Key_Return);
    ASSERT_TRUE(
        wait_until([&] { return backend.status() == QStringLiteral("Файл сохранён"); }, 60000))
        << backend.status().toStdString();
    EXPECT_FALSE(w.js(QStringLiteral("attachmentSaveDialog.visible")).toBool());
    EXPECT_EQ(read_all(hidden), sent_bytes);
    EXPECT_EQ(read_all(his_report), "мой отчёт");
    EXPECT_EQ(read_all(renamed), "план");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(downloads))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".скрытый.txt", "<img src=x>отчёт.txt", "отчёты",
                                               "сохранено с пробелом.txt"}));

    // Bob picks a file with blanks and Cyrillic letters in its path; it goes to Alice.
    const std::filesystem::path picked = local / "мой файл.json";
    {
        std::ofstream out(picked, std::ios::binary);
        out << R"({"ответ":42})";
    }
    w.click(w.item(QStringLiteral("attachButton")));
    ASSERT_TRUE(
        wait_until([&] { return w.js(QStringLiteral("attachmentPicker.visible")).toBool(); }));
    w.js(QStringLiteral("attachmentPicker.close(); attachmentPicker.selectedFile = '%1'; "
                        "attachmentPicker.accepted()")
             .arg(QUrl::fromLocalFile(QString::fromStdString(picked.string())).toString()));
    ASSERT_TRUE(
        wait_until([&] { return backend.status() == QStringLiteral("Файл отправлен"); }, 60000))
        << backend.status().toStdString();
    const int own = backend.message_count() - 1;
    EXPECT_TRUE(backend.message_is_own(own));
    EXPECT_EQ(backend.message_attachment_name(own), QStringLiteral("мой файл.json"));
    EXPECT_EQ(backend.message_attachment_size(own), QStringLiteral("17 B"));

    EXPECT_EQ(own_sync_cycle(*alice),
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));
    auto page = store::load_message_window(alice->store, conversation, alice->device_id, 50);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 2u);
    const auto& body = page->rows.back().body;
    auto record = json::read<records::AttachmentContent>(std::string(body.begin(), body.end()));
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ(record->file_name, "мой файл.json");
    EXPECT_EQ(record->mime, "application/json");
    auto blob = run_async(api::download_blob(alice->client(), record->blob_id));
    ASSERT_TRUE(blob);
    auto opened = crypto::decrypt_attachment(
        *record, std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()),
        conversation, page->rows.back().client_event_id);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), read_all(picked));
    w.unload();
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
