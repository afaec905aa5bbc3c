// The application's whole life in this process: the environment Qt starts with, the
// start-up log milestones in order, and the teardown after the event loop ends.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app_main.hpp"
#include "test_env.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

QByteArray style_seen_by_qt;
QString platform_seen_by_qt;
bool window_shown = false;

// Runs as soon as app_main has created the application: notes what Qt sees, then closes
// the window once it is up, which ends the event loop the way a user would.
void on_application_created() {
    style_seen_by_qt = qgetenv("QT_QUICK_CONTROLS_STYLE");
    platform_seen_by_qt = QGuiApplication::platformName();
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll] {
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->isVisible() && window->title() == "Quorvel") {
                window_shown = true;
                poll->stop();
                window->close();
                return;
            }
        }
    });
    poll->start(10);
}
Q_COREAPP_STARTUP_FUNCTION(on_application_created)

}  // namespace

TEST(AppMain, RunsTheWindowAndLogsEveryMilestone) {
    quorvel::test::TempDir tmp;
    const auto base = tmp.path() / "not" / "yet";
    quorvel::test::ScopedEnv local("LOCALAPPDATA", base.c_str());
    quorvel::test::ScopedEnv home("HOME", tmp.path().c_str());
    quorvel::test::ScopedEnv style("QT_QUICK_CONTROLS_STYLE", "Material");

    // Qt takes its own options from the arguments.
    char arg0[] = "quorvel", arg1[] = "-platform", arg2[] = "offscreen";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int argc = 3;
    quorvel::app::app_main(argc, argv);

    EXPECT_EQ(style_seen_by_qt, "Basic");
    EXPECT_EQ(platform_seen_by_qt, "offscreen");
    EXPECT_TRUE(window_shown);

    std::ifstream in(base / "Quorvel" / "startup.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string pid = std::to_string(getpid());
    std::string expected;
    for (const char* m :
         {"process started", "creating QGuiApplication", "creating QQmlApplicationEngine",
          "loading Main.qml", "Main.qml load returned", "entering Qt event loop",
          "Qt event loop exited"}) {
        expected += R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} pid=)" + pid + " " + m + "\n";
    }
    EXPECT_TRUE(std::regex_match(text.str(), std::regex(expected))) << text.str();
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the application is destroyed";
}
