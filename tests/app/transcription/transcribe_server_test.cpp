// Transcribing a voice note from the backend: the real voice note comes from the loopback
// test server, the model and the tool from the loopback download server, and the result
// reaches the status line, the transcript revision and the store.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/transcription/transcribe.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "quorvel/store/conversations.hpp"
#include "server_suite.hpp"
#include "transcribe_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::test::DownloadServer;
using quorvel::test::pump_until;
namespace fs = std::filesystem;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

class TranscribeTest : public quorvel::testing::SharedServerSuite {
  protected:
    static void SetUpTestSuite() {
        SharedServerSuite::SetUpTestSuite();
        downloads_ = new DownloadServer(server().ca_file());
        setenv("SSL_CERT_FILE", downloads_->ca_bundle().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete downloads_;
        downloads_ = nullptr;
        SharedServerSuite::TearDownTestSuite();
    }
    void SetUp() override {
        data_ = quorvel::test::make_temp_dir("quorvel-transcribe");
        setenv("LOCALAPPDATA", data_.c_str(), 1);
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        device_ = sync::testing::make_device(server(), "Voice");
        note_ = quorvel::test::seed_voice_note(*device_, 1'700'000'000'000);
        quorvel::test::serve_speech_downloads(*downloads_, device_->store);
        // Runs make their scratch directories here, so what they leave behind shows.
        scratch_ = data_ / "tmp";
        fs::create_directories(scratch_);
        setenv("TMPDIR", scratch_.c_str(), 1);
    }
    void TearDown() override {
        windows_.clear();
        QCoreApplication::processEvents();
        unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    // A window over the device's store with its session and key, the conversation selected.
    ChatBackend& open_window() {
        windows_.push_back(std::make_unique<ChatBackend>());
        ChatBackend& window = *windows_.back();
        ChatBackendState& state = backend_state_mut(window);
        state.store_path = device_->store.path;
        state.access_token = device_->token;
        state.e2ee_store_key = device_->key;
        set_device_id(window, qstring_from_utf8(device_->device_id.to_string()));
        state.selected_conversation = note_.conversation;
        refresh_views(window);
        return window;
    }

    static int row_of(const ChatBackend& window, const Uuid& event) {
        for (int i = 0; i < window.message_count(); ++i) {
            if (window.message_event_id(i) == QString::fromStdString(event.to_string())) return i;
        }
        ADD_FAILURE() << "no row for " << event.to_string();
        return -1;
    }

    // Starts a transcription of `row` and waits for its result on the status line.
    static QString transcribe(ChatBackend& window, int row) {
        window.transcribe_voice(row);
        EXPECT_EQ(window.status().toStdString(), "Локальная транскрипция · подготовка модели…");
        EXPECT_TRUE(pump_until([&] { return window.status().startsWith("Транскрипция"); }))
            << window.status().toStdString();
        return window.status();
    }

    std::size_t downloads() const { return downloads_->requests().size(); }
    bool scratch_empty() const { return fs::is_empty(scratch_); }

    static inline DownloadServer* downloads_ = nullptr;
    fs::path data_;
    fs::path scratch_;
    std::unique_ptr<Device> device_;
    quorvel::test::SeededVoiceNote note_;
    std::vector<std::unique_ptr<ChatBackend>> windows_;
};

TEST_F(TranscribeTest, VoiceNoteIsTranscribedStoredAndShownAfterARestart) {
    ChatBackend& window = open_window();
    const int voice = row_of(window, note_.voice_event);
    ASSERT_GE(voice, 0);
    EXPECT_EQ(window.message_transcript(voice), QString());
    QSignalSpy revision(&window, &ChatBackend::transcript_revisionChanged);
    const auto before = downloads();

    // The tool got the decrypted note's WAV and "-l ru" (the language is Russian by
    // default); the status counts characters, not bytes.
    const std::string expected = "голосовая заметка ru " + std::to_string(note_.wav_size);
    EXPECT_EQ(transcribe(window, voice).toStdString(),
              "Транскрипция готова · " + std::to_string(QString::fromStdString(expected).size()) +
                  " символов");
    EXPECT_EQ(window.message_transcript(voice).toStdString(), expected);
    EXPECT_EQ(window.transcript_revision(), 1);
    EXPECT_EQ(revision.count(), 1);
    EXPECT_EQ(downloads(), before + 2);
    EXPECT_TRUE(scratch_empty());
    auto stored = store::load_voice_transcript(device_->store, note_.voice_event);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, expected);

    // English, and a second run replaces the stored text without downloading again.
    window.update_language(QStringLiteral("en"));
    const std::string english = "голосовая заметка en " + std::to_string(note_.wav_size);
    EXPECT_EQ(transcribe(window, voice).toStdString(),
              "Транскрипция готова · " + std::to_string(QString::fromStdString(english).size()) +
                  " символов");
    EXPECT_EQ(window.message_transcript(voice).toStdString(), english);
    EXPECT_EQ(downloads(), before + 2);

    // A new window over the same store shows the stored text; nothing runs or downloads.
    windows_.clear();
    fs::remove_all(data_ / "Quorvel" / "asr");
    ChatBackend& again = open_window();
    EXPECT_EQ(again.message_transcript(row_of(again, note_.voice_event)).toStdString(), english);
    EXPECT_EQ(again.message_transcript(row_of(again, note_.text_event)), QString());
    EXPECT_EQ(downloads(), before + 2);
}

TEST_F(TranscribeTest, RefusalsStartNothing) {
    ChatBackend& window = open_window();
    const int text = row_of(window, note_.text_event);
    const int voice = row_of(window, note_.voice_event);
    const auto before = downloads();

    // A text row: the user is told, nothing starts.
    window.transcribe_voice(text);
    EXPECT_EQ(window.status().toStdString(), "Для транскрипции выберите голосовое сообщение");
    // Out of range: silent.
    window.setStatus(QStringLiteral("s"));
    window.transcribe_voice(window.message_count());
    EXPECT_EQ(window.status(), QStringLiteral("s"));
    // Without a session, a key or a usable device id: silent too.
    backend_state_mut(window).access_token.reset();
    window.transcribe_voice(voice);
    backend_state_mut(window).access_token = device_->token;
    backend_state_mut(window).e2ee_store_key.reset();
    window.transcribe_voice(voice);
    backend_state_mut(window).e2ee_store_key = device_->key;
    set_device_id(window, QStringLiteral("not a device"));
    window.transcribe_voice(voice);
    EXPECT_EQ(window.status(), QStringLiteral("s"));

    quorvel::test::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(window.transcript_revision(), 0);
    EXPECT_EQ(downloads(), before);
}

TEST_F(TranscribeTest, FailuresReachTheStatusLineAndStoreNothing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string status_prefix;
    };
    quorvel::test::StoreSeeder settings(device_->store.path);
    // A voice note whose blob the server never had.
    settings.set_next_sequence(100);
    const Uuid lost =
        settings.voice(note_.conversation, Uuid::new_v4(), 1500, {1, 2, 3}, 1'700'000'000'100);
    settings.commit();
    const std::vector<Case> cases{
        {"model server error",
         [&] { settings.setting(kAsrModelUrlKey, downloads_->url("status", "503")); },
         "Транскрипция: Сервер модели вернул ошибку"},
        {"voice note blob missing",
         [&] { settings.setting(kAsrModelUrlKey, downloads_->url("files", "model")); },
         "Транскрипция: Не удалось расшифровать голосовое: "},
    };
    ChatBackend& window = open_window();
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const int voice = row_of(window, c.name == "model server error" ? note_.voice_event : lost);
        const QString status = transcribe(window, voice);
        EXPECT_TRUE(status.startsWith(QString::fromStdString(c.status_prefix)))
            << status.toStdString();
        EXPECT_EQ(window.transcript_revision(), ++runs);
        EXPECT_EQ(window.message_transcript(voice), QString());
    }
}

// What the README tells a user who tries "CC" is what the status line shows: offline, the
// model cannot be downloaded; with the model and no speech tool configured (none is
// compiled in), the tool cannot be.
TEST_F(TranscribeTest, TheReadmeQuotesWhatTheStatusLineShows) {
    const char* source_dir = std::getenv("QUORVEL_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    std::ifstream file(fs::path(source_dir) / "README.md");
    ASSERT_TRUE(file);
    const std::string readme{std::istreambuf_iterator<char>(file), {}};

    quorvel::test::StoreSeeder settings(device_->store.path);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string status;
    };
    const std::vector<Case> cases{
        {"offline", [&] { settings.setting(kAsrModelUrlKey, "https://127.0.0.1:9/ggml-tiny.bin"); },
         "Транскрипция: Не удалось загрузить локальную ASR-модель"},
        {"no speech tool configured",
         [&] {
             settings.setting(kAsrModelUrlKey, downloads_->url("files", "model"));
             settings.setting(kAsrEngineUrlKey, "");
         },
         "Транскрипция: Не удалось загрузить ASR-движок"},
    };
    ChatBackend& window = open_window();
    const int voice = row_of(window, note_.voice_event);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(transcribe(window, voice).toStdString(), c.status);
        EXPECT_NE(readme.find('"' + c.status + '"'), std::string::npos)
            << "README.md does not quote it";
    }
}

// A voice note that cannot be downloaded or opened reads the same whether it was to be played
// or transcribed: the error's own text after the same words, not its whole cause chain.
TEST_F(TranscribeTest, AnUnopenableNoteReadsAsItDoesWhenPlayed) {
    quorvel::test::StoreSeeder seeder(device_->store.path);
    seeder.set_next_sequence(100);
    const std::string not_a_record = R"({"version":1})";
    const Uuid unreadable =
        seeder.event(note_.conversation, Uuid::new_v4(), "voice",
                     Bytes(not_a_record.begin(), not_a_record.end()), 1'700'000'000'100);
    const Uuid lost =
        seeder.voice(note_.conversation, Uuid::new_v4(), 1500, {1, 2, 3}, 1'700'000'000'200);
    seeder.commit();
    ChatBackend& window = open_window();
    for (const Uuid& event : {unreadable, lost}) {
        SCOPED_TRACE(event == lost ? "blob missing" : "record unreadable");
        const int row = row_of(window, event);
        window.play_voice(row);
        ASSERT_TRUE(pump_until([&] { return !window.playing_voice(); }));
        const QString played = window.status();
        EXPECT_TRUE(played.startsWith(QStringLiteral("Не удалось расшифровать голосовое: ")))
            << played.toStdString();
        EXPECT_EQ(transcribe(window, row).toStdString(), "Транскрипция: " + played.toStdString());
    }
}

}  // namespace
