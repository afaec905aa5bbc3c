#include <csignal>

#include <QtQml/qqmlextensionplugin.h>

#include "app_main.hpp"

// The QML module is linked in statically; this pulls in its plugin and resources.
Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

int main(int argc, char** argv) {
    // A write to a closed socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    quorvel::app::app_main(argc, argv);
    quorvel::app::end_process(0);
}
