// The client itself, as src/main.cpp starts it, with the first-frame probe installed when
// the application object is created: the measured program of the start-up benchmark.

#include <csignal>

#include <QtQml/qqmlextensionplugin.h>

#include "app_main.hpp"
#include "first_frame.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {
void install_probe() { quorvel::bench::install_first_frame_probe(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(install_probe)

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    quorvel::app::app_main(argc, argv);
    return 0;
}
