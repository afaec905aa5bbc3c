// The real window over a seeded data directory, driven by clicks and keys: the start-up
// lists, selecting conversations and their reading positions, older pages, both searches,
// the rendered bubbles, the menus and dialogs, read marking, themes and reduced motion.
//
// Runs inside a private keyring (tests/api/with_keyring.sh): the account's session is in
// the Secret Service, so the device starts activated with its E2EE key. The server address
// points at a closed local port, so the sync loop the window starts gives up at once.

#include <QClipboard>
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QQuickTextDocument>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextFragment>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "backend/core/state.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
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
const Uuid kBoris = seed_id(2, 0xd0);
const Uuid kStranger = seed_id(3, 0xd0);
const Uuid kDaria = seed_id(4, 0xd0);

const Uuid kChatBoris = seed_id(1, 0xc0);
const Uuid kChatMarkup = seed_id(2, 0xc0);
const Uuid kChatDaria = seed_id(3, 0xc0);
const Uuid kChatGroup = seed_id(4, 0xc0);

// Rows of Boris's conversation the tests look at.
const Uuid kMarkdownRow = seed_id(1, 0xe0);
const Uuid kEditedRow = seed_id(2, 0xe0);
const Uuid kOldestRow = seed_id(3, 0xe0);

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr int kOldMessages = 120;
const char* const kMarkdown = "**жирный** и `код` и [ссылка](https://example.com/)";

QString id_text(const Uuid& id) { return QString::fromStdString(id.to_string()); }

QDateTime local(std::int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

// The list's short time of a last activity, worked out with Qt's calendar.
QString activity_time(std::int64_t ms) {
    const QDateTime at = local(ms);
    const QDate today = QDate::currentDate();
    if (at.date() == today) return at.toString(QStringLiteral("HH:mm"));
    if (at.date().year() == today.year()) return at.toString(QStringLiteral("dd.MM"));
    return at.toString(QStringLiteral("dd.MM.yyyy"));
}

// The separator above a message, in Russian.
QString day_label(std::int64_t ms) {
    const QDate date = local(ms).date();
    const QDate today = QDate::currentDate();
    if (date == today) return QStringLiteral("Сегодня");
    if (date == today.addDays(-1)) return QStringLiteral("Вчера");
    if (date.year() != today.year()) return date.toString(QStringLiteral("dd.MM.yyyy"));
    return date.toString(QStringLiteral("dd.MM"));
}

struct Seeded {
    std::int64_t now = 0;
    std::int64_t boris_last = 0;
    std::int64_t markup_last = 0;
    std::int64_t daria_last = 0;
    std::int64_t group_last = 0;
    std::int64_t markdown_at = 0;
    std::int64_t edited_at = 0;
    std::int64_t oldest_at = 0;
    Uuid refused;
};

// Four conversations, newest activity first: Boris (130 messages over two days, Markdown,
// an edited own message), a peer whose title and text are HTML markup, Daria (100 unread
// messages) and an own group.
Seeded seed_store(const std::filesystem::path& database) {
    test::StoreSeeder seed(database);
    Seeded s;
    // The newest messages span the ten minutes before "now"; a run in the first minutes
    // after midnight would split them over two days and add day labels the tests do not
    // expect, so such a run seeds as if it were just before midnight.
    QDateTime now = QDateTime::currentDateTime();
    if (now.time() < QTime(0, 20)) now = now.date().startOfDay().addSecs(-60);
    s.now = now.toMSecsSinceEpoch();
    seed.account(kUser, kOwn, "Алиса");
    seed.direct(kChatBoris, "Борис", kOwn, kBoris, s.now - 3 * kDay);
    seed.direct(kChatMarkup, "<b>x</b>", kOwn, kStranger, s.now - 3 * kDay);
    seed.direct(kChatDaria, "Дарья", kOwn, kDaria, s.now - 3 * kDay);
    seed.group(kChatGroup, "Группа друзей", {kOwn, kBoris, kDaria}, s.now - 3 * kDay);

    // The list is in the order of the newest stored event, so the conversation meant
    // to come first is written last.
    for (int i = 0; i < 3; ++i) {
        seed.text(kChatGroup, kOwn, "в группе " + std::to_string(i), s.now - kDay + i * kMinute);
    }
    s.group_last = s.now - kDay + 2 * kMinute;
    // Refused by the server after the last message of the group: it stays in the window as
    // not delivered, while the list keeps showing the group's messages.
    s.refused = seed.refused_text(kChatGroup, "не дошло до группы", s.now - kDay + 3 * kMinute,
                                  "server returned HTTP 409");
    for (int i = 0; i < 100; ++i) {
        seed.text(kChatDaria, kDaria, "Дарья " + std::to_string(i), s.now - 3 * kHour + i * 1000);
    }
    s.daria_last = s.now - 3 * kHour + 99 * 1000;

    s.markup_last = s.now - kHour;
    seed.text(kChatMarkup, kStranger, "<b>x</b>", s.markup_last);

    s.oldest_at = s.now - 2 * kDay;
    for (int i = 0; i < kOldMessages; ++i) {
        seed.text(kChatBoris, i % 2 ? kOwn : kBoris, "старое " + std::to_string(i),
                  s.oldest_at + i * kMinute, i == 0 ? std::optional(kOldestRow) : std::nullopt);
    }
    s.markdown_at = s.now - 10 * kMinute;
    seed.text(kChatBoris, kBoris, kMarkdown, s.markdown_at, kMarkdownRow);
    s.edited_at = s.now - 9 * kMinute;
    seed.text(kChatBoris, kOwn, "исходный текст", s.edited_at, kEditedRow);
    seed.edit(kChatBoris, kOwn, kEditedRow, "исправленный текст", s.now - 8 * kMinute);
    for (int i = 0; i < 6; ++i) {
        seed.text(kChatBoris, i % 2 ? kOwn : kBoris, "сегодня " + std::to_string(i),
                  s.now - (7 - i) * kMinute);
    }
    s.boris_last = s.now - kMinute;
    seed.text(kChatBoris, kBoris, "последнее от Бориса", s.boris_last);

    seed.commit();
    return s;
}

class Window : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* local_app_data = std::getenv("LOCALAPPDATA");
        ASSERT_NE(local_app_data, nullptr);
        database_ = std::filesystem::path(local_app_data) / "Quorvel" / "client.sqlite3";
        std::filesystem::create_directories(database_.parent_path());
        seeded_ = seed_store(database_);

        ASSERT_NO_FATAL_FAILURE(test::save_window_test_session());

        window_.load();
    }
    static void TearDownTestSuite() { window_.unload(); }

    static DrivenWindow& w() { return window_; }
    static ChatBackend& backend() { return window_.backend(); }
    static QQuickItem* messages() {
        return qobject_cast<QQuickItem*>(window_.object(QStringLiteral("messages")));
    }
    static bool near_bottom() { return w().js(QStringLiteral("messages.nearBottom()")).toBool(); }
    static bool follow_tail() { return messages()->property("followTail").toBool(); }
    // The event of the row at the top of the message view: the first one that reaches more
    // than 8 px into it.
    static QString top_event() {
        QQuickItem* list = messages();
        for (QQuickItem* row : w().rows(QStringLiteral("messageRow"))) {
            const QRectF at = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
            if (at.bottom() > 8) return row->property("eventId").toString();
        }
        return {};
    }
    static bool list_settled() {
        QQuickItem* list = messages();
        return !list->property("settling").toBool() && !list->property("restoring").toBool() &&
               !list->property("loadingOlder").toBool() && !list->property("moving").toBool();
    }

    static QStringList shown_titles() {
        QStringList out;
        for (QQuickItem* row : w().rows(QStringLiteral("conversationRow")))
            out << w().text_of(row, QStringLiteral("conversationTitle"));
        return out;
    }
    static int row_index_of(const QString& title) {
        for (QQuickItem* row : w().rows(QStringLiteral("conversationRow"))) {
            if (w().text_of(row, QStringLiteral("conversationTitle")) == title)
                return row->property("index").toInt();
        }
        return -1;
    }
    static QString badge_of(const QString& title) {
        QQuickItem* row = w().conversation_row(row_index_of(title));
        if (row == nullptr) return QStringLiteral("<no row>");
        QQuickItem* badge = w().item(QStringLiteral("unreadBadge"), row);
        return badge ? w().text_of(badge, QStringLiteral("unreadBadgeText")) : QString();
    }
    // Clicks the conversation row with this title and waits until the window shows it.
    static void open_conversation(const QString& title) {
        const int index = row_index_of(title);
        ASSERT_GE(index, 0) << title.toStdString();
        w().click(w().item(QStringLiteral("conversationRowArea"), w().conversation_row(index)));
        ASSERT_TRUE(wait_until([&] {
            return backend().selected_title() == title && list_settled();
        })) << title.toStdString();
        pump(50);
    }
    static bool shown(const QString& popup) {
        return w().object(popup)->property("visible").toBool();
    }
    static QString header_title() {
        return w().item(QStringLiteral("chatTitle"))->property("text").toString();
    }

    static inline DrivenWindow window_;
    static inline std::filesystem::path database_;
    static inline Seeded seeded_;
};

// ---------------------------------------------------------------- start-up

TEST_F(Window, StartUpShowsTheListAndTheNewestMessagesAtTheTail) {
    EXPECT_TRUE(backend().activated());
    EXPECT_TRUE(backend().e2ee_ready());
    EXPECT_FALSE(w().item(QStringLiteral("e2eeBanner"))) << "E2EE is ready: no banner";

    ASSERT_TRUE(
        wait_until([&] { return w().rows(QStringLiteral("conversationRow")).size() == 4; }));
    struct Row {
        const char* title;
        const char* preview;
        std::int64_t at;
        const char* initials;
    } expected[] = {
        {"Борис", "последнее от Бориса", seeded_.boris_last, "БО"},
        {"<b>x</b>", "<b>x</b>", seeded_.markup_last, "<B"},
        {"Дарья", "Дарья 99", seeded_.daria_last, "ДА"},
        {"Группа друзей", "в группе 2", seeded_.group_last, "ГР"},
    };
    const auto rows = w().rows(QStringLiteral("conversationRow"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        QQuickItem* title = w().item(QStringLiteral("conversationTitle"), rows[i]);
        QQuickItem* preview = w().item(QStringLiteral("conversationPreview"), rows[i]);
        ASSERT_TRUE(title && preview);
        EXPECT_EQ(title->property("text").toString(), QString::fromUtf8(expected[i].title));
        EXPECT_EQ(preview->property("text").toString(), QString::fromUtf8(expected[i].preview));
        // Peer text is never read as markup in the list.
        EXPECT_EQ(title->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_EQ(preview->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_EQ(w().text_of(rows[i], QStringLiteral("conversationTime")),
                  activity_time(expected[i].at));
        EXPECT_EQ(w().item(QStringLiteral("conversationAvatar"), rows[i])
                      ->property("initials")
                      .toString(),
                  QString::fromUtf8(expected[i].initials));
    }
    // Unread counts; above 99 the badge says so, and none shows without unread messages.
    EXPECT_EQ(badge_of(QStringLiteral("<b>x</b>")), "1");
    EXPECT_EQ(badge_of(QStringLiteral("Дарья")), "99+");
    EXPECT_EQ(badge_of(QStringLiteral("Группа друзей")), "");

    // The first conversation is open at its newest message.
    EXPECT_EQ(header_title(), QStringLiteral("Борис"));
    EXPECT_EQ(w().item(QStringLiteral("chatAvatar"))->property("initials").toString(), "БО");
    // The newest 50 stored events; the edit is shown in the row it changes.
    EXPECT_EQ(backend().message_count(), 49);
    ASSERT_TRUE(wait_until(list_settled));
    EXPECT_TRUE(follow_tail());
    EXPECT_TRUE(near_bottom());
    QQuickItem* last = w().message_row_of(backend().message_event_id(48));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(w().item(QStringLiteral("messageText"), last)
                  ->property("textDocument")
                  .value<QQuickTextDocument*>()
                  ->textDocument()
                  ->toPlainText()
                  .trimmed(),
              QStringLiteral("последнее от Бориса"));
    QQuickItem* list = messages();
    const QRectF shown = last->mapRectToItem(list, QRectF(0, 0, last->width(), last->height()));
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), list->height() + 1);
}

// ---------------------------------------------------------------- reading

TEST_F(Window, MessagesBecomeReadOnlyWhileTheActiveWindowShowsTheTail) {
    // The open conversation's tail is in view of the active window: read.
    ASSERT_TRUE(wait_until([&] { return backend().conversation_unread_at(0) == 0; }));
    EXPECT_TRUE(wait_until([&] { return badge_of(QStringLiteral("Борис")).isEmpty(); }));

    // Another window in front: opening a conversation shows its tail but reads nothing.
    QQuickWindow other;
    other.resize(200, 200);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(wait_until([&] { return other.isActive() && !w().window().isActive(); }));
    open_conversation(QStringLiteral("<b>x</b>"));
    EXPECT_TRUE(near_bottom());
    pump(400);  // longer than the window's initial tail read
    const int markup = row_index_of(QStringLiteral("<b>x</b>"));
    EXPECT_EQ(backend().conversation_unread_at(markup), 1);
    EXPECT_EQ(badge_of(QStringLiteral("<b>x</b>")), "1");

    // Back in front: the reader sees the tail and it is marked read.
    other.close();
    w().window().requestActivate();
    ASSERT_TRUE(wait_until([&] { return w().window().isActive(); }));
    EXPECT_TRUE(wait_until([&] { return backend().conversation_unread_at(markup) == 0; }));
    EXPECT_TRUE(wait_until([&] { return badge_of(QStringLiteral("<b>x</b>")).isEmpty(); }));

    open_conversation(QStringLiteral("Борис"));
}

// ---------------------------------------------------------------- selection

TEST_F(Window, SelectionByClickAndKeyboardKeepsEachReadingPosition) {
    open_conversation(QStringLiteral("Дарья"));
    EXPECT_EQ(header_title(), QStringLiteral("Дарья"));
    EXPECT_TRUE(near_bottom());
    EXPECT_EQ(backend().message_at(backend().message_count() - 1), QStringLiteral("Дарья 99"));
    EXPECT_TRUE(wait_until([&] { return badge_of(QStringLiteral("Дарья")).isEmpty(); }));

    // The reader scrolls up a little; the end of the scroll saves the row at the top.
    QQuickItem* list = messages();
    for (int i = 0; i < 40 && near_bottom(); ++i) {
        w().wheel(list, 1);
        ASSERT_TRUE(wait_until(list_settled));
    }
    ASSERT_FALSE(near_bottom());
    EXPECT_FALSE(follow_tail());
    const QString saved = top_event();
    ASSERT_FALSE(saved.isEmpty());
    {
        const store::ClientStore store{database_};
        auto stored = store::get_client_metadata(store, store::chat_anchor_key(kChatDaria));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(QString::fromStdString(**stored), saved);
    }

    // The keyboard: Tab from the search field to Boris's row, Return opens it.
    w().click(w().item(QStringLiteral("conversationSearch")));
    ASSERT_EQ(w().focus_name(), QStringLiteral("conversationSearch"));
    const int boris = row_index_of(QStringLiteral("Борис"));
    for (int i = 0; i < 20; ++i) {
        QQuickItem* focus = w().window().activeFocusItem();
        if (focus && focus->objectName() == "conversationRowArea" &&
            focus->parentItem()->property("index").toInt() == boris)
            break;
        w().key(Qt::Key_Tab);
    }
    ASSERT_EQ(w().focus_name(), QStringLiteral("conversationRowArea"));
    w().key(Qt::Key_Return);
    ASSERT_TRUE(
        wait_until([&] { return header_title() == QStringLiteral("Борис") && list_settled(); }));
    EXPECT_TRUE(near_bottom()) << "Boris's conversation was left at its end";

    // Back to Daria: the saved row is at the top again and the tail is not followed.
    open_conversation(QStringLiteral("Дарья"));
    ASSERT_TRUE(wait_until([&] { return top_event() == saved; })) << top_event().toStdString();
    EXPECT_FALSE(follow_tail());
    EXPECT_FALSE(near_bottom());

    // Clicking the open conversation again returns to its newest message.
    w().click(w().item(QStringLiteral("conversationRowArea"),
                       w().conversation_row(row_index_of(QStringLiteral("Дарья")))));
    ASSERT_TRUE(wait_until([&] { return near_bottom() && follow_tail(); }));

    open_conversation(QStringLiteral("Борис"));
}

TEST_F(Window, ScrollingToTheTopLoadsOlderPagesAndKeepsTheRowInView) {
    open_conversation(QStringLiteral("Борис"));
    ASSERT_TRUE(backend().has_older_messages());
    ASSERT_EQ(backend().message_count(), 49);
    QQuickItem* list = messages();

    int pages = 0;
    for (int notch = 0; notch < 400 && backend().has_older_messages(); ++notch) {
        const int before = backend().message_count();
        const QString top = top_event();
        // Long turns far from the top, single notches near it, so that the turn that
        // reaches the top moves the view by less than its height. A long turn can carry the
        // view well over 1,000 px, so single notches start three times that far out.
        const double from_top =
            list->property("contentY").toReal() - list->property("originY").toReal();
        w().wheel(list, from_top > 3000 ? 5 : 1);
        ASSERT_TRUE(wait_until(list_settled));
        if (backend().message_count() == before) continue;
        ++pages;
        // The row that was at the top before the page came is still on screen, and the
        // new rows are above it.
        QQuickItem* row = w().message_row_of(top);
        ASSERT_NE(row, nullptr) << "page " << pages;
        const QRectF shown = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
        EXPECT_LT(shown.top(), list->height()) << "page " << pages;
        EXPECT_GT(shown.bottom(), 0) << "page " << pages;
        EXPECT_GT(row->property("index").toInt(), 0) << "page " << pages;
    }
    EXPECT_EQ(pages, 2) << "130 events: 50, then 100, then all";
    EXPECT_EQ(backend().message_count(), 129);
    EXPECT_FALSE(backend().has_older_messages());
    EXPECT_EQ(backend().message_event_id(0), id_text(kOldestRow));
    // The oldest row opens its day.
    for (int notch = 0; notch < 100 && !w().message_row_of(id_text(kOldestRow)); ++notch) {
        w().wheel(list, 5);
        ASSERT_TRUE(wait_until(list_settled));
    }
    QQuickItem* oldest = w().message_row_of(id_text(kOldestRow));
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(w().text_of(oldest, QStringLiteral("dayLabelText")), day_label(seeded_.oldest_at));

    // Back to the tail for the tests after this one.
    w().click(w().item(QStringLiteral("conversationRowArea"),
                       w().conversation_row(row_index_of(QStringLiteral("Борис")))));
    ASSERT_TRUE(wait_until([&] { return near_bottom() && list_settled(); }));
}

// ---------------------------------------------------------------- searches

TEST_F(Window, ConversationSearchNarrowsTheList) {
    w().click(w().item(QStringLiteral("conversationSearch")));
    struct Case {
        const char* query;
        QStringList titles;
    } cases[] = {
        {"ДАР", {"Дарья"}},        // title, any case
        {"последнее", {"Борис"}},  // preview
        {"<b>", {"<b>x</b>"}},     // markup is only characters
        {"нет такого", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        w().clear_field();
        w().type(QString::fromUtf8(c.query));
        ASSERT_TRUE(wait_until([&] { return shown_titles() == c.titles; }))
            << shown_titles().join(", ").toStdString();
        EXPECT_EQ(backend().conversation_count(), c.titles.size());
    }
    // Nothing matches: no conversation is open and the header says how to start one.
    EXPECT_EQ(header_title(), QStringLiteral("Создайте первый чат"));
    EXPECT_EQ(w().item(QStringLiteral("presenceText"))->property("text").toString(),
              QStringLiteral("Нажмите + в списке сообщений"));
    EXPECT_EQ(backend().message_count(), 0);

    w().clear_field();
    ASSERT_TRUE(wait_until([&] { return shown_titles().size() == 4; }));
    EXPECT_EQ(header_title(), QStringLiteral("Борис"));
    ASSERT_TRUE(wait_until(list_settled));
}

TEST_F(Window, MessageSearchOpensFromTheMenuAndTheHeaderAndClosesWithEscape) {
    open_conversation(QStringLiteral("Борис"));
    const int all = backend().message_count();
    QObject* bar = w().object(QStringLiteral("messageSearchBar"));

    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("chatMenuSearch")) != nullptr; }));
    w().click(w().item(QStringLiteral("chatMenuSearch")));
    ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 56; }));
    EXPECT_FALSE(w().object(QStringLiteral("chatMenu"))->property("visible").toBool());
    EXPECT_EQ(w().focus_name(), QStringLiteral("messageSearchInput"));
    QQuickItem* bar_item = qobject_cast<QQuickItem*>(bar);
    EXPECT_TRUE(w().texts(bar_item).contains(QStringLiteral("Поиск в сообщениях")));
    EXPECT_TRUE(w().texts(bar_item).contains(QStringLiteral("Точно")));

    // Exact search ignores case; a misspelt word needs the similar mode.
    w().type(QStringLiteral("ЖИРН"));
    ASSERT_TRUE(wait_until([&] { return backend().message_count() == 1; }));
    EXPECT_TRUE(backend().message_search_active());
    EXPECT_EQ(backend().message_event_id(0), id_text(kMarkdownRow));
    ASSERT_TRUE(wait_until([&] { return w().message_row_of(id_text(kMarkdownRow)) != nullptr; }));
    w().clear_field();
    w().type(QStringLiteral("жирнай"));
    ASSERT_TRUE(wait_until([&] { return backend().message_count() == 0; }));
    w().click(w().item(QStringLiteral("messageSearchModeButton")));
    ASSERT_TRUE(wait_until([&] { return backend().message_count() == 1; }));
    EXPECT_TRUE(w().texts(bar_item).contains(QStringLiteral("Похожие")));
    w().click(w().item(QStringLiteral("messageSearchModeButton")));
    ASSERT_TRUE(wait_until([&] { return backend().message_count() == 0; }));
    EXPECT_TRUE(w().texts(bar_item).contains(QStringLiteral("Точно")));

    // Escape in the field clears and closes it.
    w().click(w().item(QStringLiteral("messageSearchInput")));
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 0; }));
    EXPECT_FALSE(w().js(QStringLiteral("root.showMessageSearch")).toBool());
    EXPECT_FALSE(backend().message_search_active());
    EXPECT_EQ(backend().message_count(), all);
    EXPECT_EQ(w().js(QStringLiteral("messageSearchBar.input.text")).toString(), QString());

    // The header button closes the bar but keeps the text, and reopening does not search.
    w().click(w().item(QStringLiteral("headerSearchButton")));
    ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 56; }));
    EXPECT_EQ(w().focus_name(), QStringLiteral("messageSearchInput"));
    w().type(QStringLiteral("код"));
    ASSERT_TRUE(wait_until([&] { return backend().message_count() == 1; }));
    w().click(w().item(QStringLiteral("headerSearchButton")));
    ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 0; }));
    EXPECT_FALSE(backend().message_search_active());
    EXPECT_EQ(backend().message_count(), all);
    w().click(w().item(QStringLiteral("headerSearchButton")));
    ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 56; }));
    EXPECT_EQ(w().js(QStringLiteral("messageSearchBar.input.text")).toString(),
              QStringLiteral("код"));
    EXPECT_FALSE(backend().message_search_active());
    EXPECT_EQ(backend().message_count(), all);

    // The close button clears it.
    w().click(w().item(QStringLiteral("messageSearchCloseButton")));
    ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 0; }));
    EXPECT_EQ(w().js(QStringLiteral("messageSearchBar.input.text")).toString(), QString());
    EXPECT_EQ(backend().message_count(), all);
    ASSERT_TRUE(wait_until(list_settled));
}

// ---------------------------------------------------------------- bubbles

struct Fragment {
    QString text;
    QTextCharFormat format;
};

std::vector<Fragment> fragments_of(QQuickItem* text_edit) {
    std::vector<Fragment> out;
    const QTextDocument* document =
        text_edit->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().isValid())
                out.push_back({it.fragment().text(), it.fragment().charFormat()});
        }
    }
    return out;
}

TEST_F(Window, BubblesShowRenderedMarkdownLiteralMarkupDayLabelsAndTheEditedMark) {
    open_conversation(QStringLiteral("Борис"));
    QQuickItem* markdown = nullptr;
    ASSERT_TRUE(wait_until([&] {
        markdown = w().message_row_of(id_text(kMarkdownRow));
        if (markdown == nullptr) return false;
        for (const auto& f : fragments_of(w().item(QStringLiteral("messageText"), markdown))) {
            if (f.text.contains(QStringLiteral("жирный")) && f.format.fontWeight() >= QFont::Bold)
                return true;
        }
        return false;
    })) << "the rendered Markdown reaches the bubble";
    bool code = false, link = false;
    for (const auto& f : fragments_of(w().item(QStringLiteral("messageText"), markdown))) {
        if (f.text == QStringLiteral("код"))
            code = f.format.fontFamilies().toStringList().contains(QStringLiteral("monospace"));
        if (f.text == QStringLiteral("ссылка"))
            link = f.format.isAnchor() &&
                   f.format.anchorHref() == QStringLiteral("https://example.com/");
    }
    EXPECT_TRUE(code) << "inline code in the monospace family";
    EXPECT_TRUE(link) << "the link keeps its address";
    EXPECT_EQ(w().text_of(markdown, QStringLiteral("metaLine")),
              local(seeded_.markdown_at).toString(QStringLiteral("HH:mm")));

    // The first message of today opens its day; the one after it does not.
    EXPECT_EQ(w().text_of(markdown, QStringLiteral("dayLabelText")),
              day_label(seeded_.markdown_at));
    QQuickItem* edited = w().message_row_of(id_text(kEditedRow));
    ASSERT_NE(edited, nullptr);
    EXPECT_EQ(w().item(QStringLiteral("dayLabel"), edited), nullptr);

    // An own edited message: right-aligned, the new text, the edited mark and delivered.
    EXPECT_EQ(w().item(QStringLiteral("messageText"), edited)
                  ->property("textDocument")
                  .value<QQuickTextDocument*>()
                  ->textDocument()
                  ->toPlainText()
                  .trimmed(),
              QStringLiteral("исправленный текст"));
    EXPECT_EQ(w().text_of(edited, QStringLiteral("metaLine")),
              QStringLiteral("изменено · ") +
                  local(seeded_.edited_at).toString(QStringLiteral("HH:mm")) +
                  QStringLiteral(" · доставлено"));
    QQuickItem* own_bubble = w().item(QStringLiteral("bubble"), edited);
    QQuickItem* peer_bubble = w().item(QStringLiteral("bubble"), markdown);
    EXPECT_GT(own_bubble->x(), peer_bubble->x());
    EXPECT_EQ(own_bubble->x() + own_bubble->width(), edited->width() - 4);

    // A peer's markup is shown as its characters in the bubble and the header.
    open_conversation(QStringLiteral("<b>x</b>"));
    EXPECT_EQ(header_title(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(w().item(QStringLiteral("chatTitle"))->property("textFormat").toInt(),
              int(Qt::PlainText));
    EXPECT_EQ(w().item(QStringLiteral("chatAvatar"))->property("initials").toString(), "<B");
    ASSERT_TRUE(wait_until([&] { return !w().rows(QStringLiteral("messageRow")).empty(); }));
    // The row shows the render thread's result, not the text escaped before it arrives.
    const auto markup = Uuid::parse(backend().message_event_id(0).toStdString());
    ASSERT_TRUE(markup.ok());
    ASSERT_TRUE(wait_until(
        [&] { return app::backend_state(backend()).markdown_html_cache.contains(*markup); }));
    w().settle();
    QQuickItem* text =
        w().item(QStringLiteral("messageText"), w().rows(QStringLiteral("messageRow")).front());
    EXPECT_EQ(text->property("textDocument")
                  .value<QQuickTextDocument*>()
                  ->textDocument()
                  ->toPlainText()
                  .trimmed(),
              QStringLiteral("<b>x</b>"));
    for (const auto& f : fragments_of(text)) EXPECT_LT(f.format.fontWeight(), QFont::Bold);

    open_conversation(QStringLiteral("Борис"));
}

// ---------------------------------------------------------------- menus and dialogs

// An own message the server refused reads "не доставлено" in its meta line, never "в
// очереди", under the text as written, and cannot be edited.
TEST_F(Window, ARefusedMessageShowsAsNotDelivered) {
    open_conversation(QStringLiteral("Группа друзей"));
    ASSERT_TRUE(
        wait_until([&] { return w().message_row_of(id_text(seeded_.refused)) != nullptr; }));
    QQuickItem* refused = w().message_row_of(id_text(seeded_.refused));
    EXPECT_EQ(w().item(QStringLiteral("messageText"), refused)
                  ->property("textDocument")
                  .value<QQuickTextDocument*>()
                  ->textDocument()
                  ->toPlainText()
                  .trimmed(),
              QStringLiteral("не дошло до группы"));
    EXPECT_EQ(w().text_of(refused, QStringLiteral("metaLine")),
              local(seeded_.group_last + kMinute).toString(QStringLiteral("HH:mm")) +
                  QStringLiteral(" · не доставлено"));
    QQuickItem* delivered = w().message_row_of(backend().message_event_id(2));
    ASSERT_NE(delivered, nullptr);
    EXPECT_TRUE(w().text_of(delivered, QStringLiteral("metaLine"))
                    .endsWith(QStringLiteral(" · доставлено")));

    // Nor can it be changed: no peer could apply the change. Save leaves the popup open with
    // the text as typed, for the same message, and the status says why; the row stays.
    const int rows = backend().message_count();
    w().click(w().item(QStringLiteral("bubble"), refused), Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("editEntry")) != nullptr; }));
    w().click(w().item(QStringLiteral("editEntry")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("editPopup")); }));
    w().clear_field();
    w().type(QStringLiteral("  всё-таки иначе"));
    w().key(Qt::Key_Return);
    EXPECT_TRUE(w().take_status([](const QString& s) {
        return s == QStringLiteral("Недоставленное сообщение нельзя изменить");
    })) << w().shown_statuses();
    EXPECT_TRUE(shown(QStringLiteral("editPopup")));
    EXPECT_EQ(w().object(QStringLiteral("editField"))->property("text").toString(),
              QStringLiteral("  всё-таки иначе"));
    EXPECT_EQ(w().js(QStringLiteral("root.editMessageEventId")).toString(),
              id_text(seeded_.refused));
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("editPopup")); }));
    EXPECT_EQ(backend().message_count(), rows);
    refused = w().message_row_of(id_text(seeded_.refused));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(w().text_of(refused, QStringLiteral("metaLine")),
              local(seeded_.group_last + kMinute).toString(QStringLiteral("HH:mm")) +
                  QStringLiteral(" · не доставлено"));
    open_conversation(QStringLiteral("Борис"));
}

TEST_F(Window, ChatMenuAndRenameDialogOpenAndCloseWithTheirKeysAndClicks) {
    open_conversation(QStringLiteral("Борис"));
    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("chatMenu")); }));
    QStringList labels;
    for (const char* entry :
         {"chatMenuSearch", "chatMenuRename", "chatMenuCopy", "chatMenuSettings"})
        labels << w().texts(w().item(QString::fromLatin1(entry)));
    EXPECT_EQ(labels, QStringList({"Найти сообщения", "Переименовать контакт", "Скопировать UUID",
                                   "Настройки"}));
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("chatMenu")); }));

    // Copy UUID puts the peer's device id on the clipboard.
    QGuiApplication::clipboard()->clear();
    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("chatMenuCopy")) != nullptr; }));
    w().click(w().item(QStringLiteral("chatMenuCopy")));
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("chatMenu")); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), id_text(kBoris));

    // Rename: filled with the title; blanks cannot be saved, Escape and Cancel close.
    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("chatMenuRename")) != nullptr; }));
    w().click(w().item(QStringLiteral("chatMenuRename")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("renameDialog")); }));
    QQuickItem* field = w().item(QStringLiteral("renameField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("Борис"));
    EXPECT_EQ(w().focus_name(), QStringLiteral("renameField"));
    EXPECT_TRUE(w().texts(field->parentItem()).contains(QStringLiteral("Имя контакта")));
    QQuickItem* save = w().item(QStringLiteral("renameSaveButton"));
    EXPECT_TRUE(save->isEnabled());
    w().clear_field();
    w().type(QStringLiteral("   "));
    EXPECT_FALSE(save->isEnabled());
    w().key(Qt::Key_Return);
    pump(100);
    EXPECT_TRUE(shown(QStringLiteral("renameDialog"))) << "a blank name is not saved";
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("renameDialog")); }));

    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("chatMenuRename")) != nullptr; }));
    w().click(w().item(QStringLiteral("chatMenuRename")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("renameDialog")); }));
    EXPECT_EQ(w().item(QStringLiteral("renameField"))->property("text").toString(),
              QStringLiteral("Борис"))
        << "filled anew from the title";
    w().click(w().item(QStringLiteral("renameCancelButton")));
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("renameDialog")); }));

    // Settings from the menu, closed by its own button.
    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(
        wait_until([&] { return w().item(QStringLiteral("chatMenuSettings")) != nullptr; }));
    w().click(w().item(QStringLiteral("chatMenuSettings")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("settingsPopup")); }));
    ASSERT_TRUE(
        wait_until([&] { return w().item(QStringLiteral("settingsCloseButton")) != nullptr; }));
    w().click(w().item(QStringLiteral("settingsCloseButton")));
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("settingsPopup")); }));
}

TEST_F(Window, MessageActionMenuAndEditPopupFollowTheMessage) {
    open_conversation(QStringLiteral("Борис"));
    QQuickItem* markdown = w().message_row_of(id_text(kMarkdownRow));
    ASSERT_NE(markdown, nullptr);

    // A peer's text message: copy text and copy Markdown, no selection, no edit.
    w().click(w().item(QStringLiteral("bubble"), markdown), Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("messageActionMenu")); }));
    EXPECT_TRUE(w().item(QStringLiteral("copyTextEntry")));
    EXPECT_TRUE(w().item(QStringLiteral("copyMarkdownEntry")));
    EXPECT_FALSE(w().item(QStringLiteral("copySelectionEntry")));
    EXPECT_FALSE(w().item(QStringLiteral("editEntry")));
    EXPECT_EQ(w().texts(w().item(QStringLiteral("copyTextEntry"))),
              QStringList({"Копировать текст"}));
    // Escape closes it and the keyboard focus goes back to the message.
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("messageActionMenu")); }));
    ASSERT_TRUE(wait_until([&] {
        return w().window().activeFocusItem() == w().item(QStringLiteral("messageText"), markdown);
    }));

    // Shift+F10 in the message opens it again; Copy Markdown copies the source.
    QGuiApplication::clipboard()->clear();
    w().key(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(
        wait_until([&] { return w().item(QStringLiteral("copyMarkdownEntry")) != nullptr; }));
    w().click(w().item(QStringLiteral("copyMarkdownEntry")));
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("messageActionMenu")); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(kMarkdown));

    // An own text message can be edited: the popup holds its current Markdown.
    QQuickItem* edited = w().message_row_of(id_text(kEditedRow));
    ASSERT_NE(edited, nullptr);
    w().click(w().item(QStringLiteral("bubble"), edited), Qt::RightButton);
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("editEntry")) != nullptr; }));
    EXPECT_EQ(w().texts(w().item(QStringLiteral("editEntry"))), QStringList({"Редактировать"}));
    w().click(w().item(QStringLiteral("editEntry")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("editPopup")); }));
    EXPECT_FALSE(shown(QStringLiteral("messageActionMenu")));
    QQuickItem* field = w().item(QStringLiteral("editField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("исправленный текст"));
    EXPECT_EQ(w().focus_name(), QStringLiteral("editField"));
    EXPECT_TRUE(w().texts(field->parentItem()).contains(QStringLiteral("Изменить сообщение")));
    EXPECT_EQ(w().js(QStringLiteral("root.editMessageEventId")).toString(), id_text(kEditedRow));
    QQuickItem* save = w().item(QStringLiteral("editSaveButton"));
    EXPECT_TRUE(save->isEnabled());
    w().clear_field();
    w().type(QStringLiteral("  "));
    EXPECT_FALSE(save->isEnabled());
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("editPopup")); }));
}

TEST_F(Window, NewChatOverlayOpensWithItsTextsAndClosesByCancelOrOutsideClick) {
    // Nothing of the overlay is on screen until the user asks for it.
    ASSERT_EQ(w().item(QStringLiteral("newChatOverlay")), nullptr);
    w().click(w().item(QStringLiteral("newChatButton")));
    QQuickItem* overlay = nullptr;
    ASSERT_TRUE(wait_until([&] {
        overlay = w().item(QStringLiteral("newChatOverlay"));
        return overlay != nullptr;
    }));
    QQuickItem* card = w().item(QStringLiteral("newChatCard"));
    const QStringList direct = w().texts(card);
    EXPECT_TRUE(direct.contains(QStringLiteral("Новый прямой чат")));
    EXPECT_TRUE(direct.contains(
        QStringLiteral("Попросите собеседника скопировать полный ID устройства из профиля.")));
    EXPECT_TRUE(direct.contains(QStringLiteral("Создать чат")));
    EXPECT_TRUE(direct.contains(QStringLiteral("Создать группу")));
    EXPECT_TRUE(direct.contains(QStringLiteral("Отмена")));
    EXPECT_EQ(w().item(QStringLiteral("newChatTitleField"))->property("placeholderText").toString(),
              QStringLiteral("Имя контакта"));
    EXPECT_EQ(w().item(QStringLiteral("newChatIdField"))->property("placeholderText").toString(),
              QStringLiteral("ID устройства (UUID)"));

    // Group mode, then a click outside the card closes the overlay; the mode stays.
    w().click(w().item(QStringLiteral("newChatModeButton")));
    EXPECT_TRUE(w().texts(card).contains(QStringLiteral("Новая группа")));
    EXPECT_EQ(w().item(QStringLiteral("newChatIdField"))->property("placeholderText").toString(),
              QStringLiteral("UUID участников через запятую"));
    w().click_at(QPoint(8, 8));
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
    w().click(w().item(QStringLiteral("newChatButton")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    EXPECT_TRUE(w().texts(w().item(QStringLiteral("newChatCard")))
                    .contains(QStringLiteral("Новая группа")));
    w().click(w().item(QStringLiteral("newChatModeButton")));

    // A request the backend refuses at once: the overlay closes as on every create, the
    // status says why, and opening it again shows the form as typed.
    QQuickItem* title = w().item(QStringLiteral("newChatTitleField"));
    QQuickItem* id = w().item(QStringLiteral("newChatIdField"));
    w().click(title);
    w().type(QStringLiteral("Эмма"));
    w().click(id);
    w().type(QStringLiteral("not-a-device"));
    w().click(w().item(QStringLiteral("newChatCreateButton")));
    EXPECT_EQ(w().backend().status(), QStringLiteral("Некорректный ID устройства"));
    EXPECT_FALSE(w().backend().busy());
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
    w().click(w().item(QStringLiteral("newChatButton")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Эмма"));
    EXPECT_EQ(id->property("text").toString(), QStringLiteral("not-a-device"));

    w().click(w().item(QStringLiteral("newChatCancelButton")));
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
    EXPECT_FALSE(w().js(QStringLiteral("root.newChatIsGroup")).toBool());
}

// Escape closes the new-chat overlay as it closes every popup, wherever the keyboard focus
// is; what was typed stays for the next time.
TEST_F(Window, EscapeClosesTheNewChatOverlay) {
    w().click(w().item(QStringLiteral("newChatButton")));
    QQuickItem* overlay = nullptr;
    ASSERT_TRUE(wait_until([&] {
        overlay = w().item(QStringLiteral("newChatOverlay"));
        return overlay != nullptr;
    }));
    QQuickItem* title = w().item(QStringLiteral("newChatTitleField"));
    w().click(title);
    ASSERT_EQ(w().focus_name(), QStringLiteral("newChatTitleField"));
    w().clear_field();
    w().type(QStringLiteral("Эмма"));
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
    EXPECT_FALSE(w().js(QStringLiteral("root.showNewChat")).toBool());

    // Opened again with the keyboard focus outside its fields.
    w().click(w().item(QStringLiteral("newChatButton")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    w().item(QStringLiteral("composerInput"))->forceActiveFocus();
    ASSERT_EQ(w().focus_name(), QStringLiteral("composerInput"));
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Эмма"));

    // Left empty for the tests after this one.
    w().click(w().item(QStringLiteral("newChatButton")));
    ASSERT_TRUE(wait_until([&] { return overlay->isVisible(); }));
    w().click(title);
    w().clear_field();
    w().click(w().item(QStringLiteral("newChatCancelButton")));
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
}

// A title longer than the store keeps (128 bytes of UTF-8 once trimmed) is refused where it
// is typed: the rename dialog and the new-chat overlay stay open and say why, the typed text
// stays, and nothing reaches the backend. 64 Cyrillic letters are exactly 128 bytes.
TEST_F(Window, TitlesOverTheStoresLimitAreRefusedWhereTheyAreTyped) {
    const QString letters64(64, QChar(0x0436));   // ж
    const QString long_title(92, QChar(0x044f));  // я: 184 bytes
    struct Case {
        const char* what;
        QString text;
        bool accepted;
    };
    const Case cases[] = {
        {"92 Cyrillic letters", long_title, false},
        {"129 bytes", letters64.left(63) + QStringLiteral("abc"), false},
        {"exactly 128 bytes", letters64, true},
        {"128 bytes between blanks", QStringLiteral("  ") + letters64 + QStringLiteral("  "), true},
    };

    // Renaming the open conversation.
    open_conversation(QStringLiteral("Борис"));
    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(wait_until([&] { return w().item(QStringLiteral("chatMenuRename")) != nullptr; }));
    w().click(w().item(QStringLiteral("chatMenuRename")));
    ASSERT_TRUE(wait_until([&] { return shown(QStringLiteral("renameDialog")); }));
    QQuickItem* field = w().item(QStringLiteral("renameField"));
    QQuickItem* save = w().item(QStringLiteral("renameSaveButton"));
    ASSERT_TRUE(field && save);
    // What the status line would show had a title reached the backend.
    const auto backend_was_asked = [] {
        return w().take_status([](const QString& status) {
            return status.startsWith(QStringLiteral("Не удалось переименовать")) ||
                   status == QStringLiteral("Имя контакта изменено") ||
                   status.startsWith(QStringLiteral("Не удалось сохранить")) ||
                   status.startsWith(QStringLiteral("Создаём"));
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w().clear_field();
        w().type(c.text);
        w().settle();
        EXPECT_EQ(save->isEnabled(), c.accepted);
        EXPECT_EQ(w().item(QStringLiteral("renameTooLong")) == nullptr, c.accepted);
        if (c.accepted) continue;
        EXPECT_EQ(w().text_of(field->parentItem(), QStringLiteral("renameTooLong")),
                  QStringLiteral("Имя длиннее 128 байт"));
        w().key(Qt::Key_Return);
        w().click(save);
        w().settle();
        EXPECT_TRUE(shown(QStringLiteral("renameDialog")));
        EXPECT_EQ(field->property("text").toString(), c.text);
        EXPECT_EQ(header_title(), QStringLiteral("Борис"));
        EXPECT_FALSE(backend_was_asked());
    }
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !shown(QStringLiteral("renameDialog")); }));
    EXPECT_EQ(header_title(), QStringLiteral("Борис"));

    // A new group's title: the overlay stays open with what was typed.
    w().click(w().item(QStringLiteral("newChatButton")));
    QQuickItem* overlay = nullptr;
    ASSERT_TRUE(wait_until([&] {
        overlay = w().item(QStringLiteral("newChatOverlay"));
        return overlay != nullptr;
    }));
    w().click(w().item(QStringLiteral("newChatModeButton")));
    ASSERT_TRUE(w().js(QStringLiteral("root.newChatIsGroup")).toBool());
    QQuickItem* title = w().item(QStringLiteral("newChatTitleField"));
    QQuickItem* ids = w().item(QStringLiteral("newChatIdField"));
    QQuickItem* create = w().item(QStringLiteral("newChatCreateButton"));
    ASSERT_TRUE(title && ids && create);
    const QString members = id_text(kBoris) + QStringLiteral(", ") + id_text(kDaria);
    w().click(ids);
    w().clear_field();
    w().type(members);
    w().click(title);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("group: ") + c.what);
        w().clear_field();
        w().type(c.text);
        w().settle();
        EXPECT_EQ(create->isEnabled(), c.accepted);
        EXPECT_EQ(w().item(QStringLiteral("newChatTitleTooLong")) == nullptr, c.accepted);
        if (c.accepted) continue;
        EXPECT_EQ(w().text_of(overlay, QStringLiteral("newChatTitleTooLong")),
                  QStringLiteral("Название длиннее 128 байт"));
        w().click(create);
        w().settle();
        EXPECT_TRUE(overlay->isVisible());
        EXPECT_EQ(title->property("text").toString(), c.text);
        EXPECT_EQ(ids->property("text").toString(), members);
        EXPECT_FALSE(backend_was_asked());
        EXPECT_FALSE(backend().busy());
    }
    // Left empty, in direct mode, for the tests after this one.
    w().clear_field();
    w().click(ids);
    w().clear_field();
    w().click(w().item(QStringLiteral("newChatModeButton")));
    w().click(w().item(QStringLiteral("newChatCancelButton")));
    ASSERT_TRUE(wait_until([&] { return !overlay->isVisible(); }));
}

// ---------------------------------------------------------------- themes and motion

TEST_F(Window, BothThemesColourTheWindowAndItsBubbles) {
    open_conversation(QStringLiteral("Борис"));
    struct Case {
        const char* theme;
        const char* surface0;
        const char* incoming;
        const char* outgoing;
    } cases[] = {{"dark", "#0C1220", "#121B2B", "#28365F"},
                 {"light", "#F5F7FB", "#FFFFFF", "#E8EBFF"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        ASSERT_TRUE(backend().setProperty("theme", QString::fromLatin1(c.theme)));
        EXPECT_EQ(w().window().color(), QColor(c.surface0));
        EXPECT_EQ(w().item(QStringLiteral("bubble"), w().message_row_of(id_text(kMarkdownRow)))
                      ->property("color")
                      .value<QColor>(),
                  QColor(c.incoming));
        EXPECT_EQ(w().item(QStringLiteral("bubble"), w().message_row_of(id_text(kEditedRow)))
                      ->property("color")
                      .value<QColor>(),
                  QColor(c.outgoing));
        // The texts stay as they were.
        EXPECT_EQ(header_title(), QStringLiteral("Борис"));
        EXPECT_EQ(shown_titles().size(), 4);
    }
    ASSERT_TRUE(backend().setProperty("theme", QStringLiteral("system")));
}

TEST_F(Window, ReducedMotionRunsNoAnimation) {
    QObject* bar = w().object(QStringLiteral("messageSearchBar"));
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "full");
        ASSERT_TRUE(backend().setProperty("reduced_motion", reduced));

        // The search bar opens at once under reduced motion, gradually otherwise.
        std::vector<double> heights;
        auto watch = QObject::connect(qobject_cast<QQuickItem*>(bar), &QQuickItem::heightChanged,
                                      [&] { heights.push_back(bar->property("height").toReal()); });
        w().click(w().item(QStringLiteral("headerSearchButton")));
        ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 56; }));
        QObject::disconnect(watch);
        const bool between =
            std::any_of(heights.begin(), heights.end(), [](double h) { return h > 0 && h < 56; });
        EXPECT_EQ(between, !reduced);
        w().click(w().item(QStringLiteral("messageSearchCloseButton")));
        ASSERT_TRUE(wait_until([&] { return bar->property("height").toInt() == 0; }));

        // A pressed conversation row shrinks only with full motion.
        QQuickItem* row = w().conversation_row(row_index_of(QStringLiteral("Группа друзей")));
        ASSERT_NE(row, nullptr);
        std::vector<double> scales;
        auto watch_scale = QObject::connect(row, &QQuickItem::scaleChanged,
                                            [&] { scales.push_back(row->scale()); });
        QTest::mousePress(&w().window(), Qt::LeftButton, Qt::NoModifier, w().centre_of(row));
        pump(300);
        QTest::mouseRelease(&w().window(), Qt::LeftButton, Qt::NoModifier, w().centre_of(row));
        ASSERT_TRUE(wait_until([&] { return row->scale() == 1.0 && list_settled(); }));
        QObject::disconnect(watch_scale);
        EXPECT_EQ(scales.empty(), reduced);
        open_conversation(QStringLiteral("Борис"));
    }
    ASSERT_TRUE(backend().setProperty("reduced_motion", false));
}

// ---------------------------------------------------------------- settings

// The colour the window shows at `point` (scene coordinates), read from its rendered image.
QColor rendered_colour(QQuickWindow& window, QPoint point) {
    const QImage image = window.grabWindow();
    EXPECT_FALSE(image.isNull());
    const qreal scale = image.devicePixelRatio();
    return image.pixelColor(QPoint(int(point.x() * scale), int(point.y() * scale)));
}

// A point inside the settings popup's frame, clear of its rows: what shows there is the
// popup's own background.
QPoint popup_background_point(DrivenWindow& w) {
    auto* popup = qobject_cast<QQuickItem*>(
        w.object(QStringLiteral("settingsPopup"))->property("contentItem").value<QObject*>());
    EXPECT_NE(popup, nullptr);
    return popup->mapToScene(QPointF(8, popup->height() / 2)).toPoint();
}

class Settings : public Window {
  protected:
    // The same window over the store the window tests seeded, opened again.
    static void SetUpTestSuite() { window_.load(); }
    static void TearDownTestSuite() { window_.unload(); }

    static QObject* popup() { return w().object(QStringLiteral("settingsPopup")); }
    static void open_settings(const char* button = "sidebarMenuButton") {
        w().click(w().item(QString::fromLatin1(button)));
        ASSERT_TRUE(wait_until([] { return shown(QStringLiteral("settingsPopup")); }));
        // The entering transition has ended.
        ASSERT_TRUE(wait_until([] {
            return popup()->property("opacity").toReal() == 1.0 &&
                   popup()->property("scale").toReal() == 1.0;
        }));
        pump(50);
    }
    static void close_settings() {
        w().key(Qt::Key_Escape);
        ASSERT_TRUE(wait_until([] { return !shown(QStringLiteral("settingsPopup")); }));
    }
    static QQuickItem* in_popup(const char* name) { return w().item(QString::fromLatin1(name)); }
    static bool checked(const char* name) { return in_popup(name)->property("checked").toBool(); }
    static QString text(const char* name) { return in_popup(name)->property("text").toString(); }
    // The settings as the store holds them once the writes under way are done.
    static std::optional<std::string> stored(std::string_view key) {
        EXPECT_TRUE(
            app::backend_state_mut(backend()).settings_writer.wait_idle(std::chrono::minutes(1)));
        auto value = store::get_client_metadata(store::ClientStore{database_}, key);
        return value ? *value : std::nullopt;
    }
    void TearDown() override {
        if (shown(QStringLiteral("settingsPopup"))) close_settings();
        // The next tests start from the values they were seeded with.
        backend().update_theme(QStringLiteral("system"));
        backend().update_motion_mode(QStringLiteral("system"));
        backend().update_language(QStringLiteral("ru"));
        backend().update_voice_volume(100);
    }
};

TEST_F(Settings, EveryButtonCallsTheBackendWhichSavesItAndTheWindowFollows) {
    open_settings();
    auto* frame = qobject_cast<QQuickItem*>(popup()->property("contentItem").value<QObject*>());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(popup()->property("width").toInt(), std::min(440, w().window().width() - 40));
    EXPECT_EQ(popup()->property("height").toInt(), 472);
    const QStringList shown_texts = w().texts(frame);
    for (const char* expected :
         {"Настройки", "Анимация", "Полная", "Уменьшенная", "ОФОРМЛЕНИЕ", "Тема", "Системная",
          "Светлая", "Тёмная", "ГОЛОСОВЫЕ СООБЩЕНИЯ", "Громкость", "100%",
          "Используется только при воспроизведении голосовых.", "БЕЗОПАСНОСТЬ И ЯЗЫК",
          "Язык интерфейса", "Русский", "English", "Устройства аккаунта", "Quorvel 0.2.9"}) {
        EXPECT_TRUE(shown_texts.contains(QString::fromUtf8(expected))) << expected;
    }
    // The motion value "system" shows as full motion.
    EXPECT_EQ(backend().motion_mode(), QStringLiteral("system"));
    EXPECT_TRUE(checked("motionFullButton"));
    EXPECT_FALSE(checked("motionReducedButton"));
    EXPECT_TRUE(checked("themeSystemButton"));
    EXPECT_TRUE(checked("languageRuButton"));
    // Everything on it fits inside its frame, the version below the last row.
    auto bounds = [&](const char* name) {
        QQuickItem* item = in_popup(name);
        return item->mapRectToItem(frame, QRectF(0, 0, item->width(), item->height()));
    };
    EXPECT_LE(bounds("versionLabel").bottom(), frame->height());
    EXPECT_LE(bounds("settingsDevicesButton").bottom(), bounds("versionLabel").top());
    EXPECT_EQ(w().items(QStringLiteral("settingsSeparator"), frame).size(), 3u);

    // Themes: the property, the checked button, the stored value and the rendered colour.
    struct Theme {
        const char* button;
        const char* value;
        bool dark;
    } themes[] = {{"themeDarkButton", "dark", true},
                  {"themeLightButton", "light", false},
                  {"themeDarkButton", "dark", true},
                  {"themeSystemButton", "system", false}};
    for (const Theme& t : themes) {
        SCOPED_TRACE(t.button);
        w().click(in_popup(t.button));
        EXPECT_EQ(backend().theme(), QString::fromLatin1(t.value));
        EXPECT_TRUE(checked(t.button));
        EXPECT_EQ(stored("ui_theme"), t.value);
        const bool dark = std::string(t.value) == "system"
                              ? w().js(QStringLiteral("root.systemDark")).toBool()
                              : t.dark;
        EXPECT_EQ(w().js(QStringLiteral("root.darkTheme")).toBool(), dark);
        pump(50);
        EXPECT_EQ(rendered_colour(w().window(), popup_background_point(w())),
                  QColor(dark ? "#121B2B" : "#FFFFFF"));
    }

    // Motion.
    w().click(in_popup("motionReducedButton"));
    EXPECT_EQ(backend().motion_mode(), QStringLiteral("reduced"));
    EXPECT_TRUE(backend().reduced_motion());
    EXPECT_TRUE(checked("motionReducedButton"));
    EXPECT_FALSE(checked("motionFullButton"));
    EXPECT_EQ(w().js(QStringLiteral("motion.popover")).toInt(), 60);
    EXPECT_EQ(stored("ui_motion_mode"), "reduced");
    w().click(in_popup("motionFullButton"));
    EXPECT_EQ(backend().motion_mode(), QStringLiteral("full"));
    EXPECT_FALSE(backend().reduced_motion());
    EXPECT_EQ(w().js(QStringLiteral("motion.popover")).toInt(), 180);
    EXPECT_EQ(stored("ui_motion_mode"), "full");

    // Language: the popup relabels itself at once, and so does the window.
    w().click(in_popup("languageEnButton"));
    EXPECT_EQ(backend().language(), QStringLiteral("en"));
    EXPECT_TRUE(checked("languageEnButton"));
    EXPECT_EQ(stored("ui_language"), "en");
    const QStringList english = w().texts(frame);
    for (const char* expected :
         {"Settings", "Motion", "Full", "Reduced", "APPEARANCE", "Theme", "System", "Light", "Dark",
          "VOICE MESSAGES", "Volume", "Used only for voice playback.", "SECURITY AND LANGUAGE",
          "Interface language", "Русский", "English", "Account devices", "Quorvel 0.2.9"}) {
        EXPECT_TRUE(english.contains(QString::fromUtf8(expected))) << expected;
    }
    EXPECT_TRUE(english.contains(
        QStringLiteral("The E2EE key is kept in the system credential store. Account transfer is "
                       "available only through an encrypted one-time package.")));
    EXPECT_EQ(w().item(QStringLiteral("settingsCloseButton"))->property("accessibleName"),
              QStringLiteral("Close settings"));
    w().click(in_popup("languageRuButton"));
    EXPECT_EQ(backend().language(), QStringLiteral("ru"));
    EXPECT_TRUE(w().texts(frame).contains(QStringLiteral("БЕЗОПАСНОСТЬ И ЯЗЫК")));
    EXPECT_EQ(stored("ui_language"), "ru");

    // The keyboard reaches the choices: Tab to one, Space or Return picks it.
    QQuickItem* light = in_popup("themeLightButton");
    light->childItems().back()->forceActiveFocus(Qt::TabFocusReason);
    w().key(Qt::Key_Space);
    EXPECT_EQ(backend().theme(), QStringLiteral("light"));
    in_popup("themeDarkButton")->childItems().back()->forceActiveFocus(Qt::TabFocusReason);
    w().key(Qt::Key_Return);
    EXPECT_EQ(backend().theme(), QStringLiteral("dark"));

    // The devices button needs an activated device; it closes the popup and opens the
    // devices popup in its place.
    QQuickItem* devices = in_popup("settingsDevicesButton");
    EXPECT_TRUE(devices->isEnabled());
    ASSERT_TRUE(backend().setProperty("activated", false));
    EXPECT_FALSE(devices->isEnabled());
    ASSERT_TRUE(backend().setProperty("activated", true));
    EXPECT_TRUE(devices->isEnabled());
    w().click(devices);
    ASSERT_TRUE(wait_until([] { return !shown(QStringLiteral("settingsPopup")); }));
    ASSERT_TRUE(wait_until([] { return shown(QStringLiteral("devicesPopup")); }));
    w().key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([] { return !shown(QStringLiteral("devicesPopup")); }));

    // Opened from the chat menu too; a press outside closes it.
    open_conversation(QStringLiteral("Борис"));
    w().click(w().item(QStringLiteral("chatMenuButton")));
    ASSERT_TRUE(
        wait_until([&] { return w().item(QStringLiteral("chatMenuSettings")) != nullptr; }));
    open_settings("chatMenuSettings");
    w().click_at(QPoint(5, 5));
    ASSERT_TRUE(wait_until([] { return !shown(QStringLiteral("settingsPopup")); }));
}

TEST_F(Settings, VolumeSliderFollowsThePointerAndTheKeys) {
    open_settings();
    QQuickItem* slider = in_popup("volumeSlider");
    QQuickItem* handle = in_popup("volumeHandle");
    ASSERT_TRUE(slider && handle);
    EXPECT_EQ(slider->property("value").toReal(), 100.0);
    EXPECT_EQ(text("volumeValue"), QStringLiteral("100%"));

    // The pointer position of a value, as the slider reads positions.
    auto point_of = [&](qreal value) {
        const qreal left = slider->property("leftPadding").toReal();
        const qreal span = slider->property("availableWidth").toReal() - handle->width();
        const qreal x = left + handle->width() / 2 + (value - 50) / 150 * span;
        return slider->mapToScene(QPointF(x, slider->height() / 2)).toPoint();
    };
    QSignalSpy changes(&backend(), &ChatBackend::voice_volumeChanged);
    QTest::mousePress(&w().window(), Qt::LeftButton, Qt::NoModifier, point_of(100));
    for (int v = 105; v <= 150; v += 5) {
        QTest::mouseMove(&w().window(), point_of(v));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(handle->property("color").value<QColor>(), QColor("#64b5f6")) << "pressed";
    QTest::mouseRelease(&w().window(), Qt::LeftButton, Qt::NoModifier, point_of(150));
    QCoreApplication::processEvents();
    EXPECT_EQ(backend().voice_volume(), 150);
    EXPECT_GE(changes.count(), 9) << "one call per movement";
    EXPECT_EQ(text("volumeValue"), QStringLiteral("150%"));
    EXPECT_EQ(in_popup("volumeValue")->property("color").value<QColor>(), QColor("#ffbf69"));
    EXPECT_EQ(text("volumeHint"),
              QStringLiteral("Усиление выше 100% может добавить искажения на громких записях."));
    EXPECT_EQ(stored("ui_voice_volume"), "150");

    // Keys move by 5.
    slider->forceActiveFocus(Qt::TabFocusReason);
    w().key(Qt::Key_Right);
    EXPECT_EQ(backend().voice_volume(), 155);
    for (int i = 0; i < 12; ++i) w().key(Qt::Key_Left);
    EXPECT_EQ(backend().voice_volume(), 95);
    EXPECT_EQ(text("volumeValue"), QStringLiteral("95%"));
    EXPECT_EQ(text("volumeHint"),
              QStringLiteral("Используется только при воспроизведении голосовых."));
    EXPECT_NE(in_popup("volumeValue")->property("color").value<QColor>(), QColor("#ffbf69"));
    for (int i = 0; i < 40; ++i) w().key(Qt::Key_Right);
    EXPECT_EQ(backend().voice_volume(), 200);
    EXPECT_EQ(stored("ui_voice_volume"), "200");

    // A value set elsewhere moves the slider.
    backend().update_voice_volume(70);
    EXPECT_EQ(text("volumeValue"), QStringLiteral("70%"));
}

// Under reduced motion the popup appears without scaling; with full motion it grows in.
TEST_F(Settings, ReducedMotionOpensThePopupWithoutScaling) {
    for (const bool reduced : {true, false}) {
        SCOPED_TRACE(reduced ? "reduced" : "full");
        open_settings();
        w().click(in_popup(reduced ? "motionReducedButton" : "motionFullButton"));
        ASSERT_EQ(backend().reduced_motion(), reduced);
        close_settings();

        std::vector<qreal> scales;
        // The popup's own item, which its transitions scale.
        QObject* content = popup()->property("contentItem").value<QObject*>();
        QQuickItem* frame = qobject_cast<QQuickItem*>(content)->parentItem();
        auto seen = QObject::connect(frame, &QQuickItem::scaleChanged,
                                     [&] { scales.push_back(frame->scale()); });
        open_settings();
        QObject::disconnect(seen);
        const bool scaled =
            std::any_of(scales.begin(), scales.end(), [](qreal s) { return s < 1.0; });
        EXPECT_EQ(scaled, !reduced);
        close_settings();
    }
}

TEST_F(Settings, ChosenSettingsComeBackWhenTheWindowOpensAgain) {
    open_settings();
    w().click(in_popup("themeLightButton"));
    w().click(in_popup("motionReducedButton"));
    w().click(in_popup("languageEnButton"));
    close_settings();
    window_.unload();
    window_.load();
    EXPECT_EQ(backend().theme(), QStringLiteral("light"));
    EXPECT_TRUE(backend().reduced_motion());
    EXPECT_EQ(backend().language(), QStringLiteral("en"));
    EXPECT_FALSE(w().js(QStringLiteral("root.darkTheme")).toBool());
    EXPECT_EQ(header_title(), QStringLiteral("Борис"));
    open_settings();
    EXPECT_TRUE(checked("themeLightButton"));
    EXPECT_TRUE(checked("motionReducedButton"));
    EXPECT_TRUE(checked("languageEnButton"));
}

// ---------------------------------------------------------------- presence

// The server of this window cannot be reached: a direct chat's peer shows as unavailable
// (asked at once), a group has no peer to ask about.
TEST_F(Window, HeaderShowsThePresenceOfTheSelectedPeer) {
    open_conversation(QStringLiteral("Борис"));
    QQuickItem* line = w().item(QStringLiteral("presenceText"));
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(wait_until([&] {
        return line->property("text").toString() == QStringLiteral("статус недоступен");
    })) << line->property("text").toString().toStdString();
    EXPECT_FALSE(backend().peer_online());
    EXPECT_EQ(w().item(QStringLiteral("presenceDot"))->property("color").value<QColor>(),
              QColor("#687b89"));
    EXPECT_TRUE(w().js(QStringLiteral("presenceTimer.running")).toBool());

    open_conversation(QStringLiteral("Группа друзей"));
    EXPECT_EQ(backend().selected_peer_id(), QString());
    EXPECT_FALSE(w().js(QStringLiteral("presenceTimer.running")).toBool());
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("Статус неизвестен"));

    open_conversation(QStringLiteral("Дарья"));
    EXPECT_TRUE(w().js(QStringLiteral("presenceTimer.running")).toBool());
    ASSERT_TRUE(wait_until(
        [&] { return line->property("text").toString() == QStringLiteral("статус недоступен"); }));
    open_conversation(QStringLiteral("Борис"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    // A closed local port: the sync loop the window starts fails at once and stays quiet.
    quorvel::test::ScopedEnv server("QUORVEL_SERVER_URL", "https://127.0.0.1:9");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
