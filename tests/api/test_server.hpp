/*
 * Runs a Python server script as a child process and talks to it over two pipes, one JSON line per
 * message. The constructor returns after the child's first line has been parsed, so addresses and
 * CA paths are ready for the accessors. Later, control() writes a command to the child's stdin and
 * takes the next stdout line as its reply; nothing is locked, so calls must not overlap. Both
 * paths read through read_line(), which keeps surplus bytes in a shared buffer.
 */
#pragma once
// Starts the loopback test server (tests/server) as a child process, reads its address and
// CA file, sends it control commands over its stdin and stops it on destruction.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::testing {

class TestServer {
  public:
    TestServer() {
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        std::string script =
            std::string(source ? source : ".") + "/tests/server/quorvel_test_server.py";
        int in_pipe[2];
        int out_pipe[2];
        // O_CLOEXEC drops the original pipe ends at exec, while the dup2 copies on 0 and 1 stay
        // open. Otherwise the child would hold a write end of its own stdin and would not see it
        // end.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            // Reached when exec fails. _exit skips the destructors and stdio buffers copied from
            // the parent, which then finds the pipe closed.
            _exit(127);
        }
        // The parent gives up the child's ends. With out_pipe[1] still open here, read() could not
        // report end of file after the child dies.
        close(in_pipe[0]);
        close(out_pipe[1]);
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
        auto hello = boost::json::parse(read_line(std::chrono::seconds(30))).as_object();
        base_url_ = std::string(hello.at("base_url").as_string());
        ca_file_ = std::string(hello.at("ca_file").as_string());
        other_ca_file_ = std::string(hello.at("other_ca_file").as_string());
        stall_port_ = static_cast<int>(hello.at("stall_port").as_int64());
        wrong_name_port_ = static_cast<int>(hello.at("wrong_name_port").as_int64());
    }

    ~TestServer() {
        if (to_child_ >= 0) close(to_child_);  // end of stdin stops the server
        int status = 0;
        // 50 rounds of 100 ms give the child about 5 seconds to leave by itself.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A positive pid_ means the child was not reaped above. The blocking waitpid after SIGKILL
        // collects it, so no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (from_child_ >= 0) close(from_child_);
    }

    // A copy would close the same descriptors and reap the same process twice.
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::string& base_url() const { return base_url_; }
    const std::string& ca_file() const { return ca_file_; }
    const std::string& other_ca_file() const { return other_ca_file_; }
    int stall_port() const { return stall_port_; }
    std::string stall_url() const { return "https://127.0.0.1:" + std::to_string(stall_port_); }
    // Serves the same endpoints with a certificate of the trusted CA for another host name.
    std::string wrong_name_url() const {
        return "https://127.0.0.1:" + std::to_string(wrong_name_port_);
    }

    // Sends one control command and returns its reply; throws when the server refuses it.
    boost::json::object control(const std::string& op,
                                boost::json::object args = boost::json::object()) {
        boost::json::object command{{"op", op}, {"args", std::move(args)}};
        std::string line = boost::json::serialize(command) + "\n";
        const char* p = line.data();
        std::size_t left = line.size();
        // A pipe may accept part of the line, so p and left move on by what was written.
        while (left > 0) {
            ssize_t n = write(to_child_, p, left);
            if (n <= 0) throw std::runtime_error("test server control write failed");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        std::string line_in = read_line(std::chrono::seconds(60));
        auto parsed = boost::json::parse(line_in);
        // The type tests come before the accessors that need them; a missing or non-boolean "ok"
        // counts as a refusal.
        if (!parsed.is_object() || !parsed.as_object().contains("ok") ||
            !parsed.as_object().at("ok").is_bool() || !parsed.as_object().at("ok").as_bool()) {
            throw std::runtime_error("test server refused " + op + ": " + line_in);
        }
        auto reply = std::move(parsed.as_object());
        return reply;
    }

    // The requests the server received on `path`.
    boost::json::array requests(const std::string& path) {
        return control("requests", {{"path", path}}).at("requests").as_array();
    }

  private:
    std::string read_line(std::chrono::seconds timeout) {
        // One deadline covers the whole line, however many chunks it arrives in.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // The buffer is searched before polling: after reading "A\nB\n", the first call
            // returns "A" and the next finds "B" without touching the pipe.
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("test server did not answer");
            pollfd fd{from_child_, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the deadline check decides.
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = read(from_child_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("test server exited");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    std::string base_url_;
    std::string ca_file_;
    std::string other_ca_file_;
    int stall_port_ = 0;
    int wrong_name_port_ = 0;
};

}  // namespace quorvel::testing
