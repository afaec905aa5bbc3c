#include "startup_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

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

void write_startup_log(std::string_view message) {
    // Runs from the fault hook too, so nothing here may throw towards the caller.
    try {
        const char* base = std::getenv("LOCALAPPDATA");
        if (base == nullptr) return;
        // An empty value is still a value: the folder is then relative to the working directory.
        const std::filesystem::path dir = std::filesystem::path(base) / "Quorvel";
        // The folder is also the data directory, which is private to the user; the log is
        // usually first to create it, so it creates it the same way (parents keep the usual
        // modes) and keeps its own file private too.
        if (dir.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(dir.parent_path(), ec);
            if (ec) return;
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;

        const std::string file = (dir / "startup.log").string();
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string line = format_startup_log_line(std::chrono::system_clock::now(),
                                                         static_cast<long>(::getpid()), message);
        // One write per line keeps lines from different threads whole in O_APPEND mode.
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace quorvel::app
