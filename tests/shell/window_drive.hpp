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
#include <QRect>
#include <QStringList>
#include <QUrl>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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

// ---------------------------------------------------------------- what reads too faintly

// A text or an icon that reads too faintly on what lies behind it in the rendered window.
struct FaintInk {
    QString what;
    double ratio = 0;
    double needed = 0;
    QColor ink;
    QColor background;
};

inline std::ostream& operator<<(std::ostream& out, const FaintInk& faint) {
    return out << faint.what.toStdString() << ": " << faint.ratio << " < " << faint.needed << " ("
               << faint.ink.name().toStdString() << " on " << faint.background.name().toStdString()
               << ")";
}

namespace faint_detail {

inline bool is_editable_text(const QQuickItem* item) {
    return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// A text or an icon the rendered window shows: the ratio its ink needs against what lies
// behind it (4.5:1 for words, 3:1 for icons and for a text of symbols only, such as a play
// sign), the part of it on screen in image pixels, and for a label its own colour as the
// rendered window shows it (through the opacity of the item and of those above it).
struct Shown {
    QPointer<QQuickItem> item;
    double needed = 0;
    QRect box;
    QColor colour;  // a label's; none for an icon or an editable text
    qreal opacity = 1;
};

// The text or icon file of an item, and the nearest object name above it.
inline QString describe(QQuickItem* item) {
    QString what;
    if (item->inherits("QQuickImage")) {
        what = QStringLiteral("icon ") + item->property("source").toUrl().fileName();
    } else {
        QString text = item->property("text").toString().simplified();
        if (text.size() > 40) text = text.left(40) + QStringLiteral("…");
        what = QStringLiteral("text \"") + text + QStringLiteral("\"");
    }
    for (QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
        if (!up->objectName().isEmpty()) return what + QStringLiteral(" in ") + up->objectName();
    }
    return what;
}

// Every visible, enabled text (not blank) and loaded image inside `under`, on screen at least
// in part: not clipped away, not faded out.
inline std::vector<Shown> shown_in(QQuickWindow& window, QQuickItem* under, qreal scale) {
    std::vector<Shown> found;
    qreal opacity = 1;
    QRectF clip(0, 0, window.width(), window.height());
    for (QQuickItem* up = under->parentItem(); up != nullptr; up = up->parentItem()) {
        opacity *= up->opacity();
        if (up->clip()) clip &= up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
    }
    const std::function<void(QQuickItem*, qreal, QRectF)> walk = [&](QQuickItem* item, qreal shown,
                                                                     QRectF within) {
        if (!item->isVisible()) return;
        shown *= item->opacity();
        if (shown < 0.01) return;
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        Shown s{item, 0, {}, {}, shown};
        if (item->inherits("QQuickText") || is_editable_text(item)) {
            const QString text = item->property("text").toString().trimmed();
            const bool words =
                std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
            if (!text.isEmpty()) s.needed = words ? 4.5 : 3;
            if (!is_editable_text(item)) s.colour = item->property("color").value<QColor>();
        } else if (item->inherits("QQuickImage")) {
            if (item->property("status").toInt() == 1) s.needed = 3;  // Image.Ready
        }
        const QRectF part = box & within;
        if (s.needed > 0 && item->isEnabled() && !part.isEmpty()) {
            s.box = QRect(
                QPoint(int(std::floor(part.left() * scale)), int(std::floor(part.top() * scale))),
                QPoint(int(std::ceil(part.right() * scale)) - 1,
                       int(std::ceil(part.bottom() * scale)) - 1));
            found.push_back(s);
        }
        if (item->clip()) within &= box;
        for (QQuickItem* child : item->childItems()) walk(child, shown, within);
    };
    walk(under, opacity, clip);
    return found;
}

// Takes the ink of an item away, leaving what lies behind it: a text field's or editor's
// text (and its selected text) turns transparent, so its own background and selection stay;
// any other text or image is faded out.
class InkHidden {
  public:
    explicit InkHidden(QQuickItem* item) : item_(item) {
        if (is_editable_text(item)) {
            colour_ = item->property("color");
            selected_ = item->property("selectedTextColor");
            item->setProperty("color", QColor(Qt::transparent));
            item->setProperty("selectedTextColor", QColor(Qt::transparent));
        } else {
            opacity_ = item->opacity();
            item->setOpacity(0);
        }
    }
    ~InkHidden() {
        if (item_.isNull()) return;
        if (is_editable_text(item_)) {
            item_->setProperty("color", colour_);
            item_->setProperty("selectedTextColor", selected_);
        } else {
            item_->setOpacity(opacity_);
        }
    }
    InkHidden(const InkHidden&) = delete;
    InkHidden& operator=(const InkHidden&) = delete;

  private:
    QPointer<QQuickItem> item_;
    QVariant colour_;
    QVariant selected_;
    qreal opacity_ = 1;
};

inline QImage grab(QQuickWindow& window) {
    return window.grabWindow().convertToFormat(QImage::Format_RGB32);
}

// `colour` laid over `behind` with its own alpha times `opacity`, as the window draws it.
inline QColor over(const QColor& colour, qreal opacity, const QColor& behind) {
    const qreal a = colour.alphaF() * opacity;
    return QColor::fromRgbF(float(colour.redF() * a + behind.redF() * (1 - a)),
                            float(colour.greenF() * a + behind.greenF() * (1 - a)),
                            float(colour.blueF() * a + behind.blueF() * (1 - a)));
}

}  // namespace faint_detail

// Every text and icon that `under` shows in the rendered window whose ink reads under its
// ratio on what lies behind it. The window is grabbed as it stands, then again with the ink
// of some of the items taken away (items whose boxes do not meet, a few grabs in all): the
// pixels that changed are an item's ink, the same pixels of the second grab what lies behind
// it, and the strongest contrast among them is the item's. The thin strokes of small type
// never reach their colour in any pixel, so a label whose own colour reads on what lies
// behind its strongest pixel reads. An item none of whose pixels change is not on screen
// (covered, or clipped away) and is not read. The window must be at rest: nothing but these
// changes may differ between the grabs.
inline std::vector<FaintInk> faint_ink(QQuickWindow& window, QQuickItem* under) {
    using namespace faint_detail;
    const qreal scale = window.effectiveDevicePixelRatio();
    const std::vector<Shown> shown = shown_in(window, under, scale);
    // A text cursor is drawn in the text's colour and would be read as its ink: it is put
    // away while the window is read.
    std::vector<std::pair<QPointer<QQuickItem>, bool>> cursors;
    for (const Shown& s : shown) {
        if (!is_editable_text(s.item)) continue;
        cursors.emplace_back(s.item, s.item->property("cursorVisible").toBool());
        s.item->setProperty("cursorVisible", false);
    }
    const auto put_back = qScopeGuard([&] {
        for (const auto& [item, visible] : cursors) {
            if (!item.isNull()) item->setProperty("cursorVisible", visible);
        }
    });
    const QImage as_shown = grab(window);
    // Items in one batch neither meet nor hold one another.
    std::vector<std::vector<Shown>> batches;
    for (const Shown& s : shown) {
        const QRect around = s.box.adjusted(-2, -2, 2, 2);
        auto fits = [&](const std::vector<Shown>& batch) {
            return std::none_of(batch.begin(), batch.end(), [&](const Shown& other) {
                return other.box.intersects(around) || other.item->isAncestorOf(s.item) ||
                       s.item->isAncestorOf(other.item);
            });
        };
        auto batch = std::find_if(batches.begin(), batches.end(), fits);
        if (batch == batches.end()) {
            batches.emplace_back();
            batch = std::prev(batches.end());
        }
        batch->push_back(s);
    }
    std::vector<FaintInk> faint;
    const QRect image_box = as_shown.rect();
    for (const std::vector<Shown>& batch : batches) {
        QImage behind;
        {
            std::vector<std::unique_ptr<InkHidden>> hidden;
            for (const Shown& s : batch) {
                if (!s.item.isNull()) hidden.push_back(std::make_unique<InkHidden>(s.item));
            }
            behind = grab(window);
        }
        for (const Shown& s : batch) {
            if (s.item.isNull()) continue;
            const QRect box = s.box & image_box;
            FaintInk reading{describe(s.item), 0, s.needed, {}, {}};
            bool inked = false;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                const auto* ink = reinterpret_cast<const QRgb*>(as_shown.constScanLine(y));
                const auto* back = reinterpret_cast<const QRgb*>(behind.constScanLine(y));
                for (int x = box.left(); x <= box.right(); ++x) {
                    if (ink[x] == back[x]) continue;
                    inked = true;
                    const double ratio = contrast(QColor(ink[x]), QColor(back[x]));
                    if (ratio > reading.ratio) {
                        reading.ratio = ratio;
                        reading.ink = QColor(ink[x]);
                        reading.background = QColor(back[x]);
                    }
                }
            }
            if (!inked || reading.ratio >= s.needed) continue;
            if (s.colour.isValid()) {
                const QColor own = over(s.colour, s.opacity, reading.background);
                if (contrast(own, reading.background) >= s.needed) continue;
                reading.ratio = contrast(own, reading.background);
                reading.ink = own;
            }
            faint.push_back(reading);
        }
    }
    return faint;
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
    // Whether one of the window's animations (transitions and behaviours included) runs.
    // The rows a view makes belong to the view's model, not to the view: they are reached
    // through the items on screen.
    bool animating() const {
        // A behaviour whose animation lasts no time can stay "running" with its value long
        // in place: it moves nothing.
        const auto runs = [](QObject* object) {
            const QVariant duration = object->property("duration");
            return object->inherits("QQuickAbstractAnimation") &&
                   object->property("running").toBool() && !object->property("paused").toBool() &&
                   !(duration.isValid() && duration.toInt() == 0);
        };
        QList<QObject*> objects = window_->findChildren<QObject*>();
        walk(window_->contentItem(), [&](QQuickItem* item) {
            objects += item->findChildren<QObject*>(Qt::FindDirectChildrenOnly);
            for (QObject* child : item->children()) {
                if (!child->isWidgetType() && qobject_cast<QQuickItem*>(child) == nullptr)
                    objects += child->findChildren<QObject*>();
            }
        });
        return std::any_of(objects.begin(), objects.end(), runs);
    }
    // Runs the event loop until no animation runs and two frames drawn one after the other
    // look the same.
    void at_rest() const {
        QImage before = window_->grabWindow();
        EXPECT_TRUE(wait_until([&] {
            settle();
            QImage now = window_->grabWindow();
            const bool same = now == before;
            before = std::move(now);
            return same && !animating();
        })) << "the window never came to rest";
    }
    // What faint_ink finds inside `under` with the window at rest, read again when anything
    // moved while it was read (a worker's result that arrived meanwhile).
    std::vector<FaintInk> faint_ink_at_rest(QQuickItem* under) const {
        std::vector<FaintInk> found;
        EXPECT_TRUE(wait_until([&] {
            at_rest();
            const QImage before = window_->grabWindow();
            found = faint_ink(*window_, under);
            return !animating() && window_->grabWindow() == before;
        })) << "the window never held still while it was read";
        return found;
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
