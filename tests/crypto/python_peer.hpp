/*
 * Lets a test talk to a separate implementation over two pipes. The constructor forks the script
 * and keeps one end of each pipe as a stdio stream; a call writes a line, flushes it and blocks
 * until the answer line is read, and the free functions at the end pick members out of the parsed
 * answer. Answers are matched to requests by order alone, so an object must not be used by two
 * threads at once.
 */
#pragma once
// Runs a Python peer of tests/crypto (olm_peer.py unless named) as a child process and
// exchanges one JSON line per request with it.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>

namespace quorvel::crypto::testing {

class PythonPeer {
  public:
    explicit PythonPeer(const char* script_name = "olm_peer.py") {
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        const std::string script =
            std::string(source ? source : ".") + "/tests/crypto/" + script_name;
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // If the child kept this write end, its own stdin would not reach end of file when the
            // parent closes the stream, and the wait in the destructor could hang.
            close(to_child[1]);
            close(from_child[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process; the parent notices through end of file in
            // call_text.
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }

    ~PythonPeer() {
        // Closing the peer's stdin comes before waitpid, since a peer that still waits for a
        // request would not exit.
        if (in_) fclose(in_);
        if (out_) fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Sends one request (a JSON object text) and returns the answer's raw text.
    std::string call_text(const std::string& request) {
        std::fputs(request.c_str(), in_);
        std::fputc('\n', in_);
        std::fflush(in_);
        std::string line;
        int c;
        while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (line.empty()) throw std::runtime_error("python peer ended without an answer");
        return line;
    }

    boost::json::object call(const std::string& request) {
        return boost::json::parse(call_text(request)).as_object();
    }

  private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// The text member `name` of an answer, or "" when it has none.
inline std::string text_member(const boost::json::object& object, const char* name) {
    auto* value = object.if_contains(name);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

inline std::uint64_t number_member(const boost::json::object& object, const char* name) {
    auto* value = object.if_contains(name);
    // A missing member gives the largest 64-bit value, which cannot be mistaken for a small
    // expected number.
    return value ? value->to_number<std::uint64_t>() : ~std::uint64_t{0};
}

}  // namespace quorvel::crypto::testing
