// The transcript line under a voice bubble, in the real window of an activated device: its
// "CC" button transcribes a real voice note from the loopback test server with a model and a
// stand-in tool from the loopback download server, the bubble grows by the divider and the
// transcript, and a restarted window shows the stored text without running anything.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the device's session
// and E2EE key.

#include <QGuiApplication>

#include <filesystem>

#include "quorvel/api/session.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "server_suite.hpp"
#include "test_env.hpp"
#include "transcribe_fixture.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::test::DownloadServer;
using quorvel::test::DrivenWindow;
using quorvel::test::wait_until;
namespace fs = std::filesystem;

class TranscriptWindow : public quorvel::testing::SharedServerSuite {};

TEST_F(TranscriptWindow, TranscriptAppearsUnderTheVoiceBubbleAndStaysAfterARestart) {
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
    DownloadServer downloads(server().ca_file());
    setenv("SSL_CERT_FILE", downloads.ca_bundle().c_str(), 1);

    auto bob = sync::testing::make_device(server(), "Bob");
    const auto note = quorvel::test::seed_voice_note(*bob, 1'700'000'000'000);
    quorvel::test::serve_speech_downloads(downloads, bob->store);

    const fs::path local = std::getenv("LOCALAPPDATA");
    fs::create_directories(local);
    fs::create_directory_symlink(bob->dir, local / "Quorvel");
    api::StoredSession session;
    session.version = 1;
    session.access_token = bob->token;
    session.refresh_token = bob->refresh_token;
    session.access_expires_at = "2999-01-01T00:00:00Z";
    ASSERT_TRUE(api::save_stored_session(session));
    ASSERT_TRUE(secret_store::write_secret(secret_store::kPickleKeyEntry, hex_encode(bob->key)));

    const QString voice_id = QString::fromStdString(note.voice_event.to_string());
    const QString expected =
        QStringLiteral("голосовая заметка ru %1").arg(static_cast<qulonglong>(note.wav_size));
    DrivenWindow w;
    auto open_conversation = [&] {
        w.load();
        ASSERT_TRUE(wait_until([&] { return w.conversation_row(0) != nullptr; }, 60000));
        w.click(w.conversation_row(0));
        ASSERT_TRUE(wait_until([&] { return w.message_row_of(voice_id) != nullptr; }, 60000));
    };

    open_conversation();
    ChatBackend& backend = w.backend();
    QQuickItem* row = w.message_row_of(voice_id);
    QQuickItem* bubble = w.item(QStringLiteral("bubble"), row);
    // Hidden until there is a transcript, so taken from the row rather than found on screen.
    auto* transcript = row->property("transcriptText").value<QQuickItem*>();
    ASSERT_NE(bubble, nullptr);
    ASSERT_NE(transcript, nullptr);
    EXPECT_FALSE(transcript->isVisible());
    EXPECT_EQ(bubble->height(), 70.0);

    w.click(w.item(QStringLiteral("transcribeButton"), row));
    ASSERT_TRUE(wait_until(
        [&] { return backend.status().startsWith(QStringLiteral("Транскрипция")); }, 120000))
        << backend.status().toStdString();
    EXPECT_EQ(backend.status(),
              QStringLiteral("Транскрипция готова · %1 символов").arg(expected.size()));
    // A drawn frame has laid the grown row out.
    w.settle();
    // The same row, grown by the divider, the transcript and 24 px.
    EXPECT_EQ(w.message_row_of(voice_id), row);
    ASSERT_TRUE(transcript->isVisible());
    EXPECT_EQ(transcript->property("text").toString(), expected);
    EXPECT_GT(transcript->height(), 0.0);
    EXPECT_EQ(bubble->height(), 70.0 + 1.0 + transcript->height() + 24.0);
    EXPECT_EQ(transcript->y(), 81.0);
    const std::size_t requests = downloads.requests().size();
    EXPECT_EQ(requests, 2u);

    // A restarted window shows it again; the tool is gone, so nothing could have run.
    w.unload();
    fs::remove_all(bob->dir / "asr");
    open_conversation();
    QQuickItem* shown = w.item(QStringLiteral("transcriptText"), w.message_row_of(voice_id));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->property("text").toString(), expected);
    EXPECT_EQ(downloads.requests().size(), requests);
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
