// The voice parts of the real window: the recording gesture on the composer's action button
// (hold and release, slide left to cancel, slide up to lock, the lock's cancel text) and the
// play button of a voice bubble. The default input is the clocked test device with an
// endless sine, the default output a file; the server address is a local port that refuses
// connections, so a finished note's send and a note's download fail with their texts (the
// download is held there first while the test looks at the playing bubble).
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the session.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQuickItem>

#include <cstdlib>
#include <optional>
#include <string>

#include "alsa_home.hpp"
#include "quorvel/api/session.hpp"
#include "seed_store.hpp"
#include "test_env.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::test::DrivenWindow;
using quorvel::test::pump;
using quorvel::test::seed_id;
using quorvel::test::wait_until;

const Uuid kUser = seed_id(1, 0xb0);
const Uuid kOwn = seed_id(1, 0xd0);
const Uuid kPeer = seed_id(2, 0xd0);
const Uuid kChat = seed_id(1, 0xc0);

// The server's port: bound and not listening, it refuses every connection at once, as a
// closed port does. While held it listens and answers nothing, so a request made then waits
// (its connection sits in the queue, its TLS greeting unanswered) until the release closes
// the socket, which resets the waiting connections, and binds the port again.
class HeldPort {
  public:
    HeldPort() {
        bind_socket(0);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) std::abort();
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    void hold() { ASSERT_EQ(::listen(fd_, 16), 0); }
    void release() {
        ::close(fd_);
        bind_socket(port_);
    }

  private:
    void bind_socket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::abort();
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};
std::optional<HeldPort> server_port;

class VoiceWindow : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* local_app_data = std::getenv("LOCALAPPDATA");
        ASSERT_NE(local_app_data, nullptr);
        const auto database = std::filesystem::path(local_app_data) / "Quorvel" / "client.sqlite3";
        std::filesystem::create_directories(database.parent_path());
        {
            test::StoreSeeder seed(database);
            const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
            seed.account(kUser, kOwn, "Алиса");
            seed.direct(kChat, "Борис", kOwn, kPeer, now - 60'000);
            seed.text(kChat, kPeer, "привет", now - 30'000);
            seed.voice(kChat, kPeer, 2500, {}, now - 20'000);
            seed.commit();
        }
        ASSERT_NO_FATAL_FAILURE(test::save_window_test_session());
        // The window's start-up server check answers on its own time and writes the status
        // line; the tests below read that line, so they start once the answer is in.
        static bool server_checked = false;
        window_.load([](ChatBackend& b) {
            QObject::connect(&b, &ChatBackend::statusChanged, [&b] {
                if (b.status() == QStringLiteral("Сервер недоступен")) server_checked = true;
            });
        });
        ASSERT_TRUE(wait_until([] { return server_checked; }));
        ASSERT_TRUE(wait_until([] { return backend().e2ee_ready(); }));
        ASSERT_TRUE(wait_until([] { return backend().message_count() == 2; }));
    }
    static void TearDownTestSuite() { window_.unload(); }

    void TearDown() override {
        // Every test leaves the window idle.
        EXPECT_TRUE(
            wait_until([] { return !backend().recording() && !backend().playing_voice(); }));
        w().js(QStringLiteral("recordLocked = false"));
    }

    static DrivenWindow& w() { return window_; }
    static ChatBackend& backend() { return window_.backend(); }
    static QQuickItem* action() { return w().item(QStringLiteral("actionArea")); }
    // The mouse area's own "enabled" (it shadows the item's).
    static bool action_enabled() { return action()->property("enabled").toBool(); }
    static QPoint action_centre() { return w().centre_of(action()); }
    static QString hint() {
        return w().item(QStringLiteral("recordingHint"))->property("text").toString();
    }
    static void press() {
        pump(20);
        QTest::mousePress(&w().window(), Qt::LeftButton, Qt::NoModifier, action_centre());
        QCoreApplication::processEvents();
    }
    static void move_by(int dx, int dy) {
        QTest::mouseMove(&w().window(), action_centre() + QPoint(dx, dy));
        QCoreApplication::processEvents();
    }
    static void release_at(QPoint offset = {}) {
        QTest::mouseRelease(&w().window(), Qt::LeftButton, Qt::NoModifier,
                            action_centre() + offset);
        QCoreApplication::processEvents();
    }

    // A cancelled recording shorter than a second ends as too short, not as cancelled: the
    // gestures that cancel wait until there is a note to discard.
    static void wait_long_enough() {
        ASSERT_TRUE(wait_until(
            [] { return w().js(QStringLiteral("recordingElapsedMs")).toInt() >= 1200; }));
    }

    static inline DrivenWindow window_;
};

TEST_F(VoiceWindow, HoldRecordsWithARunningClockAndReleaseSends) {
    ASSERT_TRUE(action_enabled());
    press();
    ASSERT_TRUE(backend().recording());
    EXPECT_EQ(backend().status(), QStringLiteral("Запись голосового · отпустите для отправки"));
    ASSERT_NE(w().item(QStringLiteral("recordingRow")), nullptr);
    EXPECT_EQ(hint(), QStringLiteral("↑ для фиксации · ← отмена"));
    // The text input and the attach button make room for the recording row.
    EXPECT_EQ(w().item(QStringLiteral("composerInput")), nullptr);
    ASSERT_TRUE(
        wait_until([] { return w().js(QStringLiteral("recordingElapsedMs")).toInt() >= 1200; }));
    EXPECT_EQ(
        w().text_of(w().item(QStringLiteral("recordingRow")), QStringLiteral("recordingClock")),
        w().js(QStringLiteral("formatRecording(recordingElapsedMs)")).toString());
    const int rows_before = backend().message_count();
    release_at();
    EXPECT_EQ(backend().status(), QStringLiteral("Шифруем и отправляем голосовое…"));
    ASSERT_TRUE(wait_until([] { return !backend().recording(); }));
    EXPECT_EQ(w().item(QStringLiteral("recordingRow")), nullptr);
    // The note was long enough: it is kept and shows as this device's pending note at once,
    // and the status line ends with the sending step's own outcome.
    ASSERT_EQ(backend().message_count(), rows_before + 1);
    const int note = rows_before;
    EXPECT_TRUE(backend().message_is_voice(note));
    EXPECT_TRUE(backend().message_is_own(note));
    EXPECT_TRUE(backend().message_is_pending(note));
    ASSERT_TRUE(wait_until([] {
        return backend().status() != QStringLiteral("Шифруем и отправляем голосовое…");
    })) << w().shown_statuses();
    EXPECT_NE(backend().status(), QStringLiteral("Голосовое слишком короткое"));
}

TEST_F(VoiceWindow, QuickTapIsTooShort) {
    press();
    release_at();
    ASSERT_TRUE(wait_until([] { return !backend().recording(); }));
    EXPECT_EQ(backend().status(), QStringLiteral("Голосовое слишком короткое"));
}

TEST_F(VoiceWindow, SlideLeftCancelsAndSlidingBackUndoesIt) {
    press();
    ASSERT_TRUE(backend().recording());
    wait_long_enough();
    move_by(-100, 0);
    EXPECT_TRUE(w().js(QStringLiteral("recordCancelling")).toBool());
    EXPECT_EQ(hint(), QStringLiteral("Отпустите для отмены"));
    move_by(-50, 0);  // back to the right of the threshold
    EXPECT_FALSE(w().js(QStringLiteral("recordCancelling")).toBool());
    move_by(-100, 0);
    release_at(QPoint(-100, 0));
    EXPECT_EQ(backend().status(), QStringLiteral("Запись отменена"));
    ASSERT_TRUE(wait_until([] { return !backend().recording(); }));
    EXPECT_EQ(backend().status(), QStringLiteral("Запись отменена"));
    EXPECT_FALSE(w().js(QStringLiteral("recordCancelling")).toBool());
}

TEST_F(VoiceWindow, SlideUpLocksAndTheCancelTextDiscards) {
    press();
    move_by(0, -80);
    EXPECT_TRUE(w().js(QStringLiteral("recordLocked")).toBool());
    EXPECT_EQ(hint(), QStringLiteral("Запись закреплена"));
    release_at(QPoint(0, -80));
    wait_long_enough();
    EXPECT_TRUE(backend().recording());  // releasing a locked recording keeps it going
    QQuickItem* cancel = w().item(QStringLiteral("recordingCancelButton"));
    ASSERT_NE(cancel, nullptr);
    w().click(cancel);
    EXPECT_FALSE(w().js(QStringLiteral("recordLocked")).toBool());
    EXPECT_EQ(backend().status(), QStringLiteral("Запись отменена"));
    ASSERT_TRUE(wait_until([] { return !backend().recording(); }));
    EXPECT_EQ(backend().status(), QStringLiteral("Запись отменена"));
}

TEST_F(VoiceWindow, LockedRecordingFinishesOnTheNextPress) {
    press();
    move_by(0, -80);
    EXPECT_TRUE(w().js(QStringLiteral("recordLocked")).toBool());
    release_at(QPoint(0, -80));
    wait_long_enough();
    ASSERT_TRUE(backend().recording()) << w().shown_statuses();
    press();
    EXPECT_FALSE(w().js(QStringLiteral("recordLocked")).toBool());
    EXPECT_EQ(backend().status(), QStringLiteral("Шифруем и отправляем голосовое…"));
    release_at();
    ASSERT_TRUE(wait_until([] { return !backend().recording(); }));
    EXPECT_NE(backend().status(), QStringLiteral("Голосовое слишком короткое"));
    EXPECT_NE(backend().status(), QStringLiteral("Запись отменена"));
}

TEST_F(VoiceWindow, VoiceBubbleClickPlaysAndTheActionButtonWaits) {
    QQuickItem* voice_row = nullptr;
    // A received note: one of this device's notes still waiting to be sent has nothing to play.
    for (QQuickItem* row : w().rows(QStringLiteral("messageRow"))) {
        const int index = row->property("index").toInt();
        if (backend().message_is_voice(index) && !backend().message_is_pending(index)) {
            voice_row = row;
        }
    }
    ASSERT_NE(voice_row, nullptr);
    // No waveform stored: the made-up shape, bar heights (b * 11 + i * 7) % 18 + 4.
    const int index = voice_row->property("index").toInt();
    EXPECT_EQ(backend().message_voice_peak(index, 0), (index * 7) % 18 + 4);
    // The download waits at the server until the bubble and the button have been looked at:
    // a refused one ends the playback before a busy machine gets to look.
    server_port->hold();
    w().click(w().item(QStringLiteral("bubbleClickArea"), voice_row));
    EXPECT_TRUE(backend().playing_voice());
    EXPECT_TRUE(w().take_status([](const QString& s) {
        return s == QStringLiteral("Загружаем и расшифровываем голосовое…");
    })) << w().shown_statuses();
    EXPECT_FALSE(action_enabled());
    EXPECT_TRUE(w().texts(voice_row).contains(QStringLiteral("Ⅱ")));
    server_port->release();
    ASSERT_TRUE(wait_until([] { return !backend().playing_voice(); }));
    EXPECT_TRUE(w().take_status([](const QString& s) {
        return s.startsWith(QStringLiteral("Не удалось расшифровать голосовое: "));
    })) << w().shown_statuses();
    EXPECT_TRUE(w().texts(voice_row).contains(QStringLiteral("▶")));
    EXPECT_TRUE(action_enabled());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    server_port.emplace();
    quorvel::test::ScopedEnv server("QUORVEL_SERVER_URL", server_port->url().c_str());
    // HOME is the keyring's; the sound devices come from a HOME of their own, set before
    // alsa-lib reads its configuration.
    quorvel::test::AlsaHome sound;
    sound.configure(std::string("pcm_type.qtclock { lib \"") + QTCLOCK_PLUGIN +
                    "\" }\npcm.!default { type asym capture.pcm { type qtclock rate 16000 "
                    "channels 1 paced true } playback.pcm { type file slave.pcm \"null\" file \"" +
                    sound.path("out.raw").string() + "\" format \"raw\" } }\n");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
