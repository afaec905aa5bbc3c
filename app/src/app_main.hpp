#pragma once

namespace quorvel::app {

// The whole life of the application: fault hook, start-up log milestones, the Qt GUI
// application and QML engine, the main window's event loop and the teardown. `argc` and
// `argv` are the process arguments; every one of them goes to Qt unchanged.
void app_main(int& argc, char** argv);

}  // namespace quorvel::app
