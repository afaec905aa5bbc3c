// The message list of the real window over a seeded data directory holding what makes rows
// long, tall and many: texts over 160 characters, a 200-character attachment name, voice
// notes, call invitations and what became of them, and older pages behind the first one.
// It is scrolled by the scroll bar and flicked fast, and messages arrive while the list
// first overflows.
//
// Runs inside a private keyring (tests/api/with_keyring.sh): the account's session is in
// the Secret Service, so the device starts activated. The server address points at a closed
// local port, so the sync loop the window starts gives up at once.

#include <QDateTime>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/reading/views.hpp"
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
using records::CallAction;

const Uuid kUser = seed_id(1, 0xb0);
const Uuid kOwn = seed_id(1, 0xd0);
const Uuid kPeer = seed_id(2, 0xd0);
const Uuid kChatLong = seed_id(1, 0xc0);
const Uuid kChatShort = seed_id(2, 0xc0);

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr int kOlderTexts = 120;

// 200 characters with no blank, as file names often are.
const std::string kLongName = [] {
    std::string name;
    while (QString::fromStdString(name).size() < 196) name += "годовой_отчёт_";
    return QString::fromStdString(name).left(196).toStdString() + ".pdf";
}();

// A text of `n` words, longer than the 160 characters a list preview keeps.
std::string long_text(int n, std::string_view word) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(word) + " " + std::to_string(i) + " ";
    return text;
}

// Every warning the QML engine logs while a test runs.
std::mutex logged_lock;
QStringList logged;
void keep_warnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    std::lock_guard lock(logged_lock);
    logged << message;
}

struct Calls {
    Uuid own_ended, declined, answered, own_waiting, peer_open, peer_cancelled;
};

class Rows : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        database_ =
            std::filesystem::path(std::getenv("LOCALAPPDATA")) / "Quorvel" / "client.sqlite3";
        std::filesystem::create_directories(database_.parent_path());
        now_ = QDateTime::currentMSecsSinceEpoch();
        test::StoreSeeder seed(database_);
        seed.account(kUser, kOwn, "Алиса");
        seed.direct(kChatShort, "Короткая", kOwn, kPeer, now_ - 120 * kMinute);
        seed.direct(kChatLong, "Длинная", kOwn, kPeer, now_ - 120 * kMinute);
        seed.text(kChatShort, kPeer, "один", now_ - 100 * kMinute);
        seed.text(kChatShort, kOwn, "два", now_ - 99 * kMinute);

        // The long conversation, newest activity: older pages of long and short texts, then
        // in its first page voice notes, the long attachment name and call invitations.
        std::int64_t at = now_ - 90 * kMinute;
        for (int i = 0; i < kOlderTexts; ++i) {
            const bool own = i % 2 == 1;
            seed.text(kChatLong, own ? kOwn : kPeer,
                      i % 3 == 0 ? long_text(30, "длинное") : "короткое " + std::to_string(i),
                      at += 10 * kSecond);
        }
        std::vector<std::uint8_t> waveform;
        for (int i = 0; i < 40; ++i) waveform.push_back(static_cast<std::uint8_t>(4 + i % 28));
        for (int i = 0; i < 4; ++i)
            seed.voice(kChatLong, i % 2 ? kOwn : kPeer, 3000, waveform, at += 10 * kSecond);
        attachment_ = seed.attachment(kChatLong, kPeer, kLongName, "application/pdf", 52000,
                                      at += 10 * kSecond);
        after_attachment_ = seed.text(kChatLong, kOwn, "сразу после файла", at += 10 * kSecond);
        // Calls long over: their offers no longer ring, whatever became of them.
        const std::int64_t issued = at - 30 * kMinute;
        calls_ = {seed_id(1, 0xca), seed_id(2, 0xca), seed_id(3, 0xca),
                  seed_id(4, 0xca), seed_id(5, 0xca), seed_id(6, 0xca)};
        const auto offer = [&](const Uuid& sender, const Uuid& call) {
            seed.call_offer(kChatLong, sender, call, issued, issued + kMinute, at += kSecond);
        };
        offer(kOwn, calls_.own_ended);
        seed.call_control(kChatLong, kPeer, calls_.own_ended, CallAction::answer, at += kSecond);
        seed.call_control(kChatLong, kPeer, calls_.own_ended, CallAction::hangup, at += kSecond);
        offer(kPeer, calls_.declined);
        seed.call_control(kChatLong, kOwn, calls_.declined, CallAction::reject, at += kSecond);
        offer(kPeer, calls_.answered);
        seed.call_control(kChatLong, kOwn, calls_.answered, CallAction::answer, at += kSecond);
        offer(kOwn, calls_.own_waiting);
        offer(kPeer, calls_.peer_open);
        offer(kPeer, calls_.peer_cancelled);
        seed.call_control(kChatLong, kPeer, calls_.peer_cancelled, CallAction::hangup,
                          at += kSecond);
        seed.text(kChatLong, kPeer, "последнее", at += kSecond);
        seed.commit();
        next_sequence_ = seed.next_sequence();

        ASSERT_NO_FATAL_FAILURE(test::save_window_test_session());

        // What the first frame shows, read while the scene graph takes it from the items
        // (the GUI thread waits meanwhile).
        window_.load([](ChatBackend&) {
            QObject::connect(
                &window_.window(), &QQuickWindow::beforeSynchronizing, &window_.window(),
                [] {
                    if (first_frame_read_.exchange(true)) return;
                    first_frame_newest_in_view_ = newest_in_view();
                    QQuickItem* oldest = w().message_row_of(backend().message_event_id(0));
                    first_frame_oldest_in_view_ = oldest != nullptr &&
                                                  in_list(oldest).bottom() > 0 &&
                                                  in_list(oldest).top() < messages()->height();
                },
                Qt::DirectConnection);
        });
        ASSERT_TRUE(wait_until([] { return backend().selected_title() == "Длинная"; }));
        ASSERT_TRUE(wait_until(settled));
    }
    static void TearDownTestSuite() { window_.unload(); }

    static DrivenWindow& w() { return window_; }
    static ChatBackend& backend() { return window_.backend(); }
    static QQuickItem* messages() {
        return qobject_cast<QQuickItem*>(window_.object(QStringLiteral("messages")));
    }
    static bool settled() {
        QQuickItem* list = messages();
        return !list->property("settling").toBool() && !list->property("restoring").toBool() &&
               !list->property("loadingOlder").toBool() && !list->property("moving").toBool();
    }
    static bool follows_tail() { return messages()->property("followTail").toBool(); }
    // Every text row has its rendered Markdown: a rebuild renders its rows anew off the GUI
    // thread, and the rows grow or shrink when the render arrives.
    static bool rendered() {
        const auto& state = app::backend_state(backend());
        return std::all_of(state.messages.begin(), state.messages.end(), [&](const auto& row) {
            return row.content_kind != "text" ||
                   state.markdown_html_cache.contains(row.client_event_id);
        });
    }
    // No row is still fading in (its bubble slides up into place as it does).
    static bool arrived() {
        const auto bubbles = w().items(QStringLiteral("bubble"), messages());
        return std::all_of(bubbles.begin(), bubbles.end(),
                           [](QQuickItem* bubble) { return bubble->opacity() == 1.0; });
    }
    // Runs the event loop until the list stands still: nothing arriving, rendering or fading
    // in, and a frame drawn (which lays the rows out) leaves the list where it stood.
    static void wait_at_rest() {
        const auto place = [] {
            return std::array<qreal, 3>{messages()->property("contentY").toReal(),
                                        messages()->property("contentHeight").toReal(),
                                        messages()->property("originY").toReal()};
        };
        for (int frame = 0; frame < 100; ++frame) {
            ASSERT_TRUE(wait_until([] { return settled() && rendered() && arrived(); }));
            const auto before = place();
            w().settle();
            if (place() == before && settled() && rendered() && arrived()) return;
        }
        FAIL() << "the list kept moving";
    }
    static QRectF in_list(QQuickItem* item) {
        return item->mapRectToItem(messages(), QRectF(0, 0, item->width(), item->height()));
    }
    // The newest message's row stands wholly inside the view.
    static bool newest_in_view() {
        const int last = backend().message_count() - 1;
        QQuickItem* row = w().message_row_of(backend().message_event_id(last));
        if (row == nullptr) return false;
        const QRectF shown = in_list(w().item(QStringLiteral("bubble"), row));
        return shown.top() >= -0.5 && shown.bottom() <= messages()->height() + 0.5;
    }
    static void open_conversation(const QString& title) {
        for (int i = 0; i < backend().conversation_count(); ++i) {
            if (backend().conversation_title_at(i) != title) continue;
            // Scrolled into the sidebar's view first, as a reader would.
            w().js(QStringLiteral("sidebar.conversationList.positionViewAtIndex(%1, "
                                  "ListView.Contain)")
                       .arg(i));
            pump(20);
            w().click(w().item(QStringLiteral("conversationRowArea"), w().conversation_row(i)));
            ASSERT_TRUE(
                wait_until([&] { return backend().selected_title() == title && settled(); }));
            pump(50);
            return;
        }
        FAIL() << "no row " << title.toStdString();
    }
    // Brings row `index` into the middle of the view, as a reader scrolling to it would: the
    // scroll ends where he stops.
    static QQuickItem* show_row(int index) {
        w().js(QStringLiteral("messages.positionViewAtIndex(%1, ListView.Center); "
                              "messages.userScrollEnded()")
                   .arg(index));
        pump(50);
        return w().message_row_of(backend().message_event_id(index));
    }
    static int index_of(const Uuid& event) {
        const QString id = QString::fromStdString(event.to_string());
        for (int i = 0; i < backend().message_count(); ++i) {
            if (backend().message_event_id(i) == id) return i;
        }
        return -1;
    }
    // Messages that arrive as a sync cycle stores them and rebuilds the lists.
    static void arrive(const Uuid& conversation, const std::vector<std::string>& texts) {
        test::StoreSeeder seed(database_);
        seed.set_next_sequence(next_sequence_);
        for (const auto& text : texts) seed.text(conversation, kPeer, text, now_ += kSecond);
        seed.commit();
        next_sequence_ = seed.next_sequence();
        app::refresh_views(backend());
    }

    static inline DrivenWindow window_;
    static inline std::filesystem::path database_;
    static inline std::int64_t now_ = 0;
    static inline std::uint64_t next_sequence_ = 0;
    static inline std::atomic<bool> first_frame_read_{false};
    static inline std::atomic<bool> first_frame_newest_in_view_{false};
    static inline std::atomic<bool> first_frame_oldest_in_view_{false};
    static inline Uuid attachment_;
    static inline Uuid after_attachment_;
    static inline Calls calls_;
};

// ---------------------------------------------------------------- the first frame

// The window opens on the open conversation's newest messages: its first frame already shows
// the newest row, and the oldest loaded row is not in view (the list is placed before it is
// drawn, not on the next turn of the event loop).
TEST_F(Rows, TheFirstFrameShowsTheNewestMessages) {
    ASSERT_TRUE(first_frame_read_);
    EXPECT_TRUE(first_frame_newest_in_view_);
    EXPECT_FALSE(first_frame_oldest_in_view_);
}

// ---------------------------------------------------------------- a long attachment name

// A 200-character file name wraps over several lines: the bubble grows with it, so the name
// stays inside it, clear of its meta line, and the next message is not covered.
TEST_F(Rows, LongAttachmentNameStaysInsideItsBubble) {
    open_conversation(QStringLiteral("Длинная"));
    QQuickItem* row = show_row(index_of(attachment_));
    ASSERT_NE(row, nullptr);
    QQuickItem* bubble = w().item(QStringLiteral("bubble"), row);
    QQuickItem* text = w().item(QStringLiteral("messageText"), row);
    QQuickItem* meta = w().item(QStringLiteral("metaLine"), row);
    const QString shown =
        text->property("textDocument").value<QQuickTextDocument*>()->textDocument()->toPlainText();
    EXPECT_TRUE(shown.contains(QString::fromStdString(kLongName))) << "the whole name";
    EXPECT_GT(text->height(), 3 * 17.0) << "wrapped over several lines";

    const QRectF bubble_box = in_list(bubble);
    EXPECT_LE(in_list(text).bottom(), in_list(meta).top());
    EXPECT_LE(in_list(meta).bottom(), bubble_box.bottom());
    // The next message, its meta line and its copy button lie below the bubble.
    QQuickItem* next = w().message_row_of(QString::fromStdString(after_attachment_.to_string()));
    ASSERT_NE(next, nullptr);
    for (const char* part : {"bubble", "metaLine", "quickCopyButton"})
        EXPECT_GE(in_list(w().item(QString::fromLatin1(part), next)).top(), bubble_box.bottom())
            << part;
}

// ---------------------------------------------------------------- older pages by the bar

// Dragging the scroll bar's handle to the top loads the older pages, as the wheel and a
// flick do, and the row that was at the top stays in view.
TEST_F(Rows, DraggingTheScrollBarToTheTopLoadsOlderMessages) {
    open_conversation(QStringLiteral("Длинная"));
    ASSERT_TRUE(backend().has_older_messages());
    QObject* bar = w().js(QStringLiteral("messages.ScrollBar.vertical")).value<QObject*>();
    auto* bar_item = qobject_cast<QQuickItem*>(bar);
    ASSERT_NE(bar_item, nullptr);
    const auto handle_point = [&] {
        const qreal position = bar->property("position").toReal();
        const qreal size = bar->property("size").toReal();
        return bar_item->mapToScene(
            QPointF(bar_item->width() / 2, (position + size / 2) * bar_item->height()));
    };

    // Each drag goes up to the bar's top edge in small steps, as a hand moves, and lets go
    // once a page has come.
    const int first_page = backend().message_count();
    for (int drag = 0; drag < 6 && backend().has_older_messages(); ++drag) {
        const int before = backend().message_count();
        QPoint at = handle_point().toPoint();
        QTest::mousePress(&w().window(), Qt::LeftButton, Qt::NoModifier, at);
        const int top = int(bar_item->mapToScene(QPointF(0, 0)).y());
        while (at.y() > top) {
            at.ry() = std::max(top, at.y() - 15);
            QTest::mouseMove(&w().window(), at);
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(wait_until([&] { return backend().message_count() > before; }, 5000))
            << "drag " << drag << ": no older page";
        QTest::mouseRelease(&w().window(), Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_TRUE(wait_until(settled));
    }
    EXPECT_FALSE(backend().has_older_messages());
    EXPECT_GE(backend().message_count(), first_page + 80) << "every page of the conversation";
    EXPECT_FALSE(follows_tail());

    // Back at the newest message for the tests after this one.
    open_conversation(QStringLiteral("Длинная"));
    ASSERT_TRUE(wait_until([] { return follows_tail() && newest_in_view(); }));
}

// ---------------------------------------------------------------- following the tail

// Messages that arrive while the list first overflows, whatever the timing: one long one,
// several in one rebuild, rebuilds close behind each other, and one while the rendered
// Markdown of the last arrives. The newest message ends wholly in view each time, and the
// rebuilds after that keep it there.
TEST_F(Rows, MessagesArrivingAsTheListFirstOverflowsStayInView) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> arrivals;  // one rebuild each
        int gap_ms;                                      // between the rebuilds
    };
    // A Markdown list, whose rendered rows are taller than its source shown before the
    // rendering arrives, and over 160 characters in all.
    std::string long_one;
    for (int i = 0; i < 14; ++i) long_one += "- пункт " + std::to_string(i) + "\n";
    long_one += "\n" + long_text(20, "новое");
    const Case cases[] = {
        {"one long message", {{long_one}}, 0},
        {"several in one rebuild", {{"а", "б", long_one, "в"}}, 0},
        {"rebuilds back to back", {{long_one}, {"ещё"}, {long_one}}, 0},
        {"rebuilds a millisecond apart", {{long_one}, {"ещё"}, {long_one}}, 1},
        {"rebuilds a frame apart", {{long_one}, {"ещё"}, {long_one}}, 16},
        {"rebuilds during the fade-in", {{long_one}, {"ещё"}, {long_one}}, 90},
        {"rebuilds after the fade-in", {{long_one}, {"ещё"}, {long_one}}, 250},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A conversation of its own each time, holding a few short messages: no overflow.
        const Uuid chat = seed_id(100 + round++, 0xc0);
        {
            test::StoreSeeder seed(database_);
            seed.set_next_sequence(next_sequence_);
            seed.direct(chat, "Новая " + std::to_string(round), kOwn, kPeer, now_);
            for (int i = 0; i < 6; ++i)
                seed.text(chat, i % 2 ? kOwn : kPeer, "раньше " + std::to_string(i),
                          now_ += kSecond);
            seed.commit();
            next_sequence_ = seed.next_sequence();
        }
        app::refresh_views(backend());
        ASSERT_NO_FATAL_FAILURE(open_conversation(QStringLiteral("Новая %1").arg(round)));
        ASSERT_TRUE(follows_tail());
        ASSERT_LT(messages()->property("contentHeight").toReal(), messages()->height());

        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            arrive(chat, c.arrivals[i]);
            if (c.gap_ms > 0) pump(c.gap_ms);
        }
        ASSERT_NO_FATAL_FAILURE(wait_at_rest());
        ASSERT_GT(messages()->property("contentHeight").toReal(), messages()->height());
        EXPECT_TRUE(follows_tail());
        EXPECT_TRUE(newest_in_view());

        // Later rebuilds (the next sync cycles) keep the newest message in view.
        for (int again = 0; again < 3; ++again) {
            app::refresh_views(backend());
            pump(120);
        }
        ASSERT_NO_FATAL_FAILURE(wait_at_rest());
        EXPECT_TRUE(follows_tail());
        EXPECT_TRUE(newest_in_view());
    }
    open_conversation(QStringLiteral("Длинная"));
}

// ---------------------------------------------------------------- a fast flick

// A fast flick through rows of every kind creates and destroys rows by the dozen, and one
// that reaches the top loads the older pages, which rebuilds every row; none of them reads
// an item that is gone.
TEST_F(Rows, AFastFlickLogsNoErrors) {
    // Opened afresh: its first page only, older ones behind it.
    open_conversation(QStringLiteral("Короткая"));
    open_conversation(QStringLiteral("Длинная"));
    ASSERT_TRUE(backend().has_older_messages());
    {
        std::lock_guard lock(logged_lock);
        logged.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(keep_warnings);
    // Up to the top, as fast as a flick goes, until every page is there; then down again.
    for (int flick = 0; flick < 40 && backend().has_older_messages(); ++flick) {
        w().js(QStringLiteral("messages.flick(0, 100000)"));
        ASSERT_TRUE(wait_until(settled));
    }
    for (int flick = 0; flick < 3; ++flick) {
        w().js(QStringLiteral("messages.flick(0, -100000)"));
        ASSERT_TRUE(wait_until(settled));
    }
    qInstallMessageHandler(previous);
    EXPECT_FALSE(backend().has_older_messages()) << "the flicks reached the top";
    std::lock_guard lock(logged_lock);
    EXPECT_TRUE(logged.isEmpty()) << logged.join("\n").toStdString();

    open_conversation(QStringLiteral("Длинная"));
}

// ---------------------------------------------------------------- calls

// A call bubble shows what became of its call once the record that closed it is stored,
// and one that is over can no longer be answered from it.
TEST_F(Rows, CallBubblesShowWhatBecameOfTheirCall) {
    open_conversation(QStringLiteral("Длинная"));
    struct Case {
        const char* what;
        Uuid call;
        QString russian;
        QString english;
        bool answerable;
    } cases[] = {
        {"own call answered and hung up", calls_.own_ended, QStringLiteral("Звонок завершён"),
         QStringLiteral("Call ended"), false},
        {"incoming call declined here", calls_.declined, QStringLiteral("Звонок отклонён"),
         QStringLiteral("Call declined"), false},
        {"incoming call answered here", calls_.answered, QStringLiteral("Звонок принят"),
         QStringLiteral("Call answered"), false},
        {"own call nobody closed", calls_.own_waiting, QStringLiteral("Ожидаем ответа"),
         QStringLiteral("Waiting for answer"), false},
        {"incoming call nobody closed", calls_.peer_open, QStringLiteral("Ответить"),
         QStringLiteral("Answer"), true},
        {"incoming call the caller hung up", calls_.peer_cancelled,
         QStringLiteral("Звонок завершён"), QStringLiteral("Call ended"), false},
    };
    const auto row_of_call = [](const Uuid& call) -> QQuickItem* {
        const auto& rows = app::backend_state(backend()).messages;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].content_kind == "call_offer" &&
                as_text(rows[i].body).find(call.to_string()) != std::string::npos)
                return show_row(static_cast<int>(i));
        }
        return nullptr;
    };
    for (const char* language : {"ru", "en"}) {
        backend().update_language(QString::fromLatin1(language));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + language);
            QQuickItem* row = row_of_call(c.call);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(w().text_of(row, QStringLiteral("callLine")),
                      std::string(language) == "ru" ? c.russian : c.english);
            EXPECT_EQ(
                w().item(QStringLiteral("bubbleClickArea"), row)->property("enabled").toBool(),
                c.answerable);
        }
    }
    backend().update_language(QStringLiteral("ru"));
    open_conversation(QStringLiteral("Длинная"));
}

// ---------------------------------------------------------------- a later start

// The conversation open at start reaches its first message on every start, not only on the
// first one: then the window marked the conversation read, which rebuilt the lists; a later
// start over the same data directory rebuilds nothing before the reader scrolls.
class LaterStart : public testing::Test {
  protected:
    static constexpr int kTexts = 130;

    static void SetUpTestSuite() {
        folder_.emplace();
        data_dir_.emplace("LOCALAPPDATA", (folder_->path() / "lad").c_str());
        const auto database = folder_->path() / "lad" / "Quorvel" / "client.sqlite3";
        std::filesystem::create_directories(database.parent_path());
        const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
        test::StoreSeeder seed(database);
        seed.account(kUser, kOwn, "Алиса");
        seed.direct(kChatShort, "Другая", kOwn, kPeer, now - 300 * kMinute);
        seed.direct(kChatLong, "Открытая", kOwn, kPeer, now - 300 * kMinute);
        seed.text(kChatShort, kPeer, "давно", now - 250 * kMinute);
        for (int i = 0; i < kTexts; ++i) {
            const Uuid id =
                seed.text(kChatLong, i % 2 ? kOwn : kPeer, "сообщение " + std::to_string(i),
                          now - 200 * kMinute + i * kSecond);
            if (i == 0) first_ = QString::fromStdString(id.to_string());
        }
        seed.commit();

        ASSERT_NO_FATAL_FAILURE(test::save_window_test_session());

        // The first start: the open conversation's tail is in view and becomes read.
        window_.load();
        ASSERT_TRUE(wait_until([] { return window_.backend().conversation_unread_at(0) == 0; }));
        window_.unload();
    }
    static void TearDownTestSuite() {
        window_.unload();
        data_dir_.reset();
        folder_.reset();
    }

    // A later start, at the newest message of the conversation the window opens.
    static void start_again() {
        window_.unload();
        window_.load();
        ASSERT_TRUE(
            wait_until([] { return window_.rows(QStringLiteral("messageRow")).size() > 0; }));
        ASSERT_TRUE(wait_until(settled));
        ASSERT_EQ(window_.backend().selected_title(), QStringLiteral("Открытая"));
        ASSERT_EQ(window_.backend().message_count(), 50);
        ASSERT_TRUE(list()->property("followTail").toBool());
    }
    static QQuickItem* list() {
        return qobject_cast<QQuickItem*>(window_.object(QStringLiteral("messages")));
    }
    static bool settled() {
        QQuickItem* messages = list();
        return !messages->property("settling").toBool() &&
               !messages->property("restoring").toBool() &&
               !messages->property("loadingOlder").toBool() &&
               !messages->property("moving").toBool();
    }
    // The conversation's first message is loaded and its row stands in the view.
    static bool first_in_view() {
        if (window_.backend().message_count() == 0 ||
            window_.backend().message_event_id(0) != first_)
            return false;
        QQuickItem* row = window_.message_row_of(first_);
        if (row == nullptr) return false;
        const QRectF at = row->mapRectToItem(list(), QRectF(0, 0, row->width(), row->height()));
        return at.bottom() > 0 && at.top() < list()->height();
    }

    static inline DrivenWindow window_;
    static inline std::optional<test::TempDir> folder_;
    static inline std::optional<test::ScopedEnv> data_dir_;
    static inline QString first_;
};

TEST_F(LaterStart, TheWheelReachesTheFirstMessage) {
    ASSERT_NO_FATAL_FAILURE(start_again());
    for (int notch = 0; notch < 600 && !first_in_view(); ++notch) {
        window_.wheel(list(), 3);
        ASSERT_TRUE(wait_until(settled));
    }
    EXPECT_TRUE(first_in_view()) << window_.backend().message_count() << " rows loaded";
    EXPECT_EQ(window_.backend().message_count(), kTexts);
    EXPECT_FALSE(window_.backend().has_older_messages());
}

TEST_F(LaterStart, TheScrollBarReachesTheFirstMessage) {
    ASSERT_NO_FATAL_FAILURE(start_again());
    QObject* bar = window_.js(QStringLiteral("messages.ScrollBar.vertical")).value<QObject*>();
    auto* bar_item = qobject_cast<QQuickItem*>(bar);
    ASSERT_NE(bar_item, nullptr);
    // Each drag takes the handle up to the bar's top edge in small steps, as a hand moves,
    // and lets go there.
    for (int drag = 0; drag < 10 && !first_in_view(); ++drag) {
        const qreal position = bar->property("position").toReal();
        const qreal size = bar->property("size").toReal();
        QPoint at = bar_item
                        ->mapToScene(QPointF(bar_item->width() / 2,
                                             (position + size / 2) * bar_item->height()))
                        .toPoint();
        QTest::mousePress(&window_.window(), Qt::LeftButton, Qt::NoModifier, at);
        const int top = int(bar_item->mapToScene(QPointF(0, 0)).y());
        while (at.y() > top) {
            at.ry() = std::max(top, at.y() - 15);
            QTest::mouseMove(&window_.window(), at);
            QCoreApplication::processEvents();
        }
        QTest::mouseRelease(&window_.window(), Qt::LeftButton, Qt::NoModifier, at);
        ASSERT_TRUE(wait_until(settled));
    }
    EXPECT_TRUE(first_in_view()) << window_.backend().message_count() << " rows loaded";
    EXPECT_EQ(window_.backend().message_count(), kTexts);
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
