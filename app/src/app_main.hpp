#pragma once

namespace quorvel::app {

// The whole life of the application: fault hook, start-up log milestones, the Qt GUI
// application and QML engine, the main window's event loop and the teardown. `argc` and
// `argv` are the process arguments; every one of them goes to Qt unchanged.
void app_main(int& argc, char** argv);

// Ends the process with `code` once the window is gone. Workers are never joined: a send,
// a roster fetch or a call's element may still be at work, and would find the objects that
// the end of the program destroys (locks, tables) gone under it. Everything a user handed
// over is in the store (what was being kept an instant before is waited for, briefly), and
// the store survives an end at any moment, so the process ends here without running the
// destructors of static objects.
[[noreturn]] void end_process(int code);

}  // namespace quorvel::app
