// Controls of the real window over a seeded data directory: colours read from the rendered
// window (the light theme's controls; the call phones and the hovered transcribe label in
// both themes; every text and icon of the window and its popups and layers, in both themes,
// at rest and under the pointer), the own device id in the sidebar footer, the dialog that saves an
// attachment, and text pasted into the one-line composer and edit field, by the keys and by
// a middle click on the X11 selection (run again on Xvfb for it: tests/shell/with_xvfb.sh).
//
// Runs inside a private keyring (tests/api/with_keyring.sh): the account's session is in
// the Secret Service, so the device starts activated. The server address points at a closed
// local port, so the sync loop the window starts gives up at once.

#include <QClipboard>
#include <QColor>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "quorvel/api/session.hpp"
#include "seed_store.hpp"
#include "test_env.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::test::DrivenWindow;
using quorvel::test::pump;
using quorvel::test::read_colours;
using quorvel::test::Reading;
using quorvel::test::seed_id;
using quorvel::test::wait_until;

const Uuid kUser = seed_id(1, 0xb0);
const Uuid kOwn = seed_id(1, 0xd0);
const Uuid kPeer = seed_id(2, 0xd0);
const Uuid kChat = seed_id(1, 0xc0);
// A second conversation, below the first, with a message not read yet.
const Uuid kUnreadChat = seed_id(2, 0xc0);
const Uuid kOther = seed_id(3, 0xd0);

// A name as long as a sender may make it: 200 characters, words and all.
const std::string kLongName = [] {
    std::string name;
    while (name.size() < 190) name += "квартальный_отчёт_";
    QString text = QString::fromStdString(name).left(196) + QStringLiteral(".pdf");
    return text.toStdString();
}();

constexpr std::int64_t kMinute = 60'000;

// Every warning the window logs while one of these stands.
class WarningLog {
  public:
    WarningLog() {
        {
            std::lock_guard lock(mutex_);
            lines_ = QStringList();
        }
        previous_ = qInstallMessageHandler(&WarningLog::keep);
    }
    ~WarningLog() { qInstallMessageHandler(previous_); }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;
    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    static void keep(QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtDebugMsg || type == QtInfoMsg) return;
        std::lock_guard lock(mutex_);
        lines_ << message;
    }
    static inline std::mutex mutex_;
    static inline QStringList lines_;
    QtMessageHandler previous_;
};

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
        seed.direct(kUnreadChat, "Вера", kOwn, kOther, now - 120 * kMinute);
        seed.text(kUnreadChat, kOther, "вы здесь?", now - 100 * kMinute);
        // Above the rows the other tests use, which keep the tail of the list: two calls long
        // over (their bubbles no longer ring) and an own message of two lines.
        const std::int64_t issued = now - 50 * kMinute;
        seed.call_offer(kChat, kOwn, seed_id(1, 0xca), issued, issued + kMinute, issued);
        seed.call_offer(kChat, kPeer, seed_id(2, 0xca), issued, issued + kMinute, issued + 1000);
        own_lines_ = seed.text(kChat, kOwn, "первая строка\nвторая строка", now - 40 * kMinute);
        seed.text(kChat, kPeer, "привет", now - 10 * kMinute);
        std::vector<std::uint8_t> waveform;
        for (int i = 0; i < 40; ++i) waveform.push_back(static_cast<std::uint8_t>(10 + i % 20));
        seed.voice(kChat, kPeer, 4000, waveform, now - 9 * kMinute);
        seed.attachment(kChat, kPeer, kLongName, "application/pdf", 123456, now - 8 * kMinute);
        seed.voice(kChat, kOwn, 3000, waveform, now - 7 * kMinute);
        seed.commit();

        ASSERT_NO_FATAL_FAILURE(test::save_window_test_session());

        window_.load();
        ASSERT_TRUE(wait_until([] { return w().rows(QStringLiteral("messageRow")).size() == 7; }));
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

    // Brings the message row of this kind into the view.
    static QQuickItem* show_row_where(const std::function<bool(int)>& is_it) {
        for (int i = 0; i < backend().message_count(); ++i) {
            if (!is_it(i)) continue;
            w().js(QStringLiteral("messages.positionViewAtIndex(%1, ListView.Contain)").arg(i));
            pump(50);
            return w().message_row_of(backend().message_event_id(i));
        }
        return nullptr;
    }
    // The edit popup of the own message of two lines, opened from its action menu.
    static void open_edit_popup() {
        QQuickItem* row = show_row_where([](int i) {
            return backend().message_event_id(i) == QString::fromStdString(own_lines_.to_string());
        });
        ASSERT_NE(row, nullptr);
        w().click(w().item(QStringLiteral("bubble"), row), Qt::RightButton);
        ASSERT_TRUE(wait_until([] { return w().item(QStringLiteral("editEntry")) != nullptr; }));
        w().click(w().item(QStringLiteral("editEntry")));
        ASSERT_TRUE(wait_until([] { return shown("editPopup") && !shown("messageActionMenu"); }));
        ASSERT_EQ(w().focus_name(), QStringLiteral("editField"));
    }
    static void close_edit_popup() {
        w().key(Qt::Key_Escape);
        ASSERT_TRUE(wait_until([] { return !shown("editPopup"); }));
        back_to_tail();
    }
    static void back_to_tail() {
        w().js(QStringLiteral("messages.positionViewAtEnd()"));
        pump(50);
    }

    static inline DrivenWindow window_;
    static inline Uuid own_lines_;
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
    // Open once the layout has moved the list below the whole bar: until then the list,
    // drawn over the bar, hides part of it and takes the clicks meant for its buttons.
    const auto search_bar_open = [] {
        w().click(w().item(QStringLiteral("headerSearchButton")));
        ASSERT_TRUE(wait_until([] {
            auto* bar = qobject_cast<QQuickItem*>(w().object(QStringLiteral("messageSearchBar")));
            auto* list = qobject_cast<QQuickItem*>(w().object(QStringLiteral("messages")));
            return bar->height() == 56 &&
                   list->mapToScene(QPointF(0, 0)).y() >= bar->mapToScene(QPointF(0, 56)).y();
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

// ---------------------------------------------------------------- both themes

// The phone on the call overlay's answer button and in the call bubbles in each theme, and
// the "CC" of a hovered transcribe button in the light one, read from the rendered window:
// icons need 3:1 against what lies behind them, texts 4.5:1.
TEST_F(Controls, CallPhonesAndTheHoveredTranscribeLabelCanBeRead) {
    struct Case {
        const char* what;
        std::function<QQuickItem*()> show;  // the item read, in view
        QPointF background_at;              // in the item's parent
        double needed;
        std::function<void()> hide;
        bool dark_too = true;  // read in the dark theme as well
    };
    // What a round button or circle shows inside it: its first child.
    const auto inside = [](QQuickItem* item) {
        return item && !item->childItems().isEmpty() ? item->childItems().front() : nullptr;
    };
    const auto call_row = [inside](bool own) {
        return [inside, own] {
            QQuickItem* row = show_row_where([own](int i) {
                return backend().message_is_call_offer(i) && backend().message_is_own(i) == own;
            });
            // The phone in the call bubble's circle, the row's only image of a phone.
            QQuickItem* phone = nullptr;
            std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
                if (item->inherits("QQuickImage") &&
                    item->property("source").toString().contains(QStringLiteral("/phone")))
                    phone = item;
                for (QQuickItem* child : item->childItems()) look(child);
            };
            if (row != nullptr) look(row);
            return phone;
        };
    };
    const auto transcribe_area = [] {
        QQuickItem* row = show_row_where(
            [](int i) { return backend().message_is_voice(i) && !backend().message_is_own(i); });
        return row ? w().item(QStringLiteral("transcribeButton"), row) : nullptr;
    };
    const Case cases[] = {
        {"answer button's phone",
         [inside] {
             backend().setProperty("incoming_call", true);
             EXPECT_TRUE(wait_until([] {
                 QObject* card = w().window().findChild<QObject*>(QStringLiteral("callCard"));
                 return card != nullptr && card->property("opacity").toReal() == 1.0 &&
                        card->property("scale").toReal() == 1.0;
             }));
             pump(100);
             QQuickItem* area = w().item(QStringLiteral("callAnswerButtonArea"));
             return area ? inside(area->parentItem()) : nullptr;
         },
         {31, 5},
         3,
         [] {
             backend().setProperty("incoming_call", false);
             EXPECT_TRUE(wait_until([] { return !w().item(QStringLiteral("callCard")); }));
         }},
        {"own call bubble's phone", call_row(true), {19, 4}, 3, back_to_tail},
        {"peer's call bubble's phone", call_row(false), {19, 4}, 3, back_to_tail},
        {"hovered CC",
         [inside, transcribe_area] {
             QQuickItem* area = transcribe_area();
             if (area == nullptr) return static_cast<QQuickItem*>(nullptr);
             QTest::mouseMove(&w().window(), w().centre_of(area));
             EXPECT_TRUE(wait_until([area] { return area->property("containsMouse").toBool(); }));
             pump(100);
             return inside(area->parentItem());
         },
         {6, 22},
         4.5,
         [] {
             QTest::mouseMove(&w().window(), QPoint(5, 300));
             back_to_tail();
         },
         false},
    };
    for (const char* theme : {"dark", "light"}) {
        backend().setProperty("theme", QString::fromLatin1(theme));
        pump(100);
        for (const Case& c : cases) {
            if (!c.dark_too && std::string_view(theme) == "dark") continue;
            SCOPED_TRACE(std::string(c.what) + ", " + theme + " theme");
            QQuickItem* item = c.show();
            EXPECT_NE(item, nullptr);
            if (item != nullptr) {
                const Reading r = read_colours(w().window(), item, c.background_at);
                EXPECT_GE(r.ratio, c.needed) << "on " << r.background.name().toStdString();
            }
            c.hide();
        }
    }
    backend().setProperty("theme", QStringLiteral("light"));
}

// ---------------------------------------------------------------- every text and icon

// Every text and icon the window shows reads on what lies behind it, in both themes: texts
// 4.5:1, icons 3:1, read from the rendered window (faint_ink). Each place is read at rest and
// again with the pointer over each control that answers to it; the selected conversation,
// selected text and the checked settings are among what is shown.
TEST_F(Controls, EveryShownTextAndIconCanBeRead) {
    // Transitions end at once; the infinite pulses of a ringing call do not run.
    ASSERT_TRUE(backend().setProperty("reduced_motion", true));
    const auto popup_item = [](const char* name) -> QQuickItem* {
        QObject* popup = w().window().findChild<QObject*>(QString::fromLatin1(name));
        if (popup == nullptr) return nullptr;
        auto* content = popup->property("contentItem").value<QQuickItem*>();
        return content != nullptr ? content->parentItem() : nullptr;
    };
    const auto opened = [](const char* popup) {
        return [popup] {
            return wait_until([popup] {
                QObject* made = w().window().findChild<QObject*>(QString::fromLatin1(popup));
                return made != nullptr && made->property("opened").toBool();
            });
        };
    };
    const auto escape_closes = [](const char* popup) {
        return [popup] {
            w().key(Qt::Key_Escape);
            EXPECT_TRUE(wait_until([popup] { return !shown(popup); })) << popup;
        };
    };
    const auto whole_window = [] { return w().window().contentItem(); };
    // Selects all of a text item's text; it keeps the keyboard focus, so the selection shows.
    const auto select_all = [](QQuickItem* text) {
        ASSERT_NE(text, nullptr);
        text->forceActiveFocus();
        QMetaObject::invokeMethod(text, "selectAll");
        ASSERT_FALSE(text->property("selectedText").toString().isEmpty());
    };
    const auto message_text = [](bool own) {
        QQuickItem* row = row_where([own](int i) {
            return backend().message_is_own(i) == own && !backend().message_is_voice(i) &&
                   !backend().message_is_attachment(i) && !backend().message_is_call_offer(i);
        });
        return row ? w().item(QStringLiteral("messageText"), row) : nullptr;
    };
    const auto type_into = [](const char* field, const QString& text) {
        QQuickItem* input = w().item(QString::fromLatin1(field));
        ASSERT_NE(input, nullptr);
        w().click(input);
        w().type(text);
    };
    const auto clear = [](const char* field) {
        w().click(w().item(QString::fromLatin1(field)));
        w().clear_field();
    };

    struct Place {
        const char* what;
        std::function<void()> open;
        std::function<QQuickItem*()> scope;
        std::function<void()> close;
        // Read again with the pointer over each control inside; the window's controls are
        // read so once, not again for each selection.
        bool pointer = true;
    };
    const Place places[] = {
        {"the window", [] {}, whole_window, [] {}},
        {"an own message's selected text", [&] { select_all(message_text(true)); }, whole_window,
         [] { w().item(QStringLiteral("composerInput"))->forceActiveFocus(); }, false},
        {"a peer's message's selected text", [&] { select_all(message_text(false)); }, whole_window,
         [] { w().item(QStringLiteral("composerInput"))->forceActiveFocus(); }, false},
        {"the composer's selected text",
         [&] {
             type_into("composerInput", QStringLiteral("черновик"));
             select_all(w().item(QStringLiteral("composerInput")));
         },
         whole_window, [&] { clear("composerInput"); }, false},
        {"the conversation search's selected text",
         [&] {
             type_into("conversationSearch", QStringLiteral("Бор"));
             select_all(w().item(QStringLiteral("conversationSearch")));
         },
         whole_window,
         [&] {
             clear("conversationSearch");
             w().item(QStringLiteral("composerInput"))->forceActiveFocus();
         },
         false},
        {"the message search bar",
         [] {
             w().click(w().item(QStringLiteral("headerSearchButton")));
             EXPECT_TRUE(wait_until([] {
                 return w().object(QStringLiteral("messageSearchBar"))
                            ->property("height")
                            .toInt() == 56;
             }));
         },
         whole_window,
         [] {
             w().click(w().item(QStringLiteral("messageSearchCloseButton")));
             EXPECT_TRUE(wait_until([] {
                 return w().object(QStringLiteral("messageSearchBar"))
                            ->property("height")
                            .toInt() == 0;
             }));
         }},
        {"the settings",
         [&] {
             w().click(w().item(QStringLiteral("sidebarMenuButton")));
             EXPECT_TRUE(opened("settingsPopup")());
         },
         [&] { return popup_item("settingsPopup"); }, escape_closes("settingsPopup")},
        {"the devices",
         [&] {
             w().click(w().item(QStringLiteral("sidebarMenuButton")));
             EXPECT_TRUE(opened("settingsPopup")());
             w().click(w().item(QStringLiteral("settingsDevicesButton")));
             EXPECT_TRUE(opened("devicesPopup")());
         },
         [&] { return popup_item("devicesPopup"); }, escape_closes("devicesPopup")},
        {"the chat menu",
         [&] {
             w().click(w().item(QStringLiteral("chatMenuButton")));
             EXPECT_TRUE(opened("chatMenu")());
         },
         [&] { return popup_item("chatMenu"); }, escape_closes("chatMenu")},
        {"the rename dialog",
         [&] {
             w().click(w().item(QStringLiteral("chatMenuButton")));
             EXPECT_TRUE(opened("chatMenu")());
             w().click(w().item(QStringLiteral("chatMenuRename")));
             EXPECT_TRUE(opened("renameDialog")());
         },
         [&] { return popup_item("renameDialog"); }, escape_closes("renameDialog")},
        {"a message's actions",
         [&] {
             QQuickItem* text = message_text(false);
             ASSERT_NE(text, nullptr);
             w().click(text, Qt::RightButton);
             EXPECT_TRUE(opened("messageActionMenu")());
         },
         [&] { return popup_item("messageActionMenu"); }, escape_closes("messageActionMenu")},
        {"the edit popup", [] { open_edit_popup(); }, [&] { return popup_item("editPopup"); },
         [] { close_edit_popup(); }},
        {"the save dialog",
         [&] {
             QQuickItem* row = row_where([](int i) { return backend().message_is_attachment(i); });
             ASSERT_NE(row, nullptr);
             w().click(w().item(QStringLiteral("bubbleClickArea"), row));
             EXPECT_TRUE(opened("attachmentSaveDialog")());
         },
         [&] { return popup_item("attachmentSaveDialog"); }, escape_closes("attachmentSaveDialog")},
        {"the new direct chat",
         [] {
             w().click(w().item(QStringLiteral("newChatButton")));
             EXPECT_TRUE(wait_until([] { return w().item(QStringLiteral("newChatCard")); }));
         },
         [] { return w().item(QStringLiteral("newChatOverlay")); },
         [] {
             w().click(w().item(QStringLiteral("newChatCancelButton")));
             EXPECT_TRUE(wait_until([] { return !w().item(QStringLiteral("newChatCard")); }));
         }},
        {"the new group",
         [] {
             w().click(w().item(QStringLiteral("newChatButton")));
             EXPECT_TRUE(wait_until([] { return w().item(QStringLiteral("newChatCard")); }));
             w().click(w().item(QStringLiteral("newChatModeButton")));
         },
         [] { return w().item(QStringLiteral("newChatOverlay")); },
         [] {
             w().click(w().item(QStringLiteral("newChatModeButton")));
             w().click(w().item(QStringLiteral("newChatCancelButton")));
             EXPECT_TRUE(wait_until([] { return !w().item(QStringLiteral("newChatCard")); }));
         }},
        {"an incoming call",
         [] {
             backend().setProperty("incoming_call", true);
             EXPECT_TRUE(wait_until([] { return w().item(QStringLiteral("callCard")); }));
         },
         [] { return w().item(QStringLiteral("callOverlay")); },
         [] {
             backend().setProperty("incoming_call", false);
             EXPECT_TRUE(wait_until([] { return !w().item(QStringLiteral("callCard")); }));
         }},
    };

    // What answers to the pointer inside `scope`: mouse areas and controls that follow it,
    // and items with a hover handler; not the layers that only keep the pointer from what
    // lies beneath them.
    const auto hover_targets = [](QQuickItem* scope) {
        std::vector<QPointer<QQuickItem>> found;
        const QSizeF window_size = w().window().size();
        const std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (!item->isVisible() || item->opacity() == 0) return;
            bool answers = item->isEnabled() && item->property("hoverEnabled").toBool() &&
                           (item->inherits("QQuickMouseArea") || item->inherits("QQuickControl"));
            for (QObject* child : item->children()) {
                if (child->inherits("QQuickHoverHandler") && child->property("enabled").toBool())
                    answers = true;
            }
            if (answers &&
                item->width() * item->height() < 0.2 * window_size.width() * window_size.height())
                found.push_back(item);
            for (QQuickItem* child : item->childItems()) walk(child);
        };
        walk(scope);
        return found;
    };
    const auto hovered = [](QQuickItem* item) {
        if (item->property("containsMouse").toBool() || item->property("hovered").toBool())
            return true;
        for (QObject* child : item->children()) {
            if (child->inherits("QQuickHoverHandler") && child->property("hovered").toBool())
                return true;
        }
        return false;
    };
    // Where the pointer rests while nothing is hovered: the open conversation's title.
    const auto rest_pointer = [] {
        QTest::mouseMove(&w().window(), w().centre_of(w().item(QStringLiteral("chatTitle"))));
        QCoreApplication::processEvents();
    };

    // One line per text or icon and background in each theme: the same reading in several
    // places or under several controls is listed once, with the first place it was found in.
    std::map<std::string, std::string> faint;
    const auto read = [&](const QString& where, const QString& pointer, QQuickItem* scope) {
        ASSERT_NE(scope, nullptr) << where.toStdString();
        for (const test::FaintInk& f : w().faint_ink_at_rest(scope)) {
            std::ostringstream line;
            line << where.toStdString() << pointer.toStdString() << ": " << f;
            faint.emplace(where.section(QLatin1Char(','), 0, 0).toStdString() +
                              f.what.toStdString() + f.background.name().toStdString(),
                          line.str());
        }
    };
    for (const char* theme : {"dark", "light"}) {
        backend().setProperty("theme", QString::fromLatin1(theme));
        for (const Place& place : places) {
            const QString where = QString::fromLatin1(theme) + QStringLiteral(" theme, ") +
                                  QString::fromLatin1(place.what);
            SCOPED_TRACE(where.toStdString());
            rest_pointer();
            ASSERT_NO_FATAL_FAILURE(place.open());
            read(where, QString(), place.scope());
            const auto targets =
                place.pointer ? hover_targets(place.scope()) : std::vector<QPointer<QQuickItem>>();
            for (const QPointer<QQuickItem>& target : targets) {
                if (target.isNull() || !target->isVisible()) continue;
                QTest::mouseMove(&w().window(), w().centre_of(target));
                w().settle();
                // Covered at its centre by something else that answers the pointer.
                if (!hovered(target)) continue;
                QString name = target->objectName();
                if (name.isEmpty()) name = target->property("accessibleName").toString();
                if (name.isEmpty() && target->parentItem())
                    name = target->parentItem()->objectName();
                read(where, QStringLiteral(", pointer over ") + name, place.scope());
            }
            rest_pointer();
            ASSERT_NO_FATAL_FAILURE(place.close());
        }
    }
    for (const auto& [key, line] : faint) ADD_FAILURE() << line;
    EXPECT_EQ(faint.size(), 0u) << "texts and icons that read too faintly";
    backend().setProperty("theme", QStringLiteral("light"));
    ASSERT_TRUE(backend().setProperty("reduced_motion", false));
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
// folder and name chosen; nothing it shows makes the QML engine warn.
TEST_F(Controls, SaveDialogKeepsTheProposedNameAndSavesWhereTheReaderChose) {
    // Whatever it shows, it lays itself out without a complaint.
    const WarningLog warnings;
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
    EXPECT_EQ(warnings.lines(), QStringList());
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

// The edit popup's field is one line too: whatever a paste brings, its line breaks become
// blanks; the message's own lines stay as they are.
TEST_F(Controls, PastesIntoTheEditFieldKeepTheMessagesLines) {
    struct Case {
        const char* what;
        bool replace_all;
        QString clipboard;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString expected;
    } cases[] = {
        {"added at the end", false, QStringLiteral(" и\nещё"), Qt::Key_V, Qt::ControlModifier,
         QStringLiteral("первая строка\nвторая строка и ещё")},
        {"in place of the whole text", true, QStringLiteral("одна\r\nдругая\u2029третья"),
         Qt::Key_Insert, Qt::ShiftModifier, QStringLiteral("одна другая третья")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(open_edit_popup());
        QQuickItem* field = w().item(QStringLiteral("editField"));
        ASSERT_EQ(field->property("text").toString(),
                  QStringLiteral("первая строка\nвторая строка"));
        if (c.replace_all)
            w().key(Qt::Key_A, Qt::ControlModifier);
        else
            w().key(Qt::Key_End);
        QGuiApplication::clipboard()->setText(c.clipboard);
        w().key(c.key, c.modifiers);
        EXPECT_EQ(field->property("text").toString(), c.expected);
        close_edit_popup();
    }
}

// A middle click pastes the X11 selection where the platform has one (the test runs again
// on an X server for it): into the composer and the edit popup's field alike, its line
// breaks become blanks.
TEST_F(Controls, MiddleClickPastesTheSelectionOnOneLine) {
    if (!QGuiApplication::clipboard()->supportsSelection())
        GTEST_SKIP() << "no X11 selection on the " << QGuiApplication::platformName().toStdString()
                     << " platform";
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto select = [&](const QString& text) {
        clipboard->setText(text, QClipboard::Selection);
        ASSERT_TRUE(wait_until([&] { return clipboard->text(QClipboard::Selection) == text; }));
    };

    QQuickItem* input = w().item(QStringLiteral("composerInput"));
    ASSERT_NE(input, nullptr);
    w().click(input);
    w().clear_field();
    ASSERT_NO_FATAL_FAILURE(select(QStringLiteral("mid one\nmid two")));
    w().click(input, Qt::MiddleButton);
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("mid one mid two"));
    // Typed text around it and another paste after it.
    w().type(QStringLiteral(" и"));
    ASSERT_NO_FATAL_FAILURE(select(QStringLiteral("\r\nтри\r\n")));
    w().click(input, Qt::MiddleButton);
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("mid one mid two и три "));
    w().clear_field();

    ASSERT_NO_FATAL_FAILURE(open_edit_popup());
    QQuickItem* field = w().item(QStringLiteral("editField"));
    ASSERT_NO_FATAL_FAILURE(select(QStringLiteral(" mid one\nmid two")));
    // The click places the paste: here after the end of the text.
    pump(20);
    QTest::mouseClick(
        &w().window(), Qt::MiddleButton, Qt::NoModifier,
        field->mapToScene(QPointF(field->width() - 24, field->height() / 2)).toPoint());
    QCoreApplication::processEvents();
    EXPECT_EQ(field->property("text").toString(),
              QStringLiteral("первая строка\nвторая строка mid one mid two"));
    close_edit_popup();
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
    // Offscreen, unless run on an X server for the X11 selection (tests/shell/with_xvfb.sh).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
