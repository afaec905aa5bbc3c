#include "app_main.hpp"

#include <unistd.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "appearance.hpp"
#include "backend/data_dir.hpp"
#include "fault.hpp"
#include "startup_log.hpp"

namespace quorvel::app {

void app_main(int& argc, char** argv) {
    install_startup_panic_hook();
    write_startup_log("process started");

    // The interface is drawn for the Basic style only; a style chosen in the user's
    // environment would change sizes and colours the window relies on.
    qputenv("QT_QUICK_CONTROLS_STYLE", QByteArray("Basic"));

    write_startup_log("creating QGuiApplication");
    std::unique_ptr<QGuiApplication> application(new (std::nothrow) QGuiApplication(argc, argv));

    write_startup_log("creating QQmlApplicationEngine");
    std::unique_ptr<QQmlApplicationEngine> engine(new (std::nothrow) QQmlApplicationEngine());

    // Follows the desktop's light/dark preference through the application palette.
    std::unique_ptr<DesktopAppearance> appearance;
    if (application) appearance = std::make_unique<DesktopAppearance>();

    // One process per data directory: a second start over a directory another process is
    // using shows that, and starts no backend (no store, no sync, no secret store).
    std::optional<std::filesystem::path> in_use_elsewhere;
    if (engine) {
        if (auto dir = prepare_data_directory();
            dir && lock_data_directory(*dir) == DataDirectoryLock::in_use) {
            in_use_elsewhere = *dir;
        }
    }

    if (engine && in_use_elsewhere) {
        write_startup_log("data directory in use by another process");
        const std::string notice =
            std::string(kDataDirectoryInUseText) + ": " + in_use_elsewhere->string() + "\n";
        (void)!::write(STDERR_FILENO, notice.data(), notice.size());
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->setInitialProperties(
            {{QStringLiteral("headline"),
              QString::fromUtf8(kDataDirectoryInUseText.data(), kDataDirectoryInUseText.size())},
             {QStringLiteral("dataDirectory"),
              QString::fromStdString(in_use_elsewhere->string())}});
        engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/InstanceNotice.qml")));
    } else if (engine) {
        write_startup_log("loading Main.qml");
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/Main.qml")));
        write_startup_log("Main.qml load returned");
    } else {
        write_startup_log("QQmlApplicationEngine allocation failed");
    }

    if (application) {
        write_startup_log("entering Qt event loop");
        // The loop's own status is not the process's: the program exits with 0.
        (void)QGuiApplication::exec();
        write_startup_log("Qt event loop exited");
    } else {
        write_startup_log("QGuiApplication allocation failed");
    }

    engine.reset();
    appearance.reset();
    application.reset();
}

}  // namespace quorvel::app
