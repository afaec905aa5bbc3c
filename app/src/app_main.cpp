#include "app_main.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QVariantMap>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "appearance.hpp"
#include "backend/core/data_dir.hpp"
#include "backend/core/fault.hpp"
#include "backend/core/startup_log.hpp"
#include "backend/core/state.hpp"
#include "backend/sending/hand_over.hpp"

namespace quorvel::app {

void app_main(int& argc, char** argv) {
    install_startup_panic_hook();
    write_startup_log("process started");

    // The interface is drawn for the Basic style only; a style chosen in the user's
    // environment would change sizes and colours the window relies on.
    qputenv("QT_QUICK_CONTROLS_STYLE", QByteArray("Basic"));
    // The icons share one texture atlas, which Qt sizes after the screen (2048x1024 for this
    // window, 8 MB). They are at most 24 px square: 512x512 holds every one of them many
    // times over. A size the user chose stays.
    if (!qEnvironmentVariableIsSet("QSG_ATLAS_WIDTH")) qputenv("QSG_ATLAS_WIDTH", "512");
    if (!qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT")) qputenv("QSG_ATLAS_HEIGHT", "512");

    write_startup_log("creating QGuiApplication");
    std::unique_ptr<QGuiApplication> application(new (std::nothrow) QGuiApplication(argc, argv));

    // One process per data directory: a second start over a directory another process is
    // using shows that, and starts no backend (no store, no sync, no secret store). A lock
    // that cannot be taken at all refuses the same way, with the lock file and the reason:
    // without it nothing would keep a second process off the same store.
    struct Refusal {
        std::string_view headline;
        std::filesystem::path where;
        std::string reason;  // empty for a directory in use
        const char* log_line;
    };
    std::optional<Refusal> refusal;
    if (application) {
        if (auto dir = prepare_data_directory()) {
            std::string reason;
            switch (lock_data_directory(*dir, &reason)) {
                case DataDirectoryLock::held:
                    break;
                case DataDirectoryLock::in_use:
                    refusal = Refusal{kDataDirectoryInUseText,
                                      *dir,
                                      {},
                                      "data directory in use by another process"};
                    break;
                case DataDirectoryLock::unavailable:
                    refusal = Refusal{kDataDirectoryLockFailedText, *dir / kDataDirectoryLockName,
                                      std::move(reason), "data directory lock unavailable"};
                    break;
            }
        }
    }

    // The backend's start-up loading (local store, Secret Service) runs beside the engine's
    // and the window's own start; ChatBackend takes its result when Main.qml creates it.
    // Only once this process holds the data directory.
    if (application && !refusal) begin_backend_state_loading();

    write_startup_log("creating QQmlApplicationEngine");
    std::unique_ptr<QQmlApplicationEngine> engine(new (std::nothrow) QQmlApplicationEngine());

    // Follows the desktop's light/dark preference through the application palette.
    std::unique_ptr<DesktopAppearance> appearance;
    if (application) appearance = std::make_unique<DesktopAppearance>();

    if (engine && refusal) {
        write_startup_log(refusal->log_line);
        std::string notice = std::string(refusal->headline) + ": " + refusal->where.string();
        if (!refusal->reason.empty()) notice += ": " + refusal->reason;
        notice += "\n";
        (void)!::write(STDERR_FILENO, notice.data(), notice.size());
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QVariantMap properties{
            {QStringLiteral("headline"),
             QString::fromUtf8(refusal->headline.data(),
                               static_cast<qsizetype>(refusal->headline.size()))},
            {QStringLiteral("dataDirectory"), QString::fromStdString(refusal->where.string())}};
        if (!refusal->reason.empty()) {
            properties.insert(QStringLiteral("reason"), QString::fromStdString(refusal->reason));
        }
        engine->setInitialProperties(properties);
        engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/InstanceNotice.qml")));
    } else if (engine) {
        write_startup_log("loading Main.qml");
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        const QUrl main_qml(QStringLiteral("qrc:/qt/qml/Quorvel/Tovin/qml/Main.qml"));
        {
            // Main.qml's types load on the engine's loader thread, and the window then asks
            // the platform whether OpenGL can render on a thread of its own, a probe that
            // makes a GL context. Both take tens of milliseconds: the types begin loading
            // here, the probe runs meanwhile, and the load below finds both done.
            const QQmlComponent ahead(engine.get(), main_qml, QQmlComponent::Asynchronous);
            if (QQuickWindow::graphicsApi() == QSGRendererInterface::OpenGL) {
                (void)QOpenGLContext::supportsThreadedOpenGL();
            }
            engine->load(main_qml);
        }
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
    discard_backend_state_loading();
    appearance.reset();
    application.reset();
}

// How long the end waits at most for what is being kept: a keep is one small write.
constexpr std::chrono::milliseconds kKeepWait{1500};

void end_process(int code) {
    wait_for_hand_over_keeps(kKeepWait);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quorvel::app
