#pragma once
// The data directory: LOCALAPPDATA + "/Quorvel" when LOCALAPPDATA is set; otherwise
// $XDG_DATA_HOME/Quorvel (default ~/.local/share/Quorvel). It is private to the user:
// created with mode 0700, and a directory owned by another user is refused.

#include <filesystem>

#include "quorvel/base/result.hpp"

namespace quorvel::app {

// Where the data directory is, without touching the disk.
std::filesystem::path data_directory_path();

// Creates the directory (and parents) when missing, with mode 0700, and checks that
// it belongs to this user. Gives the directory path.
Result<std::filesystem::path> prepare_data_directory();

}  // namespace quorvel::app
