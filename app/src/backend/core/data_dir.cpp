/*
 * Finds the folder for the user's data, creates it and holds a lock in it for the process. The
 * path comes from the first usable source among the environment and the user's home, and an empty
 * path means that none was found. Preparing the folder comes before locking it, since the lock
 * opens a file inside and does not create the folder. The record of held locks is shared by the
 * whole process and guarded by a mutex, so threads may ask at the same time.
 */
#include "backend/core/data_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::app {

namespace {

constexpr const char* kFolder = "Quorvel";

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    // No HOME: ask the password database, as a login shell would have.
    std::vector<char> buffer(16384);
    // getpwuid_r points the fields of entry into buffer, so pw_dir is valid only while buffer
    // lives; the return turns it into an owned path in time. An unknown user gives return code 0
    // with found left null, which is why both are tested.
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return {};
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
    const char* local = std::getenv("LOCALAPPDATA");
    // Looking at the first character refuses an empty value too, since that character is then the
    // terminator.
    if (local == nullptr || local[0] != '/') return std::nullopt;
    return std::filesystem::path(local);
}

std::filesystem::path data_directory_path() {
    if (const auto local = local_app_data()) return *local / kFolder;
    // The XDG base directory rules: a relative or empty XDG_DATA_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / kFolder;
    }
    const std::filesystem::path home = home_directory();
    if (home.empty()) return {};
    return home / ".local" / "share" / kFolder;
}

Status check_private_directory(const struct stat& info, std::string_view what) {
    if (!S_ISDIR(info.st_mode)) {
        return make_error(std::string(what) + " is not a directory");
    }
    if (info.st_uid != ::geteuid()) {
        return make_error(std::string(what) + " is owned by another user (uid " +
                          std::to_string(info.st_uid) + ")");
    }
    return {};
}

namespace {

// The directories this process has locked. A second open of the file in this process
// would be a lock of its own and meet the first one.
struct HeldLocks {
    std::mutex mutex;
    // Holds keys made by lock_key. Entries are not removed, matching the descriptors that stay
    // open.
    std::set<std::string> held;
};

HeldLocks& held_locks() {
    static HeldLocks locks;
    return locks;
}

// Gives different spellings of one folder the same key: "/a/./b/" normalises to "/a/b/", which has
// no file name, so its parent "/a/b" is used. This works on the text alone and resolves no links,
// so callers should pass the same form of the path to the lock and to the query.
std::string lock_key(const std::filesystem::path& dir) {
    std::filesystem::path normal = dir.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal.string();
}

}  // namespace

bool data_directory_lock_held(const std::filesystem::path& dir) {
    HeldLocks& locks = held_locks();
    const std::lock_guard guard(locks.mutex);
    return locks.held.contains(lock_key(dir));
}

DataDirectoryLock lock_data_directory(const std::filesystem::path& dir, std::string* reason) {
    auto unavailable = [reason](int error) {
        if (reason != nullptr) *reason = errno_text(error);
        return DataDirectoryLock::unavailable;
    };
    HeldLocks& locks = held_locks();
    // Held to the end of the function, so two threads cannot both miss the key and then meet each
    // other's lock on the file.
    const std::lock_guard guard(locks.mutex);
    std::set<std::string>& held = locks.held;
    const std::string key = lock_key(dir);
    if (held.contains(key)) return DataDirectoryLock::held;

    const std::filesystem::path file = dir / kDataDirectoryLockName;
    // A lock file left by an earlier run is simply reused, because the lock counts and not the
    // file's presence. O_NOFOLLOW makes a symbolic link in its place an error, and without
    // O_CLOEXEC a started program could keep the lock alive after this process ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unavailable(errno);
    int rc;
    do {
        // LOCK_NB returns at once instead of waiting for the other process; only an interruption
        // by a signal is retried.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first because close may overwrite errno, which decides between in_use and
        // unavailable.
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? DataDirectoryLock::in_use : unavailable(error);
    }
    // Kept open for the life of the process; closing it would release the lock.
    held.insert(key);
    return DataDirectoryLock::held;
}

Result<std::filesystem::path> prepare_data_directory() {
    const std::filesystem::path dir = data_directory_path();
    if (dir.empty()) {
        return make_error("no home directory to hold the data directory");
    }
    const std::string where = dir.string();

    if (dir.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) {
            return make_error("create data directory " + where + ": " + ec.message());
        }
    }
    // Only the folder itself is private; its parents keep the usual modes.
    if (::mkdir(where.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error("create data directory " + where + ": " + errno_text(errno));
    }

    // An existing entry passed the mkdir above, so what stands at the path is judged here. stat
    // follows a link, so the checks apply to its target.
    struct stat info {};
    if (::stat(where.c_str(), &info) != 0) {
        return make_error("inspect data directory " + where + ": " + errno_text(errno));
    }
    if (Status checked = check_private_directory(info, "data directory " + where); !checked) {
        return std::move(checked).error();
    }
    return dir;
}

}  // namespace quorvel::app
