#pragma once
// The data directory: LOCALAPPDATA + "/Quorvel" when LOCALAPPDATA names an absolute
// folder; otherwise $XDG_DATA_HOME/Quorvel (default ~/.local/share/Quorvel). It is private
// to the user: created with mode 0700, and a directory owned by another user is refused.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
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

// One process per data directory. The first process over a directory holds an exclusive
// lock on kDataDirectoryLockName in it for the rest of its life: the descriptor is never
// closed and not handed to programs the process starts, and the kernel releases the lock
// when the process ends, however it ends, so a crash leaves no stale lock behind.
inline constexpr std::string_view kDataDirectoryLockName = "quorvel.lock";
// What a second start says (its window and its standard error), followed by the directory.
inline constexpr std::string_view kDataDirectoryInUseText =
    "Quorvel уже запущен с этим каталогом данных";
// What a start says whose lock cannot be taken at all (a link, a folder or a file it may not
// open in the lock file's place), followed by the lock file and the reason. It does not start
// either: without the lock nothing would keep a second process off the same store.
inline constexpr std::string_view kDataDirectoryLockFailedText =
    "Не удалось занять каталог данных Quorvel";

enum class DataDirectoryLock {
    held,         // this process holds the lock (taken now or earlier)
    in_use,       // another process holds it
    unavailable,  // the lock file could not be opened or locked for another reason
};

// Takes the lock. For `unavailable`, `reason` (when given) receives the system's text of why.
DataDirectoryLock lock_data_directory(const std::filesystem::path& dir,
                                      std::string* reason = nullptr);

// Whether this process holds the lock of `dir` (never takes it). Whatever such a process
// finds leased in the directory's store before it leases anything itself was leased by a
// process that is gone.
bool data_directory_lock_held(const std::filesystem::path& dir);

// Whether a folder, described by `info`, may hold this user's private files: it is a
// directory and the effective user owns it. `what` names the folder in the error
// ("data directory /path").
Status check_private_directory(const struct stat& info, std::string_view what);

}  // namespace quorvel::app
