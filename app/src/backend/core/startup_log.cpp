#include "backend/core/startup_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "backend/core/data_dir.hpp"

namespace quorvel::app {

std::string format_startup_log_line(std::chrono::system_clock::time_point when, long pid,
                                    std::string_view message) {
    using namespace std::chrono;
    // Floor, not truncation towards zero, so times before the epoch still split into a
    // whole second and 0..999 milliseconds.
    const auto secs = floor<seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm local{};
    char stamp[64] = {0};
    if (localtime_r(&t, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        std::snprintf(stamp, sizeof stamp, "1970-01-01 00:00:00");
    }
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%03d pid=%ld ", static_cast<int>(millis), pid);

    std::string line;
    line.reserve(sizeof stamp + sizeof tail + message.size() + 1);
    line.append(stamp).append(tail).append(message).push_back('\n');
    return line;
}

namespace {

// Closes a descriptor when the scope ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace

void write_startup_log(std::string_view message) {
    // Runs from the fault hook too, so nothing here may throw towards the caller.
    try {
        // An empty or relative LOCALAPPDATA counts as unset, as for the data directory:
        // the log never lands in whatever folder the process was started from.
        const std::optional<std::filesystem::path> base = local_app_data();
        if (!base) return;
        // The folder is also the data directory, which is private to the user; the log is
        // usually first to create it, so it creates it the same way (parents keep the usual
        // modes) and keeps its own file private too.
        std::error_code ec;
        std::filesystem::create_directories(*base, ec);
        if (ec) return;
        const std::filesystem::path dir = *base / "Quorvel";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;

        // The folder and the file are each reached without following a symbolic link, and
        // a folder (or file) of another user is not written into: otherwise whoever
        // prepared the folder would choose which file this process appends to.
        const Descriptor folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) return;
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0) return;
        if (!check_private_directory(info, dir.string())) return;

        // O_NONBLOCK: a FIFO put in place of the file fails instead of blocking the caller.
        const Descriptor file(::openat(
            folder.get(), "startup.log",
            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
        if (!file.valid()) return;
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            return;
        }
        const std::string line = format_startup_log_line(std::chrono::system_clock::now(),
                                                         static_cast<long>(::getpid()), message);
        // One write per line keeps lines from different threads whole in O_APPEND mode.
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(file.get(), p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    } catch (...) {
    }
}

}  // namespace quorvel::app
