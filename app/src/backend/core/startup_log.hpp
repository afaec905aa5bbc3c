#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::app {

// Appends "YYYY-MM-DD HH:MM:SS.mmm pid=N message\n" to $LOCALAPPDATA/Quorvel/startup.log.
// Does nothing when LOCALAPPDATA is absent, empty or relative. The folder is created 0700
// and the file 0600; a folder or file that is a symbolic link or belongs to another user is
// not written to. Every error is swallowed.
void write_startup_log(std::string_view message);

// One log line for `when` (local time, milliseconds always three digits), ending in "\n".
std::string format_startup_log_line(std::chrono::system_clock::time_point when, long pid,
                                    std::string_view message);

}  // namespace quorvel::app
