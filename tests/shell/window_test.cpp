// The QML module and the window shell, loaded the way the application loads them:
// from the compiled-in resources, on the offscreen platform.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QByteArray>
#include <QClipboard>
#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QEasingCurve>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <functional>
#include <memory>

#include "appearance.hpp"
#include "test_env.hpp"

// Runs the window and its parts through Qt's meta-object system: tests set properties on the
// backend object found inside the QML tree, then read the values that the window's bindings derive
// from them. One group of tests shares a single loaded window, a second builds a fresh probe
// window per test, and the rest load single components or read the compiled-in resources directly.
// The main function has to set the environment before it creates the application object, since Qt
// picks its platform there. The plugin is linked statically, so this import is what pulls it into
// the executable and makes the module's types available to the engines below.
Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

using namespace quorvel::app;

namespace {

QGuiApplication* application = nullptr;

// Runs the event loop until `done` holds; the limit only keeps a broken build from hanging.
bool wait_until(const std::function<bool()>& done) {
    // The condition is tested before the deadline, so a condition that already holds returns true
    // without running an event, and one that becomes true in the last pass still counts. After 30
    // seconds the result is false, which callers turn into a failure with ASSERT_TRUE.
    QDeadlineTimer limit(30000);
    while (!done()) {
        if (limit.hasExpired()) return false;
        // Events are handled in slices of at most 20 ms so that the condition is looked at again
        // soon, even while animations keep posting new events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Calls a QML function that takes one untyped parameter. Such functions appear to C++ with
// QVariant for both parameter and result, so both are passed as QVariant here; another type would
// not match the signature. If no function matches, the test records a failure naming it and the
// caller gets an invalid QVariant, whose toString() is empty.
QVariant call(QObject* object, const char* function, const QVariant& argument) {
    QVariant result;
    EXPECT_TRUE(QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
                                          Q_ARG(QVariant, argument)))
        << function;
    return result;
}

// Loads the real window once for the whole suite. State set by one test is therefore seen by the
// next, which is why tests put back the size, language or motion setting they changed. A new test
// should do the same and should not assume the backend still has its start-up values.
class Window : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/Main.qml")));
        // Loading from a resource URL reports failure through an empty root list, not a return
        // value, so the count is the check that the window exists before front() is used.
        ASSERT_EQ(engine_->rootObjects().size(), 1);
        root_ = engine_->rootObjects().front();
        for (QObject* child : root_->findChildren<QObject*>()) {
            // The backend is recognised by the start of its class name because this code has no
            // C++ type for it. QML may append a suffix to the class name of an object it extends,
            // so a comparison for equality could miss it. The search covers descendants of the
            // window, and the first match is kept.
            if (QByteArray(child->metaObject()->className()).startsWith("ChatBackend")) {
                backend_ = child;
                break;
            }
        }
    }
    // The engine owns the window it loaded, so resetting it destroys the window and the backend,
    // and the two raw pointers are cleared afterwards. This has to happen here and not at program
    // exit: the engine is static and would otherwise outlive the QGuiApplication created in main.
    static void TearDownTestSuite() {
        engine_.reset();
        root_ = nullptr;
        backend_ = nullptr;
    }

    // Sets a backend property if the backend declares it; false when it does not.
    static bool set_backend(const char* name, const QVariant& value) {
        // The property is looked up first because setProperty() on an undeclared name would add a
        // dynamic property to the object, which no binding reads. Callers use a false result to
        // skip a test or to fail it.
        if (backend_ == nullptr || backend_->metaObject()->indexOfProperty(name) < 0) return false;
        return backend_->setProperty(name, value);
    }

    // Owns the window; root_ and backend_ are borrowed pointers into its object tree and are valid
    // no longer than the engine.
    static std::unique_ptr<QQmlApplicationEngine> engine_;
    static QObject* root_;
    static QObject* backend_;
};
std::unique_ptr<QQmlApplicationEngine> Window::engine_;
QObject* Window::root_ = nullptr;
QObject* Window::backend_ = nullptr;

}  // namespace

TEST_F(Window, ShellGeometryAndBackend) {
    EXPECT_EQ(root_->property("title").toString(), "Quorvel");
    EXPECT_EQ(root_->property("minimumWidth").toInt(), 780);
    EXPECT_EQ(root_->property("minimumHeight").toInt(), 520);
    EXPECT_TRUE(root_->property("visible").toBool());
    EXPECT_EQ(root_->property("sidebarWidth").toInt(), 292);
    EXPECT_EQ(root_->property("iconRoot").toString(), "qrc:/qt/qml/Quorvel/Tovin/assets/icons/");
    ASSERT_NE(backend_, nullptr) << "the window declares one ChatBackend";

    // The widths sit on both sides of the switch to the compact layout: 1040 is still wide with a
    // gutter of 20, 1039 is compact with a gutter of 12. 780 is the minimum width checked above.
    struct Case {
        int width;
        bool compact;
        int gutter;
    } cases[] = {{1180, false, 20}, {1040, false, 20}, {1039, true, 12}, {780, true, 12}};
    auto* window = qobject_cast<QQuickWindow*>(root_);
    ASSERT_NE(window, nullptr);
    for (const auto& c : cases) {
        window->resize(c.width, 760);
        // The window reports a new size through the platform's resize event.
        ASSERT_TRUE(wait_until([&] {
            // Both values are awaited together, because the width alone could already match while
            // the layout still belongs to the previous size.
            return root_->property("width").toInt() == c.width &&
                   root_->property("compactLayout").toBool() == c.compact;
        })) << c.width;
        EXPECT_EQ(root_->property("compactLayout").toBool(), c.compact) << c.width;
        EXPECT_EQ(root_->property("contentGutter").toInt(), c.gutter) << c.width;
    }
    // Leaves the shared window in the wide layout for later tests.
    window->resize(1180, 760);
}

// Pins the rounding and the switch of format. formatDuration takes seconds and does not roll
// minutes into hours: 7500 / 60 gives "125:00". formatRecording takes milliseconds and cuts
// instead of rounding: below one second it shows tenths, so 99 gives "00:00.0" and 999 gives
// "00:00.9"; from 1000 on the tenths disappear, so 1999 gives "00:01" and 61500 gives "01:01".
TEST_F(Window, TimeFormats) {
    struct Case {
        const char* function;
        int argument;
        const char* expected;
    } cases[] = {
        {"formatDuration", 0, "00:00"},      {"formatDuration", 7, "00:07"},
        {"formatDuration", 600, "10:00"},    {"formatDuration", 750, "12:30"},
        {"formatDuration", 7500, "125:00"},  {"formatDuration", 59, "00:59"},
        {"formatRecording", 0, "00:00.0"},   {"formatRecording", 99, "00:00.0"},
        {"formatRecording", 100, "00:00.1"}, {"formatRecording", 999, "00:00.9"},
        {"formatRecording", 1000, "00:01"},  {"formatRecording", 1999, "00:01"},
        {"formatRecording", 61500, "01:01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(root_, c.function, c.argument).toString(), c.expected)
            << c.function << "(" << c.argument << ")";
    }
}

// The mark is removed together with the spaces and tabs after it, but just when it is the very
// first character. A mark later in the text, or one behind a leading space, leaves the label
// unchanged, as does an empty label.
TEST_F(Window, VoiceLabelDropsTheLeadingPlayMark) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"▶ 0:07 · голосовое", "0:07 · голосовое"},
        {"▶\t  0:07", "0:07"},
        {"▶0:07", "0:07"},
        {"0:07 ▶ x", "0:07 ▶ x"},
        {" ▶ 0:07", " ▶ 0:07"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The literals hold UTF-8 bytes, so both sides are decoded explicitly before they are
        // compared.
        EXPECT_EQ(call(root_, "voiceLabel", QString::fromUtf8(c.in)).toString(),
                  QString::fromUtf8(c.out))
            << c.in;
    }
}

TEST_F(Window, LabelsFollowTheLanguage) {
    // Calls the window's two-argument function, which the one-argument helper above cannot match.
    // It takes the Russian text first and the English text second, and returns one of them
    // according to the backend's current language.
    auto tr = [&] {
        QVariant result;
        EXPECT_TRUE(QMetaObject::invokeMethod(root_, "tr", Q_RETURN_ARG(QVariant, result),
                                              Q_ARG(QVariant, QString::fromUtf8("Настройки")),
                                              Q_ARG(QVariant, QStringLiteral("Settings"))));
        return result.toString();
    };
    // A backend without this property skips the test. Once this call has succeeded the property is
    // known to exist, so later calls are asserted instead.
    if (!set_backend("language", QStringLiteral("ru"))) GTEST_SKIP() << "backend has no language";
    EXPECT_EQ(tr(), QString::fromUtf8("Настройки"));
    // English needs the exact text "en". An empty value, upper case, a trailing space and an
    // unknown code all fall back to Russian.
    for (const char* other : {"", "EN", "en ", "de"}) {
        ASSERT_TRUE(set_backend("language", QString::fromUtf8(other)));
        EXPECT_EQ(tr(), QString::fromUtf8("Настройки")) << "'" << other << "'";
    }
    ASSERT_TRUE(set_backend("language", QStringLiteral("en")));
    EXPECT_EQ(tr(), "Settings");
    ASSERT_TRUE(set_backend("language", QStringLiteral("ru")));
}

TEST_F(Window, MotionFollowsTheBackend) {
    auto popover = [&] {
        // The expression is evaluated in the window's own QML context, so "motion" resolves as it
        // would inside Main.qml. A failed evaluation would convert to 0, so the error is checked
        // separately to tell a broken name from a wrong duration.
        QQmlExpression expression(qmlContext(root_), root_, QStringLiteral("motion.popover"));
        const int value = expression.evaluate().toInt();
        EXPECT_FALSE(expression.hasError()) << expression.error().toString().toStdString();
        return value;
    };
    if (!set_backend("reduced_motion", false)) GTEST_SKIP() << "backend has no reduced_motion";
    // 180 and 60 are the full and reduced popover durations that the MotionPolicy test below also
    // expects; here they show that the backend setting reaches the window's policy object.
    EXPECT_EQ(popover(), 180);
    ASSERT_TRUE(set_backend("reduced_motion", true));
    EXPECT_EQ(popover(), 60);
    ASSERT_TRUE(set_backend("reduced_motion", false));
}

TEST_F(Window, CopyTextReachesTheClipboardAsPlainText) {
    // The value holds tags and an ampersand, so a copy that interpreted or escaped markup would
    // come back different from what went in.
    const QString value = QStringLiteral("<b>3f2a</b> & device-id");
    QMetaObject::invokeMethod(root_, "copyText", Q_ARG(QVariant, value));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), value);
}

// The window's system theme follows the application palette, which the desktop's
// preference sets; a fixed theme ignores it.
TEST_F(Window, SystemThemeFollowsTheDesktopPreference) {
    DesktopAppearance appearance;
    const QColor dark_surface("#0C1220"), light_surface("#F5F7FB");

    // The property is read straight after apply(), without running the event loop, so the change
    // has to travel from the palette to the window's binding synchronously.
    appearance.apply(ColorScheme::Dark);
    EXPECT_TRUE(root_->property("systemDark").toBool());
    appearance.apply(ColorScheme::Light);
    EXPECT_FALSE(root_->property("systemDark").toBool());

    // The checks above need no backend setting and still run when this one skips. From here the
    // chain is longer: desktop preference, then systemDark, then darkTheme, then the surface
    // colour.
    if (!set_backend("theme", QStringLiteral("system"))) GTEST_SKIP() << "backend has no theme";
    appearance.apply(ColorScheme::Dark);
    EXPECT_TRUE(root_->property("darkTheme").toBool());
    EXPECT_EQ(root_->property("surface0").value<QColor>(), dark_surface);
    appearance.apply(ColorScheme::Light);
    EXPECT_FALSE(root_->property("darkTheme").toBool());
    EXPECT_EQ(root_->property("surface0").value<QColor>(), light_surface);

    ASSERT_TRUE(set_backend("theme", QStringLiteral("dark")));
    EXPECT_TRUE(root_->property("darkTheme").toBool());
    EXPECT_EQ(root_->property("accent").value<QColor>(), QColor("#8291FF"));
    ASSERT_TRUE(set_backend("theme", QStringLiteral("light")));
    // The desktop is switched to dark while the theme is fixed to light, so a window that still
    // listened to the desktop would turn dark and fail.
    appearance.apply(ColorScheme::Dark);
    EXPECT_FALSE(root_->property("darkTheme").toBool());
    EXPECT_EQ(root_->property("accent").value<QColor>(), QColor("#5267E8"));
    // The desktop is still dark at this point, so a light result shows that "Dark" is taken
    // neither as "dark" nor as "system".
    ASSERT_TRUE(set_backend("theme", QStringLiteral("Dark")));
    EXPECT_FALSE(root_->property("darkTheme").toBool()) << "theme texts compare exactly";
    ASSERT_TRUE(set_backend("theme", QStringLiteral("system")));
}

// The window's own source with a few instances of its small components added. Those are
// internal to the module, so the probe is loaded from the module's own folder, where its
// sibling files are visible.
class WindowComponents : public testing::Test {
  protected:
    // Builds a new probe window before each test, so the tests of this fixture need not restore
    // what they change. A failed assertion here ends the set-up and the test body is not run.
    void SetUp() override {
        QFile source(QStringLiteral(":/qt/qml/Quorvel/Tovin/qml/Main.qml"));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(source.readAll());
        // The last closing brace ends the root object of Main.qml, so text inserted before it
        // becomes one more child of the window and can use the window's ids. Both a missing brace
        // (-1) and one at position 0 are rejected.
        const qsizetype last = text.lastIndexOf('}');
        ASSERT_GT(last, 0);
        text.insert(last, QStringLiteral(R"(
    Item {
        z: 100
        width: 300
        height: 300
        InitialAvatar { objectName: "probeAvatar"; initials: "AK" }
        StyledField { objectName: "probeField"; root: root; y: 50 }
        PrimaryButton { objectName: "probeButton"; root: root; text: "OK"; y: 120 }
        AccessibleMouseArea {
            id: probeArea
            objectName: "probeArea"
            accessibleName: "Close"
            y: 200; width: 30; height: 30
            property int count: 0
            onActivated: probeArea.count += 1
        }
    }
)"));
        engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine_);
        // The URL names no file that has to exist. It serves as the base address of the source
        // text, and its folder decides which sibling components the text can use.
        component.setData(text.toUtf8(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/ProbeMain.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        // An object made with create() belongs to the caller, unlike one loaded by
        // QQmlApplicationEngine, so the fixture holds it in a unique_ptr.
        root_.reset(component.create());
        ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
        backend_ = nullptr;
        for (QObject* child : root_->findChildren<QObject*>()) {
            if (QByteArray(child->metaObject()->className()).startsWith("ChatBackend")) {
                backend_ = child;
            }
        }
        ASSERT_NE(backend_, nullptr);
    }
    // Finds a probe by its objectName anywhere below the window. A miss records a failure but
    // still returns null, so callers must check the pointer before using it.
    QObject* find(const char* name) {
        QObject* found = root_->findChild<QObject*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Members are destroyed in reverse order of declaration, so the window goes before the engine
    // that runs its bindings. Keep the engine first.
    QQmlEngine engine_;
    std::unique_ptr<QObject> root_;
    QObject* backend_ = nullptr;
};

TEST_F(WindowComponents, LookFollowsTheTheme) {
    // The theme is set before the probes are read, so the first group of expectations describes
    // the dark theme whatever the backend starts with.
    ASSERT_TRUE(backend_->setProperty("theme", QStringLiteral("dark")));
    QObject* avatar = find("probeAvatar");
    ASSERT_NE(avatar, nullptr);
    EXPECT_EQ(avatar->property("width").toInt(), 46);
    EXPECT_EQ(avatar->property("height").toInt(), 46);
    EXPECT_EQ(avatar->property("radius").toInt(), 15);
    EXPECT_EQ(avatar->property("color").value<QColor>(), QColor("#31546d"));

    QObject* field = find("probeField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("color").value<QColor>(), QColor("#F4F6FB"));
    EXPECT_EQ(field->property("placeholderTextColor").value<QColor>(), QColor("#9EABC0"));
    EXPECT_EQ(field->property("leftPadding").toInt(), 16);
    EXPECT_EQ(field->property("rightPadding").toInt(), 16);
    EXPECT_EQ(field->property("topPadding").toInt(), 13);
    EXPECT_EQ(field->property("bottomPadding").toInt(), 13);
    // The field is dark in both themes, so its text stays light in the light theme too,
    // where the palette's own text colour would be dark on dark.
    ASSERT_TRUE(backend_->setProperty("theme", QStringLiteral("light")));
    EXPECT_EQ(field->property("color").value<QColor>(), QColor("#F4F6FB"));
    EXPECT_EQ(field->property("placeholderTextColor").value<QColor>(), QColor("#9EABC0"));
    // The background is a separate item held in a property of the control, so its colour is read
    // from that object and not from the field.
    auto* fieldBackground = field->property("background").value<QObject*>();
    ASSERT_NE(fieldBackground, nullptr);
    EXPECT_EQ(fieldBackground->property("color").value<QColor>(), QColor("#131d28"));

    QObject* button = find("probeButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->property("height").toInt(), 48);
    auto* background = button->property("background").value<QObject*>();
    ASSERT_NE(background, nullptr);
    // The button colour is polled instead of read once, so the check also holds when the colour
    // changes gradually. The enabled colour equals the light theme's accent, since the theme was
    // switched to light above.
    ASSERT_TRUE(wait_until(
        [&] { return background->property("color").value<QColor>() == QColor("#5267E8"); }));
    button->setProperty("enabled", false);
    ASSERT_TRUE(wait_until(
        [&] { return background->property("color").value<QColor>() == QColor("#32465a"); }));
}

TEST_F(WindowComponents, ClickSpaceAndReturnActivate) {
    QObject* area = find("probeArea");
    auto* item = qobject_cast<QQuickItem*>(area);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->activeFocusOnTab());
    auto* window = qobject_cast<QQuickWindow*>(root_.get());
    ASSERT_NE(window, nullptr);
    // An item gets active focus just while its window is active, so activation is requested as
    // well as item focus, and the test waits until both have taken effect. Without that the key
    // events below would not reach the area.
    window->requestActivate();
    item->forceActiveFocus();
    ASSERT_TRUE(wait_until([&] { return item->hasActiveFocus(); }));

    // The keypad's Enter key has no binding.
    for (int key : {int(Qt::Key_Space), int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        // Enter is sent with the keypad modifier, as a real keypad does, to keep it distinct from
        // Return. Three presses therefore count as two activations: Space and Return add one each
        // and Enter adds none.
        QKeyEvent press(QEvent::KeyPress, key,
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
    }
    EXPECT_EQ(area->property("count").toInt(), 2);

    // The probe is 30 by 30, so (15, 15) is its middle. Mouse events sent to a window need scene
    // coordinates, hence the mapping.
    const QPointF centre = item->mapToScene(QPointF(15, 15));
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // The last button argument is the set of buttons held after the event, so it contains the
        // left button for the press and is empty for the release. The pair makes one click and
        // brings the count from 2 to 3.
        QMouseEvent event(
            type, centre, centre, window->mapToGlobal(centre.toPoint()), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &event);
    }
    EXPECT_EQ(area->property("count").toInt(), 3);
}

TEST(MotionPolicy, DurationsFollowReducedMotion) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine,
                            QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/MotionPolicy.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // One row per duration in milliseconds, reduced value first. With reduced motion the instant,
    // hover and scroll durations drop to 0, while the others shrink to 60.
    struct Case {
        const char* name;
        int reduced;
        int full;
    } cases[] = {{"instant", 0, 1},    {"hover", 0, 110},      {"badge", 60, 160},
                 {"message", 60, 200}, {"selection", 60, 200}, {"popover", 60, 180},
                 {"dialog", 60, 240},  {"scroll", 0, 220}};
    // The property is required, so it has to be passed while the object is being created; setting
    // it afterwards would be too late.
    std::unique_ptr<QObject> motion(component.createWithInitialProperties({{"reduced", false}}));
    ASSERT_NE(motion, nullptr) << component.errorString().toStdString();
    for (const auto& c : cases) EXPECT_EQ(motion->property(c.name).toInt(), c.full) << c.name;
    // The same object is switched over instead of making a second one, so the test also proves
    // that the durations are live bindings and not values fixed at creation.
    motion->setProperty("reduced", true);
    for (const auto& c : cases) EXPECT_EQ(motion->property(c.name).toInt(), c.reduced) << c.name;
    EXPECT_EQ(motion->property("enterEasing").toInt(), int(QEasingCurve::OutCubic));
    EXPECT_EQ(motion->property("exitEasing").toInt(), int(QEasingCurve::InCubic));

    // `reduced` must be given.
    std::unique_ptr<QObject> missing(component.create());
    EXPECT_EQ(missing, nullptr);
}

TEST(Module, EachDeclarationMakesItsOwnBackend) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    // Both objects are declared in one document and one engine, which is where a shared singleton
    // would show up as two equal pointers. The URL is a label for the inline source; nothing is
    // read from it.
    component.setData(R"(import QtQml
import Quorvel.Tovin 1.0
QtObject {
    property ChatBackend first: ChatBackend {}
    property ChatBackend second: ChatBackend {}
})",
                      QUrl(QStringLiteral("qrc:/probe/TwoBackends.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> holder(component.create());
    ASSERT_NE(holder, nullptr) << component.errorString().toStdString();
    auto* first = holder->property("first").value<QObject*>();
    auto* second = holder->property("second").value<QObject*>();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(QByteArray(first->metaObject()->className()).startsWith("ChatBackend"));
}

TEST(Resources, ModuleDefinition) {
    // QFile reaches compiled-in resources through the ":/" prefix, while the QML engine uses the
    // "qrc:/" form of the same path.
    QFile qmldir(QStringLiteral(":/qt/qml/Quorvel/Tovin/qmldir"));
    ASSERT_TRUE(qmldir.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(qmldir.readAll()).split('\n', Qt::SkipEmptyParts);
    // Qt 6.4 also names the static plugin's link target for its import scanner.
    lines.removeIf([](const QString& l) { return l.startsWith("linktarget "); });
    // The window's areas are internal components: each has an "internal" line and no other,
    // so importers of the module see only Main and MotionPolicy.
    QStringList internal;
    for (const QString& line : lines) {
        if (line.startsWith("internal ")) internal.append(line);
    }
    lines.removeIf([](const QString& l) { return l.startsWith("internal "); });
    // What is left after the two filters must match in content and in order, so a further public
    // type or a changed version number fails here.
    EXPECT_EQ(lines, QStringList({"module Quorvel.Tovin", "optional plugin Quorvel_Tovin",
                                  "classname Quorvel_Tovin_plugin", "typeinfo plugin.qmltypes",
                                  "prefer :/qt/qml/Quorvel/Tovin/", "Main 1.0 qml/Main.qml",
                                  "MotionPolicy 1.0 qml/MotionPolicy.qml"}));
    // One known component is required by name, because the loop below would pass without checking
    // anything if the list were empty.
    EXPECT_TRUE(internal.contains("internal Sidebar qml/Sidebar.qml"))
        << internal.join('\n').toStdString();
    // The back-reference ties the type name to its file name: "internal Sidebar qml/Sidebar.qml"
    // matches, but a type Sidebar stored in another file would not. Names may hold letters only.
    static const QRegularExpression internal_line(
        QStringLiteral("^internal ([A-Z][A-Za-z]*) qml/\\1\\.qml$"));
    for (const QString& line : internal) {
        const auto match = internal_line.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_TRUE(QFile::exists(":/qt/qml/Quorvel/Tovin/qml/" + match.captured(1) + ".qml"))
            << line.toStdString();
    }
    EXPECT_TRUE(QFile::exists(":/qt/qml/Quorvel/Tovin/qml/Main.qml"));
    EXPECT_TRUE(QFile::exists(":/qt/qml/Quorvel/Tovin/qml/MotionPolicy.qml"));
}

TEST(Resources, IconsAreStrokedSvgsOfTheirColour) {
    // Colours and widths are kept as text because they are searched for in the SVG source. The
    // case of the hex digits therefore has to be the same as in the file: "#ffffff" and "#FFFFFF"
    // are different here.
    struct Case {
        const char* file;
        const char* colour;
        const char* width;
    } cases[] = {
        {"x.svg", "#ffffff", "2"},
        {"more-vertical.svg", "#8e9ba8", "2"},
        {"plus.svg", "#8e9ba8", "2"},
        {"shield-check.svg", "#8291FF", "2"},
        {"mic.svg", "#3390ec", "2"},
        {"mic-primary.svg", "#07110e", "2"},
        {"phone.svg", "#3390ec", "2"},
        {"copy.svg", "#8e9ba8", "2"},
        {"search.svg", "#8e9ba8", "2"},
        {"settings.svg", "#8ea0af", "1.8"},
        {"volume-x.svg", "#17212b", "2"},
        {"send.svg", "#07110e", "2"},
        {"menu.svg", "#8e9ba8", "1.8"},
        {"x-secondary.svg", "#5E6B80", "2"},
        {"phone-line-dark.svg", "#2A3952", "2"},
        {"phone-text-dark.svg", "#F4F6FB", "2"},
        {"phone-line-light.svg", "#D8E0EC", "2"},
        {"phone-surface-light.svg", "#FFFFFF", "2"},
        {"phone-accent-dark.svg", "#6C7CF2", "2"},
        {"more-vertical-secondary.svg", "#5E6B80", "2"},
        {"plus-secondary.svg", "#5E6B80", "2"},
        {"plus-line-dark.svg", "#2A3952", "2"},
        {"plus-line-light.svg", "#D8E0EC", "2"},
        {"copy-secondary.svg", "#5E6B80", "2"},
        {"search-secondary.svg", "#5E6B80", "2"},
        {"settings-secondary.svg", "#5E6B80", "1.8"},
        {"menu-secondary.svg", "#5E6B80", "1.8"},
    };
    const QString root = QStringLiteral(":/qt/qml/Quorvel/Tovin/assets/icons/");
    for (const auto& c : cases) {
        QFile file(root + c.file);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.file;
        const QString svg = QString::fromUtf8(file.readAll());
        // Everything before the first ">" is taken as the opening svg tag, so the file has to
        // begin with that tag; an XML declaration in front of it would be examined instead and
        // fail.
        const QString head = svg.left(svg.indexOf('>'));
        EXPECT_TRUE(head.contains(R"(width="24" height="24" viewBox="0 0 24 24")")) << c.file;
        EXPECT_TRUE(head.contains(
            QStringLiteral(R"(fill="none" stroke="%1" stroke-width="%2")").arg(c.colour, c.width)))
            << c.file;
        // No element overrides the stroke or fills a shape.
        EXPECT_EQ(svg.count("stroke="), 1) << c.file;
        EXPECT_EQ(svg.count("fill="), 1) << c.file;

        // The source text is right by now; decoding it also proves that Qt's SVG image support is
        // present and reads the intended size.
        QImageReader reader(root + c.file);
        EXPECT_EQ(reader.size(), QSize(24, 24))
            << c.file << " " << reader.errorString().toStdString();
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << c.file;
        bool drawn = false;
        // Both loops stop at the first pixel that is not fully transparent. An icon that parses
        // but draws nothing leaves the flag false.
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
        EXPECT_TRUE(drawn) << c.file;
    }
    // Equals the number of rows in the table, so an icon added to the folder needs a row above and
    // a new count here.
    EXPECT_EQ(QDir(root).entryList(QDir::Files).size(), 27);
}

TEST(Resources, ApplicationIcon) {
    QImage icon(QStringLiteral(":/qt/qml/Quorvel/Tovin/assets/generated/app-icon-256.png"));
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(256, 256));
    EXPECT_TRUE(icon.hasAlphaChannel());
    // An alpha channel can exist while the whole picture is opaque, so a corner and the centre are
    // sampled to show that it is really used.
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "transparent corner";
    EXPECT_EQ(qAlpha(icon.pixel(128, 128)), 255);
}

int main(int argc, char** argv) {
    // Takes the test framework's own options out of the argument list before the rest is handed to
    // Qt.
    testing::InitGoogleTest(&argc, argv);
    // Each run gets its own data folder so the backend never sees another run's store.
    quorvel::test::TempDir data;
    // Declared after the temporary folder, so these guards are destroyed before the folder is. The
    // environment variables have to be in place before a backend is created, which happens while
    // the tests run.
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    quorvel::test::ScopedEnv home("HOME", data.path().c_str());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    // The palette must change only when a test changes it, not through a desktop portal.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus");
    // Created after the platform, style and bus variables are set. It lives until main returns, so
    // it outlasts the engines that the fixtures create and release during the run.
    QGuiApplication app(argc, argv);
    application = &app;
    const int status = RUN_ALL_TESTS();
    application = nullptr;
    return status;
}
