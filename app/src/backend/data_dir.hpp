#pragma once
// The data directory: LOCALAPPDATA + "/Quorvel" when LOCALAPPDATA names an absolute
// folder; otherwise $XDG_DATA_HOME/Quorvel (default ~/.local/share/Quorvel). It is private
// to the user: created with mode 0700, and a directory owned by another user is refused.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::app {

// The folder LOCALAPPDATA names. An absent, empty or relative value counts as unset: a
// relative base would put the folder wherever the process happened to be started.
std::optional<std::filesystem::path> local_app_data();

// Where the data directory is, without touching the disk.
std::filesystem::path data_directory_path();

// Creates the directory (and parents) when missing, with mode 0700, and checks that
// it belongs to this user. Gives the directory path.
Result<std::filesystem::path> prepare_data_directory();

// Whether a folder, described by `info`, may hold this user's private files: it is a
// directory and the effective user owns it. `what` names the folder in the error
// ("data directory /path").
Status check_private_directory(const struct stat& info, std::string_view what);

}  // namespace quorvel::app
