#pragma once
// The real window driven as a user drives it: Main.qml with its own ChatBackend in a real
// QQuickWindow on the offscreen platform, over whatever data directory LOCALAPPDATA names.
// Input arrives as mouse and key events delivered to the window; what the window shows is
// read back from its items, found by object name.

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chat_backend.hpp"
#include "quorvel/api/session.hpp"

// Readable test output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quorvel::test {

// Runs the event loop until `done` holds; the cap only keeps a broken build from hanging.
inline bool wait_until(const std::function<bool()>& done, int cap_ms = 30000) {
    QDeadlineTimer limit(cap_ms);
    while (!done()) {
        if (limit.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
    }
    return true;
}

// Lets pending events, timers and short animations run.
inline void pump(int ms) {
    QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
    }
}

// A stored session, so the window starts signed in to the account the test seeded.
inline void save_window_test_session() {
    api::StoredSession session;
    session.version = 1;
    session.access_token = "window-test-token";
    session.refresh_token = "window-test-refresh";
    session.access_expires_at = "2999-01-01T00:00:00Z";
    auto saved = api::save_stored_session(session);
    ASSERT_TRUE(saved) << saved.error().full();
}

// Colours as the rendered window shows them, and the contrast ratio of two of them (the
// relative luminance of sRGB colours, as the accessibility guidelines define it).

inline double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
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

inline Reading read_colours(QQuickWindow& window, QQuickItem* item, QPointF background_at) {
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

class DrivenWindow {
  public:
    // Loads the window from the module's resources, as the application does.
    // `before_events` runs with the backend before the window's start-up work can deliver
    // anything (a test that watches signals connects there).
    void load(const std::function<void(ChatBackend&)>& before_events = {}) {
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/Main.qml")));
        ASSERT_EQ(engine_->rootObjects().size(), 1);
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        backend_ = window_->findChild<ChatBackend*>();
        ASSERT_NE(backend_, nullptr);
        statuses_.clear();
        QObject::connect(backend_, &ChatBackend::statusChanged, backend_,
                         [this] { statuses_ << backend_->status(); });
        if (before_events) before_events(*backend_);
        window_->requestActivate();
        ASSERT_TRUE(wait_until([&] { return window_->isExposed() && window_->isActive(); }));
    }
    void unload() {
        engine_.reset();
        window_ = nullptr;
        backend_ = nullptr;
    }

    QQuickWindow& window() const { return *window_; }
    ChatBackend& backend() const { return *backend_; }

    // A JavaScript expression evaluated in the window's own scope (its ids are visible).
    QVariant js(const QString& expression) const {
        QQmlExpression e(qmlContext(window_), window_, expression);
        const QVariant value = e.evaluate();
        EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
        return value;
    }

    // Every item of the window (popups included once shown) with this object name that is
    // on screen: visible and part of the scene.
    std::vector<QQuickItem*> items(const QString& name, QQuickItem* under = nullptr) const {
        std::vector<QQuickItem*> found;
        walk(under ? under : window_->contentItem(), [&](QQuickItem* item) {
            if (item->objectName() == name && item->isVisible()) found.push_back(item);
        });
        return found;
    }
    QQuickItem* item(const QString& name, QQuickItem* under = nullptr) const {
        const auto found = items(name, under);
        return found.empty() ? nullptr : found.front();
    }
    // A named QML object that need not be on screen (a popup, a list).
    QObject* object(const QString& name) const {
        QObject* found = window_->findChild<QObject*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    // The delegates of a list that currently stand in it, by index.
    std::vector<QQuickItem*> rows(const QString& delegate_name) const {
        auto found = items(delegate_name);
        std::erase_if(found, [](QQuickItem* row) { return row->parentItem() == nullptr; });
        std::sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->property("index").toInt() < b->property("index").toInt();
        });
        return found;
    }
    QQuickItem* conversation_row(int index) const {
        for (QQuickItem* row : rows(QStringLiteral("conversationRow"))) {
            if (row->property("index").toInt() == index) return row;
        }
        return nullptr;
    }
    QQuickItem* message_row_of(const QString& event_id) const {
        for (QQuickItem* row : rows(QStringLiteral("messageRow"))) {
            if (row->property("eventId").toString() == event_id) return row;
        }
        return nullptr;
    }
    // The text shown by the named text item inside `under`.
    QString text_of(QQuickItem* under, const QString& name) const {
        QQuickItem* found = item(name, under);
        return found ? found->property("text").toString() : QStringLiteral("<none>");
    }
    // Texts of every visible text item inside `under`, in tree order.
    QStringList texts(QQuickItem* under) const {
        QStringList out;
        walk(under, [&](QQuickItem* item) {
            if (item->isVisible() && item->inherits("QQuickText"))
                out << item->property("text").toString();
        });
        return out;
    }

    QPoint centre_of(QQuickItem* item) const {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    // Runs the event loop until the window has drawn a frame. A frame polishes first, so the
    // layouts and lists have placed everything that changed before it.
    void settle() const {
        std::atomic<bool> drawn = false;
        const auto connection =
            QObject::connect(window_, &QQuickWindow::frameSwapped, [&drawn] { drawn = true; });
        window_->update();
        EXPECT_TRUE(wait_until([&drawn] { return drawn.load(); })) << "no frame was drawn";
        QObject::disconnect(connection);
    }
    void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) const {
        ASSERT_NE(item, nullptr);
        const QPointer<QQuickItem> alive(item);
        settle();
        // A list that makes its rows anew deletes the old ones: a row found before is then
        // gone (click_found finds it after the window has settled).
        ASSERT_FALSE(alive.isNull()) << "the item was deleted before it could be clicked";
        QTest::mouseClick(window_, button, Qt::NoModifier, centre_of(item));
        QCoreApplication::processEvents();
    }
    // Clicks what `find` returns once the window has settled, for a row of a list that may
    // still be making its rows: nothing runs between finding it and clicking it.
    void click_found(const std::function<QQuickItem*()>& find,
                     Qt::MouseButton button = Qt::LeftButton) const {
        settle();
        QQuickItem* item = find();
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(window_, button, Qt::NoModifier, centre_of(item));
        QCoreApplication::processEvents();
    }
    void click_at(QPoint point) const {
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, point);
        QCoreApplication::processEvents();
    }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
        QTest::keyClick(window_, Qt::Key(key), modifiers);
        QCoreApplication::processEvents();
    }
    // Typed text, one character at a time, to whatever has the keyboard focus (any script).
    void type(const QString& text) const {
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(window_, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(window_, &release);
        }
        QCoreApplication::processEvents();
    }
    // Empties the text field that has the focus.
    void clear_field() const {
        key(Qt::Key_A, Qt::ControlModifier);
        key(Qt::Key_Backspace);
    }
    // One notch of the mouse wheel over `item`: positive scrolls towards the top.
    void wheel(QQuickItem* item, int notches) const {
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QWheelEvent event(at, window_->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // The view tells wheel turns apart by their times; a real wheel's come spaced out.
        wheel_time_ += 500;
        event.setTimestamp(wheel_time_);
        QCoreApplication::sendEvent(window_, &event);
        QCoreApplication::processEvents();
    }
    // The sync loop writes the status line after each of its cycles, so the outcome of a
    // step can be replaced before a test reads it, the sooner the busier the machine. Each
    // status the window showed is kept, in order, until a test takes it: this takes the
    // first that `wanted` accepts, with every status shown before it.
    bool take_status(const std::function<bool(const QString&)>& wanted) {
        for (qsizetype i = 0; i < statuses_.size(); ++i) {
            if (wanted(statuses_[i])) {
                statuses_.remove(0, i + 1);
                return true;
            }
        }
        return false;
    }
    // The statuses shown and not yet taken, for a failure's message.
    std::string shown_statuses() const {
        return statuses_.join(QStringLiteral(" | ")).toStdString();
    }

    QString focus_name() const {
        QQuickItem* focus = window_->activeFocusItem();
        return focus ? focus->objectName() : QString();
    }

  private:
    static void walk(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
        visit(item);
        for (QQuickItem* child : item->childItems()) walk(child, visit);
    }

    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    ChatBackend* backend_ = nullptr;
    mutable quint64 wheel_time_ = 1'000'000;
    QStringList statuses_;
};

}  // namespace quorvel::test
