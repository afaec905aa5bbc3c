// Attachments through the real window of an activated device whose sync loop runs against
// the loopback test server: a file chosen in the picker is sent and reaches the peer; a
// file the peer sent is shown with its name and size and saved through the save dialog.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window
// device's session and E2EE key.

#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>
#include <QUrl>

#include <filesystem>
#include <fstream>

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

    // A click on the bubble opens the save dialog with the name proposed; Bob accepts a
    // path of his own. (The dialog's own list cannot name a new file offscreen: the path is
    // set on the dialog and its acceptance signalled as the platform dialog does.)
    w.click(w.item(QStringLiteral("bubbleClickArea"), row));
    ASSERT_TRUE(
        wait_until([&] { return w.js(QStringLiteral("attachmentSaveDialog.visible")).toBool(); }));
    const int index = w.js(QStringLiteral("attachmentSaveIndex")).toInt();
    EXPECT_EQ(backend.message_event_id(index), QString::fromStdString(incoming.to_string()));
    EXPECT_EQ(w.js(QStringLiteral("attachmentSaveDialog.selectedFile")).toUrl().fileName(),
              QStringLiteral("<img src=x>отчёт.txt"));
    const std::filesystem::path target = local / "сохранено с пробелом.txt";
    w.js(QStringLiteral("attachmentSaveDialog.close(); attachmentSaveDialog.selectedFile = '%1'; "
                        "attachmentSaveDialog.accepted()")
             .arg(QUrl::fromLocalFile(QString::fromStdString(target.string())).toString()));
    ASSERT_TRUE(
        wait_until([&] { return backend.status() == QStringLiteral("Файл сохранён"); }, 60000))
        << backend.status().toStdString();
    EXPECT_EQ(w.js(QStringLiteral("attachmentSaveIndex")).toInt(), -1);
    EXPECT_EQ(read_all(target), sent_bytes);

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
