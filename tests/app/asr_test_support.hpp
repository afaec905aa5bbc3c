#pragma once
// Helpers of the speech tests: the loopback download server (asr_download_server.py) with a
// folder of files it serves, Zip archives built in memory, stand-in tools written as shell
// scripts, and SHA-256 in hex.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A Zip archive of (entry name, bytes) in that order, built with libzip.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("quorvel-asr-zip-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".zip");
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& [name, bytes] : entries) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, 0) < 0) {
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    std::string bytes = read_file(path);
    std::filesystem::remove(path);
    return bytes;
}

// The stand-in of the speech tool: a shell script that checks its command line as the real
// tool's options are documented (and that its libraries are on the library path), then
// writes "<output>.txt" as the real tool does with -otxt -of. `body` runs after the checks,
// with $lang, $wav, $model and $out (the output name without ".txt") set.
inline std::string stand_in_tool(std::string_view body) {
    std::string script = R"SH(#!/bin/sh
if [ $# -ne 13 ] || [ "$1" != "-m" ] || [ "$3" != "-f" ] || [ "$5" != "-l" ] ||
   [ "$7" != "-t" ] || [ "$8" != "6" ] || [ "$9" != "-nt" ] || [ "${10}" != "-np" ] ||
   [ "${11}" != "-otxt" ] || [ "${12}" != "-of" ]; then
  echo "unexpected command line: $*" >&2; exit 64
fi
model="$2"; wav="$4"; lang="$6"; out="${13}"
[ -f "$model" ] || { echo "no model at $model" >&2; exit 65; }
[ -f "$wav" ] || { echo "no audio at $wav" >&2; exit 66; }
[ "$(basename "$wav")" = "voice.wav" ] || { echo "audio name $wav" >&2; exit 67; }
[ "$(dirname "$wav")" = "$(dirname "$out")" ] || { echo "output beside audio" >&2; exit 68; }
[ "$LD_LIBRARY_PATH" = "$(dirname "$0")" ] || { echo "library path $LD_LIBRARY_PATH" >&2; exit 69; }
)SH";
    script += body;
    script += "\n";
    return script;
}

inline void write_executable(const std::filesystem::path& path, std::string_view text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0700);
}

// The loopback download server over a folder of its own.
class DownloadServer {
  public:
    explicit DownloadServer(const std::string& trust_also = {}) {
        char pattern[] = "/tmp/quorvel-asr-files-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        const std::string script =
            std::string(source ? source : ".") + "/tests/app/asr_download_server.py";
        int in_pipe[2];
        int out_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
            if (trust_also.empty()) {
                ::execl("/usr/bin/python3", "python3", script.c_str(), folder_.c_str(),
                        static_cast<char*>(nullptr));
            } else {
                ::execl("/usr/bin/python3", "python3", script.c_str(), folder_.c_str(),
                        "--trust-also", trust_also.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_child_ = in_pipe[1];
        std::string line;
        char c;
        pollfd fd{out_pipe[0], POLLIN, 0};
        while (::poll(&fd, 1, 30'000) == 1 && ::read(out_pipe[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out_pipe[0]);
        if (line.empty()) throw std::runtime_error("download server did not start");
        auto hello = boost::json::parse(line).as_object();
        port_ = static_cast<int>(hello.at("port").as_int64());
        ca_bundle_ = std::string(hello.at("ca_bundle").as_string());
    }
    ~DownloadServer() {
        ::close(to_child_);
        int status = 0;
        for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        std::filesystem::remove_all(std::filesystem::path(ca_bundle_).parent_path(), ignored);
    }
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    const std::string& ca_bundle() const { return ca_bundle_; }
    // The address of a served file under one of the behaviours ("files", "cut", ...).
    std::string url(std::string_view kind, std::string_view name) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(kind) + "/" +
               std::string(name);
    }
    void put(const std::string& name, std::string_view bytes) const {
        write_file(folder_ / name, bytes);
    }
    // The request paths so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(folder_ / "requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // When the server began to stall in the body of each request (after the head and half the
    // body went out): its path and the time on the steady clock, in order.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stalls() const {
        std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stalls;
        std::istringstream in(read_file(folder_ / "stalls.log"));
        std::string path;
        for (std::int64_t ns = 0; in >> path >> ns;) {
            stalls.emplace_back(
                path, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
        }
        return stalls;
    }

  private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int port_ = 0;
    std::string ca_bundle_;
};

}  // namespace quorvel::test
