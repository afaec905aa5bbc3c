// Pictures of the real window for people to look at: the application's own QML module and
// backend over the data directory in LOCALAPPDATA, on whatever platform Qt is given
// (offscreen works), grabbed after start-up settles.
//
//   quorvel_window_shot OUT.png [--theme light|dark] [--size WxH] [--select N]
//                       [--reduced-motion] [--language ru|en] [--settle MS] [--eval JS]...
//
// --select N selects conversation row N as a click on it does. --eval runs a JavaScript
// expression in the root window's scope, where the window's ids are visible, before the
// picture (for example "showNewChat = true" or "ensureSettingsPopup().open()"), once the window has
// settled; each one settles again.
#include <QtQml/qqmlextensionplugin.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QStringList>
#include <QVariant>
#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

void settle(int ms) {
    QDeadlineTimer until(ms);
    while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QObject* find_backend(QObject* root) {
    for (QObject* child : root->findChildren<QObject*>()) {
        if (QByteArray(child->metaObject()->className()).startsWith("ChatBackend")) return child;
    }
    return nullptr;
}

int usage() {
    std::fprintf(stderr,
                 "usage: quorvel_window_shot OUT.png [--theme light|dark] [--size WxH] "
                 "[--select N] [--reduced-motion] [--language ru|en] [--settle MS] "
                 "[--eval JS]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QUICK_CONTROLS_STYLE", QByteArray("Basic"));
    QGuiApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.isEmpty()) return usage();
    const QString out = args.takeFirst();

    QString theme = QStringLiteral("light");
    QString language;
    int width = 0;
    int height = 0;
    int select = -1;
    int settle_ms = 1500;
    bool reduced = false;
    QStringList scripts;
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (option == "--reduced-motion") {
            reduced = true;
            continue;
        }
        if (args.isEmpty()) return usage();
        const QString value = args.takeFirst();
        if (option == "--theme") {
            theme = value;
        } else if (option == "--language") {
            language = value;
        } else if (option == "--size") {
            const auto parts = value.split('x');
            if (parts.size() != 2) return usage();
            width = parts[0].toInt();
            height = parts[1].toInt();
        } else if (option == "--select") {
            select = value.toInt();
        } else if (option == "--settle") {
            settle_ms = value.toInt();
        } else if (option == "--eval") {
            scripts << value;
        } else {
            return usage();
        }
    }

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/Main.qml")));
    if (engine.rootObjects().size() != 1) {
        std::fprintf(stderr, "window_shot: Main.qml did not load\n");
        return 1;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
    QObject* backend = find_backend(window);
    if (window == nullptr || backend == nullptr) {
        std::fprintf(stderr, "window_shot: no window or backend\n");
        return 1;
    }
    if (width > 0 && height > 0) {
        window->setWidth(width);
        window->setHeight(height);
    }
    backend->setProperty("theme", theme);
    backend->setProperty("reduced_motion", reduced);
    if (!language.isEmpty()) backend->setProperty("language", language);
    settle(settle_ms);
    if (select >= 0) {
        // As a click on the row does it, with the reading positions saved and restored.
        if (QObject* sidebar = window->findChild<QObject*>(QStringLiteral("sidebar"))) {
            QMetaObject::invokeMethod(sidebar, "activateRow", Q_ARG(QVariant, QVariant(select)));
        } else {
            QMetaObject::invokeMethod(backend, "select_conversation",
                                      Q_ARG(::std::int32_t, select));
        }
        settle(settle_ms);
    }
    for (const QString& script : scripts) {
        // In the window's own context, where its ids are visible ("ensureSettingsPopup().open()").
        QQmlExpression expression(qmlContext(window), window, script);
        expression.evaluate();
        if (expression.hasError()) {
            std::fprintf(stderr, "window_shot: %s\n", qPrintable(expression.error().toString()));
            return 1;
        }
        settle(settle_ms);
    }
    const QImage image = window->grabWindow();
    if (image.isNull() || !image.save(out)) {
        std::fprintf(stderr, "window_shot: could not write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
