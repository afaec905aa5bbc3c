// Controls of the real window over a seeded data directory: colours read from the rendered
// window in the light theme, the own device id in the sidebar footer, the dialog that saves
// an attachment, and text pasted into the one-line composer.
//
// Runs inside a private keyring (tests/api/with_keyring.sh): the account's session is in
// the Secret Service, so the device starts activated. The server address points at a closed
// local port, so the sync loop the window starts gives up at once.

#include <QClipboard>
#include <QColor>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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

// A name as long as a sender may make it: 200 characters, words and all.
const std::string kLongName = [] {
    std::string name;
    while (name.size() < 190) name += "квартальный_отчёт_";
    QString text = QString::fromStdString(name).left(196) + QStringLiteral(".pdf");
    return text.toStdString();
}();

constexpr std::int64_t kMinute = 60'000;

// ---------------------------------------------------------------- reading colours

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What the rendered window shows of `item`: the colour at `background_at` (a point of the
// item's parent, where nothing but the background is drawn) and the strongest contrast any
// pixel inside the item's box makes with it.
struct Reading {
    QColor background;
    double ratio = 0;
};

Reading read_colours(QQuickWindow& window, QQuickItem* item, QPointF background_at) {
    const QImage image = window.grabWindow();
    const qreal scale = image.devicePixelRatio();
    const auto pixel = [&](QPointF scene) {
        return image.pixelColor(QPoint(int(scene.x() * scale), int(scene.y() * scale)));
    };
    Reading r;
    r.background = pixel(item->parentItem()->mapToScene(background_at));
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    for (int y = int(box.top() * scale); y < int(box.bottom() * scale); ++y) {
        for (int x = int(box.left() * scale); x < int(box.right() * scale); ++x) {
            r.ratio = std::max(r.ratio, contrast(r.background, image.pixelColor(x, y)));
        }
    }
    return r;
}

// ---------------------------------------------------------------- the window

class Controls : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::filesystem::path local = std::getenv("LOCALAPPDATA");
        const auto database = local / "Quorvel" / "client.sqlite3";
        std::filesystem::create_directories(database.parent_path());
        test::StoreSeeder seed(database);
        const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
        seed.account(kUser, kOwn, "Алиса");
        seed.direct(kChat, "Борис", kOwn, kPeer, now - 60 * kMinute);
        seed.text(kChat, kPeer, "привет", now - 10 * kMinute);
        std::vector<std::uint8_t> waveform;
        for (int i = 0; i < 40; ++i) waveform.push_back(static_cast<std::uint8_t>(10 + i % 20));
        seed.voice(kChat, kPeer, 4000, waveform, now - 9 * kMinute);
        seed.attachment(kChat, kPeer, kLongName, "application/pdf", 123456, now - 8 * kMinute);
        seed.voice(kChat, kOwn, 3000, waveform, now - 7 * kMinute);
        seed.commit();

        api::StoredSession session;
        session.version = 1;
        session.access_token = "window-test-token";
        session.refresh_token = "window-test-refresh";
        session.access_expires_at = "2999-01-01T00:00:00Z";
        ASSERT_TRUE(api::save_stored_session(session));

        window_.load();
        ASSERT_TRUE(wait_until([] { return w().rows(QStringLiteral("messageRow")).size() == 4; }));
        backend().setProperty("theme", QStringLiteral("light"));
        ASSERT_FALSE(w().js(QStringLiteral("root.darkTheme")).toBool());
    }
    static void TearDownTestSuite() { window_.unload(); }

    static DrivenWindow& w() { return window_; }
    static ChatBackend& backend() { return window_.backend(); }
    // A popup the window has not made yet (it makes them when first opened) is not shown.
    static bool shown(const char* popup) {
        const QObject* made = w().window().findChild<QObject*>(QString::fromLatin1(popup));
        return made != nullptr && made->property("visible").toBool();
    }
    // The message row of the first message of this kind, own or not.
    static QQuickItem* row_where(const std::function<bool(int)>& is_it) {
        for (QQuickItem* row : w().rows(QStringLiteral("messageRow"))) {
            if (is_it(row->property("index").toInt())) return row;
        }
        return nullptr;
    }

    static inline DrivenWindow window_;
};

// ---------------------------------------------------------------- light theme

// Each control or text the light palette left unreadable, read from the rendered window:
// icons need 3:1 against what lies behind them, texts 4.5:1.
TEST_F(Controls, LightThemeControlsAndTextsCanBeRead) {
    struct Case {
        const char* what;
        std::function<void()> show;
        std::function<QQuickItem*()> item;
        QPointF background_at;  // in the item's parent
        double needed;
        std::function<void()> hide;
    };
    const auto open_settings = [] {
        w().click(w().item(QStringLiteral("sidebarMenuButton")));
        ASSERT_TRUE(wait_until([] {
            QObject* popup = w().object(QStringLiteral("settingsPopup"));
            return popup->property("opened").toBool();
        }));
        pump(100);
    };
    const auto escape = [] {
        w().key(Qt::Key_Escape);
        pump(100);
    };
    // The cross of a close button, inside the button.
    const auto cross_of = [](const char* area) {
        return [area] {
            QQuickItem* button = w().item(QString::fromLatin1(area))->parentItem();
            return button->childItems().front();
        };
    };
    const auto search_bar_open = [] {
        w().click(w().item(QStringLiteral("headerSearchButton")));
        ASSERT_TRUE(wait_until([] {
            return w().object(QStringLiteral("messageSearchBar"))->property("height").toInt() == 56;
        }));
    };
    const auto own_voice = [] {
        return row_where(
            [](int i) { return backend().message_is_voice(i) && backend().message_is_own(i); });
    };

    const Case cases[] = {
        {"settings close cross",
         open_settings,
         cross_of("settingsCloseButton"),
         {22, 3},
         3,
         escape},
        {"devices close cross",
         [&] {
             open_settings();
             w().click(w().item(QStringLiteral("settingsDevicesButton")));
             ASSERT_TRUE(wait_until([] {
                 return w().object(QStringLiteral("devicesPopup"))->property("opened").toBool();
             }));
             pump(100);
         },
         cross_of("devicesCloseButton"),
         {22, 3},
         3,
         escape},
        {"search close cross under the pointer",
         [&] {
             search_bar_open();
             QTest::mouseMove(&w().window(),
                              w().centre_of(w().item(QStringLiteral("messageSearchCloseButton"))));
             pump(100);
         },
         cross_of("messageSearchCloseButton"),
         {17, 3},
         3,
         [] {
             w().click(w().item(QStringLiteral("messageSearchCloseButton")));
             QTest::mouseMove(&w().window(), QPoint(5, 300));
         }},
        {"similar mode label",
         [&] {
             search_bar_open();
             w().click(w().item(QStringLiteral("messageSearchModeButton")));
             ASSERT_TRUE(w().js(QStringLiteral("root.messageSearchFuzzy")).toBool());
             QTest::mouseMove(&w().window(), QPoint(5, 300));
             pump(100);
         },
         [] { return w().item(QStringLiteral("messageSearchModeLabel")); },
         {6, 17},
         4.5,
         [] {
             w().click(w().item(QStringLiteral("messageSearchModeButton")));
             w().click(w().item(QStringLiteral("messageSearchCloseButton")));
         }},
        {"own voice label",
         [] {},
         [&] { return w().item(QStringLiteral("voiceLabel"), own_voice()); },
         {58, 50},
         4.5,
         [] {}},
        {"own waveform",
         [] {},
         [&] { return w().item(QStringLiteral("voiceWaveform"), own_voice()); },
         {58, 26},
         3,
         [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.show());
        QQuickItem* item = c.item();
        ASSERT_NE(item, nullptr);
        const Reading r = read_colours(w().window(), item, c.background_at);
        EXPECT_GE(r.ratio, c.needed) << "on " << r.background.name().toStdString();
        c.hide();
        ASSERT_TRUE(wait_until([] {
            return !shown("settingsPopup") && !shown("devicesPopup") &&
                   w().object(QStringLiteral("messageSearchBar"))->property("height").toInt() == 0;
        }));
    }
}

// ---------------------------------------------------------------- the device id

// The own device id does not fit its place in the footer: it is cut with an ellipsis, a
// press on it gives the whole id to select, and the copy button copies the whole id.
TEST_F(Controls, OwnDeviceIdIsCutWithAnEllipsisAndCopiedWhole) {
    const QString id = backend().device_id();
    ASSERT_EQ(id.size(), 36);
    QQuickItem* shown_id = w().item(QStringLiteral("ownDeviceIdElided"));
    ASSERT_NE(shown_id, nullptr) << "an id cut with an ellipsis";
    EXPECT_TRUE(shown_id->property("truncated").toBool());
    EXPECT_LE(shown_id->property("paintedWidth").toReal(), shown_id->width());
    EXPECT_EQ(shown_id->width(), w().item(QStringLiteral("sidebar"))->width() - 198);

    QGuiApplication::clipboard()->clear();
    w().click(w().item(QStringLiteral("copyDeviceIdButton")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), id);

    // The whole id is there to select.
    w().click(shown_id);
    EXPECT_EQ(w().focus_name(), QStringLiteral("ownDeviceId"));
    w().key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w().item(QStringLiteral("ownDeviceId"))->property("selectedText").toString(), id);
    w().click(w().item(QStringLiteral("composerInput")));
    EXPECT_NE(w().item(QStringLiteral("ownDeviceIdElided")), nullptr);
}

// ---------------------------------------------------------------- saving an attachment

// The attachment's dialog saves: it proposes the attachment's name, keeps it from folder to
// folder, offers saving (replacing when a file of that name is there) and hands over the
// folder and name chosen.
TEST_F(Controls, SaveDialogKeepsTheProposedNameAndSavesWhereTheReaderChose) {
    const std::filesystem::path start = std::filesystem::current_path();
    std::filesystem::create_directories(start / "папка" / "внутри");
    std::ofstream(start / "папка" / "уже есть.txt") << "x";
    const QString name = QString::fromStdString(kLongName);
    const auto name_field = [] { return w().item(QStringLiteral("saveDialogNameField")); };
    const auto save_button = [] { return w().item(QStringLiteral("saveDialogSaveButton")); };
    const auto entry = [](const QString& text) -> QQuickItem* {
        for (QQuickItem* e : w().items(QStringLiteral("saveDialogEntry"))) {
            if (w().texts(e).join(QString()) == text) return e;
        }
        return nullptr;
    };

    QQuickItem* attachment = row_where([](int i) { return backend().message_is_attachment(i); });
    ASSERT_NE(attachment, nullptr);
    // The dialog is made when first asked for.
    w().click(w().item(QStringLiteral("bubbleClickArea"), attachment));
    QObject* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
        dialog = w().window().findChild<QObject*>(QStringLiteral("attachmentSaveDialog"));
        return dialog != nullptr && dialog->property("opened").toBool();
    }));
    EXPECT_EQ(w().item(QStringLiteral("saveDialogTitle"))->property("text").toString(),
              QStringLiteral("Сохранить файл"));
    EXPECT_EQ(w().item(QStringLiteral("saveDialogFolder"))->property("text").toString(),
              QString::fromStdString(start.string()));
    EXPECT_EQ(name_field()->property("text").toString(), name);
    EXPECT_EQ(save_button()->property("text").toString(), QStringLiteral("Сохранить"));
    EXPECT_TRUE(save_button()->isEnabled());

    // Into a folder and further down: the name stays, and so does the way to save.
    ASSERT_TRUE(wait_until([&] { return entry(QStringLiteral("папка/")) != nullptr; }));
    w().click_found([&] { return entry(QStringLiteral("папка/")); });
    ASSERT_TRUE(wait_until([&] { return entry(QStringLiteral("внутри/")) != nullptr; }));
    w().click_found([&] { return entry(QStringLiteral("внутри/")); });
    ASSERT_TRUE(wait_until([&] {
        return w().item(QStringLiteral("saveDialogFolder"))->property("text").toString() ==
               QString::fromStdString((start / "папка" / "внутри").string());
    }));
    EXPECT_EQ(name_field()->property("text").toString(), name);
    EXPECT_TRUE(save_button()->isEnabled());
    // Back up one folder.
    w().click(w().item(QStringLiteral("saveDialogUpButton")));
    ASSERT_TRUE(wait_until([&] { return entry(QStringLiteral("уже есть.txt")) != nullptr; }));
    EXPECT_EQ(name_field()->property("text").toString(), name);

    // A file's entry gives its name: saving then replaces it, and the dialog says so.
    w().click_found([&] { return entry(QStringLiteral("уже есть.txt")); });
    EXPECT_EQ(name_field()->property("text").toString(), QStringLiteral("уже есть.txt"));
    EXPECT_EQ(save_button()->property("text").toString(), QStringLiteral("Заменить"));
    EXPECT_NE(w().item(QStringLiteral("saveDialogNotice")), nullptr);

    // A name with a folder part cannot be saved; a bare one can, with Return.
    w().click(name_field());
    w().clear_field();
    w().type(QStringLiteral("../вне.pdf"));
    EXPECT_FALSE(save_button()->isEnabled());
    w().clear_field();
    w().type(QStringLiteral("мой отчёт.pdf"));
    EXPECT_EQ(save_button()->property("text").toString(), QStringLiteral("Сохранить"));
    EXPECT_EQ(w().item(QStringLiteral("saveDialogNotice")), nullptr);
    QSignalSpy accepted(dialog, SIGNAL(accepted()));
    const int index = w().js(QStringLiteral("attachmentSaveIndex")).toInt();
    EXPECT_EQ(backend().message_event_id(index), attachment->property("eventId").toString());
    w().key(Qt::Key_Return);
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_EQ(dialog->property("selectedFile").toUrl().toLocalFile(),
              QString::fromStdString((start / "папка" / "мой отчёт.pdf").string()));
    EXPECT_EQ(w().js(QStringLiteral("attachmentSaveIndex")).toInt(), -1);

    // Opened again, it stands in the folder it was left in; Escape closes it unsaved.
    w().click(w().item(QStringLiteral("bubbleClickArea"), attachment));
    ASSERT_TRUE(wait_until([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(w().item(QStringLiteral("saveDialogFolder"))->property("text").toString(),
              QString::fromStdString((start / "папка").string()));
    EXPECT_EQ(name_field()->property("text").toString(), name);
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_EQ(accepted.count(), 1);
}

// ---------------------------------------------------------------- pasting

// The composer is one line: a pasted line break becomes a blank, so the words of two lines
// never run together. A selection is replaced, the rest of the text stays.
TEST_F(Controls, PastedLineBreaksBecomeBlanks) {
    QQuickItem* input = w().item(QStringLiteral("composerInput"));
    ASSERT_NE(input, nullptr);
    w().click(input);
    ASSERT_EQ(w().focus_name(), QStringLiteral("composerInput"));
    struct Case {
        const char* typed;
        QString clipboard;
        bool replace_all;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString expected;
    } cases[] = {
        {"", QStringLiteral("line one\nline two"), false, Qt::Key_V, Qt::ControlModifier,
         QStringLiteral("line one line two")},
        {"до: ", QStringLiteral("первая\r\nвторая\rтретья\u2028четвёртая"), false, Qt::Key_V,
         Qt::ControlModifier, QStringLiteral("до: первая вторая третья четвёртая")},
        {"", QStringLiteral("a\n\nb\n"), false, Qt::Key_Insert, Qt::ShiftModifier,
         QStringLiteral("a  b ")},
        {"старый текст", QStringLiteral("новый\nтекст"), true, Qt::Key_V, Qt::ControlModifier,
         QStringLiteral("новый текст")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        w().clear_field();
        w().type(QString::fromUtf8(c.typed));
        if (c.replace_all) w().key(Qt::Key_A, Qt::ControlModifier);
        QGuiApplication::clipboard()->setText(c.clipboard);
        w().key(c.key, c.modifiers);
        EXPECT_EQ(input->property("text").toString(), c.expected);
    }
    w().clear_field();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    // A closed local port: the sync loop the window starts fails at once and stays quiet.
    quorvel::test::ScopedEnv server("QUORVEL_SERVER_URL", "https://127.0.0.1:9");
    // File dialogs start in the working folder.
    std::filesystem::create_directories(data.path() / "files");
    quorvel::test::ScopedCwd cwd(data.path() / "files");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
