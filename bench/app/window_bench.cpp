// The real window under the two things a user does most, against a bare Qt Quick window doing
// the same in the same run:
// - scrolling the message window through 1,000 rendered bubbles: the 500 rows the window
//   holds at most, from the newest to the oldest and back, one step of 240 px per frame;
// - typing 400 characters into the composer, each key press drawn before the next.
// Neither may run an SQLite statement on the GUI thread (every connection is traced from its
// opening on), and scrolling may not take a new Markdown render: the bubbles read what the
// last rebuild put in memory.
//
// Exits with 1 when the GUI thread ran a statement or rendered meanwhile.
#include <sqlite3.h>
#include <stdlib.h>

#include <QtQml/qqmlextensionplugin.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "chat_backend.hpp"
#include "quorvel/base/time.hpp"
#include "seed_store.hpp"

// Seeds a store on disk, loads the client's own QML window over it and drives that window through
// scroll_through and type_into, then puts a small bare window through the same two functions for
// the baseline. A trace hook on the SQLite connections feeds one counter, which moves only while
// g_counting is set and only for statements run on the GUI thread. The order matters: the store is
// seeded and closed first, then the environment and the hook are set, and only then is the window
// loaded. A window that fails to load ends the run with 1 at once, while a broken rule sets the
// exit status and lets the measurement go on.
Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using quorvel::test::seed_id;
using Clock = std::chrono::steady_clock;

// Shared by the seeding, the message window and the bare list, so both lists hold the same number
// of rows; 500 up and 500 down make the 1,000 bubbles.
constexpr int kRows = 500;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr double kStep = 240;

std::thread::id g_gui_thread;
// Atomic, like the counter, because the trace callback reads it on whichever thread runs a
// statement.
std::atomic<bool> g_counting{false};
std::atomic<int> g_gui_statements{0};

// SQLite calls this on the thread that executes the statement, so comparing thread ids is enough
// to leave out work done by background threads.
int trace_statement(unsigned, void*, void*, void*) {
    if (g_counting.load() && std::this_thread::get_id() == g_gui_thread) ++g_gui_statements;
    return 0;
}

// Registered before anything opens the database: every connection reports its statements.
int trace_connection(sqlite3* db, const char**, const void*) {
    // SQLITE_TRACE_STMT reports a statement when it starts running, not for each row it returns.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, nullptr);
    // Any other result would make the opening of the connection fail.
    return SQLITE_OK;
}

// Keeps the event loop turning while it waits, so queued results can be delivered to this thread.
// The condition is tested before the deadline: one that already holds returns at once, and one
// that never does gives false after about 60 seconds.
bool wait_until(const std::function<bool()>& done) {
    QDeadlineTimer limit(60000);
    while (!done()) {
        if (limit.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Every fourth message has a second paragraph, so bubble heights differ and the list has to
// correct its estimated extent while it scrolls.
std::string message_text(int i) {
    return "**Message " + std::to_string(i) +
           "** with `code`, _emphasis_ and a [link](https://example.org/" + std::to_string(i) +
           ")" +
           (i % 4 == 0 ? "\n\nA second paragraph that wraps onto another line in the bubble." : "");
}

// Scrolls `list` from its end to its start and back; each step is laid out and drawn
// before the next. Returns the time per step in milliseconds.
double scroll_through(QQuickWindow& window, QQuickItem& list) {
    QMetaObject::invokeMethod(&list, "positionViewAtEnd");
    (void)window.grabWindow();
    int steps = 0;
    // Events are processed first so that the new position is laid out; grabWindow then renders
    // synchronously, which keeps steps from being merged into one frame. The cost of the grab is
    // part of the time in both windows.
    const auto step = [&](double to) {
        list.setProperty("contentY", to);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        (void)window.grabWindow();
        ++steps;
    };
    const auto start = Clock::now();
    double bottom = list.property("contentY").toDouble();
    // originY is read again on each pass because a ListView may move it as rows are created. The
    // last step is clamped: with an origin of 0 and a start at 500, y goes 260, 20, 0 and the loop
    // ends.
    for (double y = bottom; y > list.property("originY").toDouble();) {
        y = std::max(list.property("originY").toDouble(), y - kStep);
        step(y);
    }
    // Delegates measured on the way up may have moved the end.
    bottom = list.property("originY").toDouble() + list.property("contentHeight").toDouble() -
             list.height();
    for (double y = list.property("contentY").toDouble(); y < bottom;) {
        y = std::min(bottom, y + kStep);
        step(y);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A list with nothing to scroll takes no step and gives 0 instead of a division by zero.
    return steps > 0 ? ms / steps : 0;
}

constexpr int kKeys = 400;

// Types into `input` one character at a time; each key press is drawn before the next.
// Returns the time per key press in milliseconds.
double type_into(QQuickWindow& window, QQuickItem& input) {
    // The window hands key events to the item with active focus, so without this the characters
    // would not reach the input.
    input.forceActiveFocus();
    (void)window.grabWindow();
    // Cyrillic and Latin letters mixed; the 38 characters repeat, so 400 keys make ten full passes
    // and the first 20 characters of another.
    const QString text = QStringLiteral("Набираем сообщение, typing a message. ");
    const auto start = Clock::now();
    for (int i = 0; i < kKeys; ++i) {
        const QChar c = text[i % text.size()];
        // The key code is 0: the character travels in the event's text, which is what a text input
        // inserts.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(&window, &press);
        QCoreApplication::sendEvent(&window, &release);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        (void)window.grabWindow();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return ms / kKeys;
}

// The baseline window has the size the client's window is resized to. Its object names are the
// ones main looks up, and texts starts empty, so the list has no rows until main sets the
// property.
const char* kBareList = R"(
import QtQuick
Window {
    width: 1280; height: 800; visible: true
    property var texts: []
    TextInput {
        objectName: "input"
        x: 62; y: 760; width: 1100; height: 24
        font.pixelSize: 14
        focus: true
    }
    ListView {
        objectName: "list"
        width: parent.width; height: 740
        spacing: 8
        model: texts.length
        delegate: Rectangle {
            required property int index
            width: ListView.view.width; height: body.height + 38; radius: 15
            color: "#eef2ff"; border.width: 1; border.color: "#c7d2fe"
            TextEdit {
                id: body
                x: 15; y: 10; width: parent.width * 0.6
                textFormat: TextEdit.RichText; wrapMode: TextEdit.Wrap; readOnly: true
                text: texts[index]
            }
        }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    namespace fs = std::filesystem;

    qputenv("QT_QUICK_CONTROLS_STYLE", QByteArray("Basic"));
    // The process id keeps runs at the same time apart; a directory left under the same name is
    // cleared before seeding.
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-scroll-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "Quorvel");
    {
        // The seeder lives only in this block, so it is destroyed before the client opens the same
        // file.
        test::StoreSeeder seeder(root / "Quorvel" / "client.sqlite3");
        const Uuid user = seed_id(1, 0x10);
        const Uuid own = seed_id(1, 0xd0);
        const Uuid peer = seed_id(1, 0xe0);
        seeder.account(user, own, "Bench");
        const Uuid conversation = seed_id(1, 0xc0);
        // Messages are one minute apart and end a minute before now: row 0 is 500 minutes old, row
        // 499 one minute. The conversation itself is dated a second before its first message.
        const std::int64_t start = now_unix_ms() - kRows * 60'000LL;
        seeder.direct(conversation, "Scroll", own, peer, start - 1000);
        for (int i = 0; i < kRows; ++i)
            seeder.text(conversation, i % 3 ? peer : own, message_text(i), start + i * 60'000LL);
        seeder.commit();
    }
    setenv("LOCALAPPDATA", root.c_str(), 1);

    g_gui_thread = std::this_thread::get_id();
    // Applies to connections opened from here on, so it has to precede the loading of the window.
    // The cast is needed because SQLite declares the parameter as a function without arguments.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));

    QGuiApplication application(argc, argv);
    int status = 0;
    double ours = 0;
    double base = 0;
    double typing = 0;
    double typing_base = 0;
    int typing_statements = 0;
    {
        // This block destroys the client's window and engine before the bare window is created, so
        // the two are not alive together.
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/Main.qml")));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        ChatBackend* backend = window ? window->findChild<ChatBackend*>() : nullptr;
        auto* list = window ? window->findChild<QQuickItem*>(QStringLiteral("messages")) : nullptr;
        if (window == nullptr || backend == nullptr || list == nullptr) {
            std::fprintf(stderr, "window_bench: the window did not load\n");
            return 1;
        }
        window->resize(kWidth, kHeight);
        // The seeded account has no session in a Secret Service: shown as an activated one.
        backend->setProperty("activated", true);
        auto& state = app::backend_state_mut(*backend);
        // Widened before the rebuild, so that refresh_views brings in all 500 seeded rows.
        state.message_window = kRows;
        app::refresh_views(*backend);
        // Waits for the rendered HTML as well as the rows; renders still arriving during the
        // scroll could change the revision and be counted against it.
        if (!wait_until([&] {
                return backend->message_count() == kRows &&
                       state.markdown_html_cache.size() == static_cast<std::size_t>(kRows);
            })) {
            std::fprintf(
                stderr,
                "window_bench: the rows or their render did not arrive (%d rows, %zu rendered)\n",
                backend->message_count(), state.markdown_html_cache.size());
            return 1;
        }
        const int revision = backend->message_revision();
        g_counting = true;
        ours = scroll_through(*window, *list);
        g_counting = false;
        // The counter has not run before this point, so its total belongs to scrolling alone. A
        // changed message revision is taken as a new render.
        if (g_gui_statements.load() != 0 || backend->message_revision() != revision) {
            std::fprintf(stderr,
                         "window_bench: the GUI thread ran %d SQLite statements and %d renders "
                         "while scrolling\n",
                         g_gui_statements.load(), backend->message_revision() - revision);
            status = 1;
        }

        auto* input = window->findChild<QQuickItem*>(QStringLiteral("composerInput"));
        if (input == nullptr) {
            std::fprintf(stderr, "window_bench: no composer\n");
            return 1;
        }
        // The counter is not reset after scrolling; the difference from this value gives the
        // statements of typing.
        const int before = g_gui_statements.load();
        g_counting = true;
        typing = type_into(*window, *input);
        g_counting = false;
        typing_statements = g_gui_statements.load() - before;
        // The length shows that each key press really reached the composer. Without it, keys going
        // elsewhere would leave a time for frames in which nothing was typed.
        if (typing_statements != 0 || input->property("text").toString().size() != kKeys) {
            std::fprintf(stderr,
                         "window_bench: typing ran %d SQLite statements on the GUI thread and "
                         "left %lld characters\n",
                         typing_statements,
                         static_cast<long long>(input->property("text").toString().size()));
            status = 1;
        }
    }
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(kBareList, QUrl());
        // Declared after the engine and the component, so the window is destroyed before them.
        std::unique_ptr<QObject> object(component.create());
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        if (window == nullptr) {
            std::fprintf(stderr, "window_bench: the bare list did not load: %s\n",
                         qPrintable(component.errorString()));
            return 1;
        }
        // Ready-made HTML, so the bare list does no Markdown conversion; arg puts the row number
        // in both places of %1.
        QStringList texts;
        for (int i = 0; i < kRows; ++i)
            texts << QStringLiteral(
                         "<p><b>Message %1</b> with <code>code</code>, <em>emphasis</em> and a <a "
                         "href=\"https://example.org/%1\">link</a></p>")
                         .arg(i);
        window->setProperty("texts", texts);
        auto* list = window->findChild<QQuickItem*>(QStringLiteral("list"));
        base = scroll_through(*window, *list);
        auto* input = window->findChild<QQuickItem*>(QStringLiteral("input"));
        typing_base = type_into(*window, *input);
    }
    fs::remove_all(root);

    std::printf(
        "operation                                         ms per frame    bare    ratio\n");
    std::printf("scroll 1,000 rendered bubbles, %3.0f px per frame      %8.2f %8.2f %8.2f\n", kStep,
                ours, base, base > 0 ? ours / base : 0.0);
    std::printf("type %d characters into the composer              %8.2f %8.2f %8.2f\n", kKeys,
                typing, typing_base, typing_base > 0 ? typing / typing_base : 0.0);
    // The counter holds both phases, so scrolling is the total less typing: with 5 in all and 2
    // from typing, it prints 3 and 2.
    std::printf("SQLite statements on the GUI thread meanwhile: scrolling %d, typing %d\n",
                g_gui_statements.load() - typing_statements, typing_statements);
    return status;
}
