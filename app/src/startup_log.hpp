#pragma once

#include <string_view>

namespace quorvel::app {

// Appends "YYYY-MM-DD HH:MM:SS.mmm pid=N message\n" to $LOCALAPPDATA/Quorvel/startup.log.
// Does nothing when LOCALAPPDATA is absent; every error is swallowed.
void write_startup_log(std::string_view message);

}  // namespace quorvel::app
