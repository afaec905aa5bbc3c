/*
 * Turns a recorded voice note into text with a local command-line tool, fetching the tool and its
 * model when they are not installed. Both ensure functions follow one path: check what is on disk,
 * take the folder's lock, check again, download, compare with the pinned digest, write under
 * temporary names and rename into place. run_whisper_cli takes the two paths they return, puts the
 * sound in a private scratch directory, runs the tool under a time limit and reads the transcript
 * file back. Owner types close files, release locks and delete scratch data on early returns as
 * well.
 */
#include "backend/transcription/asr.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "backend/transcription/asr_archive.hpp"
#include "quorvel/api/http.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/account.hpp"

// POSIX leaves the declaration of environ to the program; tool_environment reads it.
extern char** environ;

namespace quorvel::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Digest = std::array<std::uint8_t, 32>;

// Texts of the model installation.
constexpr std::string_view kModelFolderFailed = "Не удалось создать каталог локальной ASR-модели";
constexpr std::string_view kModelClientFailed = "Не удалось подготовить загрузку ASR-модели";
constexpr std::string_view kModelDownloadFailed = "Не удалось загрузить локальную ASR-модель";
constexpr std::string_view kModelServerError = "Сервер модели вернул ошибку";
constexpr std::string_view kModelDownloadCut = "Загрузка ASR-модели прервана";
constexpr std::string_view kModelWrongSize = "Загруженная ASR-модель имеет неверный размер";
constexpr std::string_view kModelDamaged = "Загруженная ASR-модель повреждена";
constexpr std::string_view kModelSaveFailed = "Не удалось сохранить локальную ASR-модель";
constexpr std::string_view kModelMoveFailed = "Не удалось завершить установку ASR-модели";

// Texts of the tool installation.
constexpr std::string_view kEngineFolderFailed = "Не удалось создать каталог ASR-движка";
constexpr std::string_view kEngineClientFailed = "Не удалось подготовить загрузку ASR-движка";
constexpr std::string_view kEngineDownloadFailed = "Не удалось загрузить ASR-движок";
constexpr std::string_view kEngineServerError = "Сервер ASR-движка вернул ошибку";
constexpr std::string_view kEngineDownloadCut = "Загрузка ASR-движка прервана";
constexpr std::string_view kEngineInstallFailed = "Не удалось установить ASR-движок";
constexpr std::string_view kEngineUnpackFailed = "Не удалось распаковать ASR-движок";
constexpr std::string_view kEngineMissing = "В архиве не найден whisper-cli.exe";

// Texts of a run.
constexpr std::string_view kScratchFailed = "Не удалось подготовить временный ASR-каталог";
constexpr std::string_view kWavFailed = "Не удалось подготовить голосовое для ASR";
constexpr std::string_view kToolStartFailed = "Не удалось запустить локальный ASR-движок";
constexpr std::string_view kToolFailed = "Локальный ASR-движок завершился с ошибкой";
constexpr std::string_view kNothingRecognised = "Речь не распознана";

// The lock has a file of its own because installed files are replaced by rename, and a lock on a
// replaced file would no longer keep newcomers out.
constexpr std::string_view kInstallLockName = ".install.lock";
// Archives larger than this are cut off by the HTTP layer. A model is read only up to the
// top of its size window: anything longer is refused for its size.
constexpr std::size_t kDownloadBodyLimit = 128u * 1024u * 1024u;
// The manifest of a few files is tiny; anything longer is not ours.
constexpr std::size_t kMaxManifestBytes = 64u * 1024u;

Error fail(std::string_view text) { return Error(std::string(text)); }

// ------------------------------------------------------------- files

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // Closes the descriptor held so far, which would otherwise leak. The self-check above
            // keeps a self-move from closing the descriptor it is about to keep.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// An exclusive lock on a file in the folder being installed into; held until dropped. It
// is per open file, so it keeps threads of one process apart as well as processes.
class InstallLock {
  public:
    // Blocks until the present holder lets go. Absent means the file could not be opened or
    // locked, and both installers then give up. Nothing here deletes the lock file: a waiter on a
    // deleted file and a newcomer on a fresh one would each get a lock.
    static std::optional<InstallLock> take(const fs::path& folder) {
        Fd fd(::open((folder / kInstallLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600));
        if (!fd) return std::nullopt;
        int rc;
        do {
            // A signal can interrupt the wait; that is no refusal, so the call is repeated.
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return std::nullopt;
        return InstallLock(std::move(fd));
    }

  private:
    explicit InstallLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // closing it releases the lock
};

// A SHA-256 digest has 32 bytes, written as 64 hex digits. Text of another length, or not hex,
// gives no digest, and the installers then refuse what they downloaded.
std::optional<Digest> digest_from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Digest digest{};
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
}

Digest sha256_of(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

// The digest of a regular file, or none. Links are followed only when asked.
std::optional<Digest> sha256_of_file(const fs::path& path, bool follow_links = false) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (!fd) return std::nullopt;
    struct stat info {};
    // Checked on the open descriptor, so the file judged is the very one that is read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // Read in pieces of 1 MiB (1 << 20 bytes), so a large model is hashed without being held in
    // memory.
    std::vector<std::uint8_t> buffer(1u << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

// The whole of a small regular file (links are not followed), or none.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Counted after each piece, so a file that grows while it is read is caught too. A text of
        // exactly the limit passes; at most one 64 KiB buffer beyond it is held before the
        // refusal.
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

// The two failures differ in what they leave: after create_failed this call has made no file,
// after write_failed a partial one remains and the caller has to remove it.
enum class WriteOutcome { written, create_failed, write_failed };

// Writes a new file (it must not exist) with `mode` and flushes it to the disk.
WriteOutcome write_new_file(const fs::path& path, std::span<const std::uint8_t> data, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return WriteOutcome::create_failed;
    // write may take fewer bytes than offered, so the loop goes on from what is done: of 100 bytes
    // with 60 taken, the next call offers the 40 from offset 60.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; going on would repeat the same call without progress.
        if (n <= 0) return WriteOutcome::write_failed;
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the caller renames the file, so that the final name is not given to contents
    // that have yet to reach the disk.
    if (::fsync(fd.get()) != 0) return WriteOutcome::write_failed;
    fd.reset();
    return WriteOutcome::written;
}

// A name no other installation uses at the same time.
fs::path temporary_beside(const fs::path& folder, std::string_view name) {
    // For a file named "a" this gives ".a.part-" and a random UUID. It lies in the target folder
    // so that the later rename stays inside one file system, where it replaces the target in one
    // step.
    return folder / ("." + std::string(name) + ".part-" + Uuid::new_v4().to_string());
}

// Used on clean-up paths where an error is already on its way to the caller, so a failed removal
// is not reported.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A view without a copy: the string must outlive the span and stay unchanged while it is used.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ------------------------------------------------------------- downloads

enum class DownloadFailure { none, client, transport, status, body };

// With failure none, body holds the whole answer. The failures follow the stages of the exchange,
// so each installer can choose its own text for them.
struct Download {
    DownloadFailure failure = DownloadFailure::none;
    std::string body;
    // The body was longer than the limit: announced so in the head (a transport failure) or
    // found so as it arrived (a body failure).
    bool over_limit = false;
};

bool is_followed_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A plain GET without authorization, the whole exchange within `limit`, redirects included.
// Both downloads are checked against pinned digests after they arrive, so where the bytes
// come from does not matter: a few redirects to other HTTPS addresses are followed.
asio::awaitable<Download> download(std::string url, std::chrono::milliseconds limit,
                                   std::size_t body_limit) {
    // One deadline is fixed for the whole chain. With a limit of 60 s and 20 s spent on the first
    // address, the second is given 40 s, so redirects cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            co_return Download{DownloadFailure::transport, {}};
        }
        // The time limit belongs to the client, so each hop creates a new one with the time that
        // is left.
        auto client = api::HttpClient::create(api::HttpTimeouts{std::nullopt, left});
        if (!client) co_return Download{DownloadFailure::client, {}};
        api::HttpRequest request(api::HttpMethod::get, url);
        request.body_limit = body_limit;
        api::HttpReply reply = co_await client->send(std::move(request));
        if (!reply.head_received()) {
            // A length announced beyond the limit ends the exchange at the head.
            co_return Download{DownloadFailure::transport, {}, reply.body_over_limit};
        }
        // When the redirects are used up, or the location is absent or refused by redirect_target,
        // control falls through and the 3xx answer ends as a status failure below.
        if (is_followed_redirect(reply.status) && reply.location &&
            redirects < kMaxDownloadRedirects) {
            if (auto next = redirect_target(url, *reply.location)) {
                url = std::move(*next);
                continue;
            }
        }
        if (reply.status < 200 || reply.status > 299) {
            co_return Download{DownloadFailure::status, {}};
        }
        // The head arrived with a good status but the body did not arrive whole, which is told
        // apart from a failed connection.
        if (!reply.received()) {
            co_return Download{DownloadFailure::body, {}, reply.body_over_limit};
        }
        co_return Download{DownloadFailure::none, std::move(reply.body)};
    }
}

// ------------------------------------------------------------- the model

bool model_size_accepted(std::uint64_t size) {
    return size >= kMinModelBytes && size <= kMaxModelBytes;
}

// Installed: the file (links followed, as a user may link a model in) is inside the size
// window and matches the pinned digest.
bool model_installed(const fs::path& model, const std::optional<Digest>& pinned) {
    std::error_code ec;
    if (!fs::is_regular_file(model, ec)) return false;
    const auto size = fs::file_size(model, ec);
    // The size is compared before hashing, so a file of the wrong size is refused without being
    // read. Without a pinned digest no model counts as installed.
    if (ec || !model_size_accepted(size) || !pinned) return false;
    const auto digest = sha256_of_file(model, true);
    return digest && *digest == *pinned;
}

// ------------------------------------------------------------- the tool

// Installed: the tool is a regular file, and it and every file beside it recorded at its
// installation still have their recorded digests.
bool engine_installed(const fs::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of the tool counts as not
    // installed, unlike the model, where links are accepted.
    if (!fs::is_regular_file(fs::symlink_status(folder / kEngineFileName, ec))) return false;
    auto text = read_small_file(folder / kEngineManifestName, kMaxManifestBytes);
    if (!text) return false;
    auto manifest = read_engine_manifest(*text);
    // The manifest must name the tool itself; otherwise the loop below could pass without having
    // checked the program that will be run.
    if (!manifest || !manifest->contains(std::string(kEngineFileName))) return false;
    // Reads and hashes each recorded file, so one changed or missing library is enough to have the
    // engine installed again.
    for (const auto& [name, digest] : *manifest) {
        const auto actual = sha256_of_file(folder / name);
        if (!actual || *actual != digest) return false;
    }
    return true;
}

// Writes the unpacked files under temporary names and renames them into the folder, the
// manifest after the libraries and the tool last, so that a tool in place always comes with
// its libraries and its digests.
Status install_engine_files(const fs::path& folder, const std::vector<ArchiveFile>& files) {
    std::vector<std::pair<fs::path, std::string>> written;  // temporary path, final name
    // Removes the temporary files finished so far. A file whose writing failed is not in the list
    // yet and is removed separately.
    auto drop_written = [&] {
        for (const auto& [temporary, name] : written) remove_quietly(temporary);
    };
    EngineManifest manifest;
    for (const ArchiveFile& file : files) {
        const bool tool = file.name == kEngineFileName;
        const fs::path temporary = temporary_beside(folder, file.name);
        // The tool alone gets the execute bit (0700); libraries and manifest are readable and
        // writable by the owner (0600).
        switch (write_new_file(temporary, file.data, tool ? 0700 : 0600)) {
            case WriteOutcome::written:
                break;
            case WriteOutcome::create_failed:
                drop_written();
                return fail(kEngineInstallFailed);
            case WriteOutcome::write_failed:
                remove_quietly(temporary);
                drop_written();
                return fail(kEngineUnpackFailed);
        }
        written.emplace_back(temporary, file.name);
        manifest[file.name] = sha256_of(file.data);  // a later entry of one name wins
    }
    const bool has_tool = manifest.contains(std::string(kEngineFileName));
    if (has_tool) {
        // The manifest is written after the loop because it needs the digest of each file. Without
        // the tool there is nothing to vouch for, so none is written.
        const fs::path temporary = temporary_beside(folder, kEngineManifestName);
        const std::string text = write_engine_manifest(manifest);
        if (write_new_file(temporary, bytes_of(text), 0600) != WriteOutcome::written) {
            remove_quietly(temporary);
            drop_written();
            return fail(kEngineInstallFailed);
        }
        written.emplace_back(temporary, std::string(kEngineManifestName));
    }
    // Moves the tool behind the rest: library, tool, manifest becomes library, manifest, tool.
    // Being stable, it keeps the order of entries with one name, so the later one is renamed last
    // and matches the digest kept in the manifest.
    std::stable_partition(written.begin(), written.end(),
                          [](const auto& entry) { return entry.second != kEngineFileName; });
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (::rename(written[i].first.c_str(), (folder / written[i].second).c_str()) != 0) {
            // Entries before i already carry their final names; from i on the temporary files are
            // still there and are removed.
            for (std::size_t j = i; j < written.size(); ++j) remove_quietly(written[j].first);
            return fail(kEngineInstallFailed);
        }
    }
    if (!has_tool) return fail(kEngineMissing);
    return {};
}

// ------------------------------------------------------------- a run

// The private scratch directory of one run, removed with everything in it when dropped.
class ScratchDirectory {
  public:
    static std::optional<ScratchDirectory> create() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return std::nullopt;
        fs::create_directories(base, ec);
        if (ec) return std::nullopt;
        fs::path path = base / ("quorvel-asr-" + Uuid::new_v4().to_string());
        // mkdir fails if the name exists, even as a link, so success means a new directory that
        // belongs to this run. Mode 0700 keeps other users away from the recording.
        if (::mkdir(path.c_str(), 0700) != 0) return std::nullopt;
        return ScratchDirectory(std::move(path));
    }
    ~ScratchDirectory() {
        // An object that was moved from has an empty path and must not remove the directory its
        // successor now owns.
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDirectory& operator=(ScratchDirectory&&) = delete;
    const fs::path& path() const { return path_; }

  private:
    explicit ScratchDirectory(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Read started first, then timed_out, then succeeded. If started is set and the other two are not,
// the tool failed or its run could not be followed to the end. The outputs may then be partial.
struct ToolRun {
    bool started = false;
    bool timed_out = false;
    bool succeeded = false;  // exited with status 0
    std::string out;
    std::string err;
};

// The environment of the tool: ours, with its own folder as the library path so that the
// shared libraries installed beside it are the ones it loads.
std::vector<std::string> tool_environment(const fs::path& tool) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The inherited entry is left out because with two entries of one name it would depend on
        // the reader which one counts.
        if (text.starts_with("LD_LIBRARY_PATH=")) continue;
        env.emplace_back(text);
    }
    env.push_back("LD_LIBRARY_PATH=" + tool.parent_path().string());
    return env;
}

// Builds the null-terminated pointer array that posix_spawn expects. The pointers lead into the
// given strings, so these must outlive the call and must not be changed or moved after it.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Starts the tool in a process group of its own with both outputs captured, and waits for
// it to end, at most `limit`; then the whole group is killed.
ToolRun run_tool(const fs::path& tool, std::vector<std::string> args,
                 std::chrono::milliseconds limit) {
    ToolRun run;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other programs started at the same time; a stray
    // copy of a write end would hold back the end of output. The copies made for the child as 1
    // and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input is empty, so a tool that reads from it gets end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Signal mask and ignored signals pass on to a started program. The tool therefore gets an
    // empty mask and the default SIGPIPE, whatever this thread and process have set.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group whose number is its own pid; that is why
    // kill with -pid reaches the tool and its children but not this program.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = tool.string();
    args.insert(args.begin(), program);
    std::vector<char*> argv = c_strings(args);
    std::vector<std::string> env_texts = tool_environment(tool);
    std::vector<char*> envp = c_strings(env_texts);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return run;
    run.started = true;
    // The parent's write ends have to go: while one is open here, reading would not come to the
    // end of output even after the tool has exited.
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    int status = 0;
    // Signals the group, then the tool by its own pid as well. Each user of this reaps the tool
    // afterwards, so no zombie stays behind.
    auto kill_group = [pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };
    for (;;) {
        if (!exited) {
            // Seen without reaping, so the group can still be named while it is killed.
            siginfo_t info{};
            // WNOHANG makes this a quick look. With no exit yet the call still succeeds but leaves
            // si_pid at 0, so the comparison with pid tells the two cases apart.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                exited = true;
                // Anything the tool left running would hold the pipes open.
                ::kill(-pid, SIGKILL);
                // Reaps the tool and keeps its exit status for the verdict at the end; from here
                // on the pid may be reused and is not signalled again.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        // The exit alone is not enough: output may still lie in the pipes. The loop ends when both
        // have reached their end as well.
        if (exited && !out_read && !err_read) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // If the tool has exited but a pipe is still held open at the deadline, this is no
            // timeout; succeeded stays false, so the caller still reports a failure.
            run.timed_out = !exited;
            if (!exited) {
                kill_group();
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            return run;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2];
        nfds_t count = 0;
        Fd* owners[2] = {nullptr, nullptr};
        std::string* sinks[2] = {nullptr, nullptr};
        // Closed pipes are left out, so the arrays are filled without gaps. If stdout has ended
        // and stderr has not, stderr sits at index 0; owners and sinks use the same index. With
        // both closed, poll simply serves as the wait for the exit.
        if (out_read) {
            fds[count] = {out_read.get(), POLLIN, 0};
            owners[count] = &out_read;
            sinks[count++] = &run.out;
        }
        if (err_read) {
            fds[count] = {err_read.get(), POLLIN, 0};
            owners[count] = &err_read;
            sinks[count++] = &run.err;
        }
        // Short waits, so that the exit is noticed even while the pipes stay quiet.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 50)));
        // An interrupted wait just goes round again. With another error the output can no longer
        // be followed, so a tool still running is killed and the run counts as timed out.
        if (ready < 0 && errno != EINTR) {
            if (!exited) {
                kill_group();
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            run.timed_out = !exited;
            return run;
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            // Events other than POLLIN, such as a hang-up, go on to the read as well, which then
            // returns the remaining data or the end.
            if (fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of output or a read error closes this pipe and takes it out of later rounds;
                // an interrupted read leaves it for the next one.
                owners[i]->reset();
            }
        }
    }
    // A tool ended by a signal has no exit code and does not count as a success.
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Stderr may hold bytes that are not UTF-8, so it is decoded leniently before it becomes an error
// text; nothing but white space gives an empty string.
std::string trimmed_lossy(std::string_view bytes) {
    const std::string text = decode_utf8_lossy(bytes);
    const auto trimmed = trim_white_space(text);
    return trimmed ? std::string(*trimmed) : std::string();
}

}  // namespace

// ------------------------------------------------------------- redirects

namespace {

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            // Two of the three characters of "/./" are dropped by the next branch too, so its last
            // slash stays as the start of the following segment.
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const auto last = output.rfind('/');
            // Cuts the last segment with its slash. With nothing left to cut the output stays
            // empty, so "/../a" becomes "/a" and does not climb above the root.
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1, so a leading slash stays with its segment: "/a/b" yields
            // "/a" and then "/b". A segment thus has at least one character and the loop gets on.
            const auto next = input.find('/', 1);
            const auto segment = input.substr(0, next);
            output.append(segment);
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

// The scheme of a reference ("https" of "https://..."), lower-cased, or empty for a
// relative reference.
std::string scheme_of(std::string_view reference) {
    const auto colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const auto first_delimiter = reference.find_first_of("/?#");
    // A colon after a slash, question mark or hash belongs to the path or query: "a/b:c" has no
    // scheme.
    if (first_delimiter != std::string_view::npos && first_delimiter < colon) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = reference[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // A scheme starts with a letter; digits, plus, minus and dot may follow. "1a:x" is
        // therefore taken as relative.
        if (!letter && !(i > 0 && other)) return {};
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return scheme;
}

}  // namespace

// Turns a Location value into an absolute HTTPS address, or gives none if it leads elsewhere or
// cannot be parsed. The reference may be absolute, start with "//", start with "/", hold just a
// query, or be relative to the last path segment.
std::optional<std::string> redirect_target(std::string_view url, std::string_view location) {
    for (unsigned char c : location) {
        // Refuses spaces, control characters and bytes outside ASCII, so that no line break or raw
        // byte can get into the next request.
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    }
    if (const auto hash = location.find('#'); hash != std::string_view::npos) {
        // A fragment is not part of what is sent to a server.
        location = location.substr(0, hash);
    }
    auto base = api::parse_url(url);
    if (!base || base->scheme != "https") return std::nullopt;

    std::string target;
    const std::string scheme = scheme_of(location);
    if (!scheme.empty()) {
        if (scheme != "https") return std::nullopt;
        target = "https:" + std::string(location.substr(scheme.size() + 1));
    } else if (location.starts_with("//")) {
        target = "https:" + std::string(location);
    } else {
        // Rebuilds host and port: a host with a colon is an IPv6 address and needs its brackets,
        // and port 443 is left out as the default. Host "h" with port "8443" gives "h:8443".
        const std::string authority =
            (base->host.find(':') != std::string::npos ? "[" + base->host + "]" : base->host) +
            (base->port == "443" ? std::string() : ":" + base->port);
        const std::string_view base_target = base->target;
        const auto base_query_at = base_target.find('?');
        const std::string_view base_path = base_target.substr(0, base_query_at);
        const auto query_at = location.find('?');
        const std::string_view path = location.substr(0, query_at);
        // The query keeps its question mark here, so it can be appended as it stands.
        const std::string_view query =
            query_at == std::string_view::npos ? std::string_view() : location.substr(query_at);
        std::string merged;
        if (path.empty()) {
            // Only a query (or nothing): the base's path, with the new query if there is one.
            merged = std::string(base_path);
            if (query_at != std::string_view::npos) {
                merged += query;
            } else if (base_query_at != std::string_view::npos) {
                merged += base_target.substr(base_query_at);
            }
        } else if (path.front() == '/') {
            merged = std::string(path) + std::string(query);
        } else {
            // Beside the last segment of the base's path.
            const auto slash = base_path.rfind('/');
            // For the base path "/a/b" and the location "c?x=1", everything up to the last slash
            // is kept, which gives "/a/c?x=1". The base's own query is dropped.
            merged =
                std::string(base_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) +
                std::string(path) + std::string(query);
        }
        target = "https://" + authority + merged;
    }
    // "." and ".." segments of the path are resolved, whatever the form of the reference.
    const auto path_at = target.find_first_of("/?", 8);
    if (path_at != std::string::npos && target[path_at] == '/') {
        const auto query_at = target.find('?', path_at);
        // Without a query the count wraps to a huge number, which substr cuts to the end of the
        // string. The query is kept out because dots in it are plain data.
        const std::string path =
            remove_dot_segments(std::string_view(target).substr(path_at, query_at - path_at));
        target = target.substr(0, path_at) + path +
                 (query_at == std::string::npos ? std::string() : target.substr(query_at));
    }
    // The finished address is parsed again, since the pieces taken from the location have not been
    // checked as a whole.
    auto parsed = api::parse_url(target);
    if (!parsed || parsed->scheme != "https") return std::nullopt;
    return target;
}

// ------------------------------------------------------------- settings

AsrSources default_asr_sources() {
    return AsrSources{QUORVEL_ASR_MODEL_URL, QUORVEL_ASR_MODEL_SHA256, QUORVEL_ASR_ENGINE_URL,
                      QUORVEL_ASR_ENGINE_SHA256};
}

AsrSources load_asr_sources(const fs::path& store_path) {
    AsrSources sources = default_asr_sources();
    const store::ClientStore store{store_path.string()};
    auto take = [&](std::string_view key, std::string& value) {
        auto stored = store::get_client_metadata(store, key);
        // Each value is replaced on its own, and a failed read keeps the built-in one. Storing a
        // new address alone therefore leaves the old digest in force, and the download has to
        // match it.
        if (stored && *stored) value = **stored;
    };
    take(kAsrModelUrlKey, sources.model_url);
    take(kAsrModelSha256Key, sources.model_sha256);
    take(kAsrEngineUrlKey, sources.engine_url);
    take(kAsrEngineSha256Key, sources.engine_sha256);
    return sources;
}

// ------------------------------------------------------------- installation

asio::awaitable<Result<fs::path>> ensure_asr_model(fs::path data_dir, AsrSources sources,
                                                   AsrLimits limits) {
    const fs::path folder = data_dir / kModelFolder;
    const fs::path model = folder / kModelFileName;
    const std::optional<Digest> pinned = digest_from_hex(sources.model_sha256);
    if (model_installed(model, pinned)) co_return model;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return fail(kModelFolderFailed);
    ::chmod(folder.c_str(), 0700);
    // Lives until the coroutine returns, so it covers download, checks and rename; a second
    // installation waits here instead of fetching the same file.
    auto lock = InstallLock::take(folder);
    if (!lock) co_return fail(kModelFolderFailed);
    // Another installation may have finished while this one waited for the lock.
    if (model_installed(model, pinned)) co_return model;

    // The body is kept in memory and reaches the disk after it has passed the checks below.
    Download got = co_await download(sources.model_url, limits.model_download, kMaxModelBytes);
    // Longer than the window, whether announced or found so: the model has the wrong size.
    if (got.over_limit) co_return fail(kModelWrongSize);
    switch (got.failure) {
        case DownloadFailure::none:
            break;
        case DownloadFailure::client:
            co_return fail(kModelClientFailed);
        case DownloadFailure::transport:
            co_return fail(kModelDownloadFailed);
        case DownloadFailure::status:
            co_return fail(kModelServerError);
        case DownloadFailure::body:
            co_return fail(kModelDownloadCut);
    }
    // Checked ahead of the digest, so a short answer is reported as a wrong size and not as
    // damage.
    if (!model_size_accepted(got.body.size())) co_return fail(kModelWrongSize);
    // Without a pinned digest nothing downloaded can be trusted.
    if (!pinned || sha256_of(bytes_of(got.body)) != *pinned) co_return fail(kModelDamaged);

    const fs::path temporary = temporary_beside(folder, std::string(kModelFileName) + ".download");
    if (write_new_file(temporary, bytes_of(got.body), 0600) != WriteOutcome::written) {
        remove_quietly(temporary);
        co_return fail(kModelSaveFailed);
    }
    // The model appears under its final name in one step. If the program ends before this, a
    // leftover temporary file remains, which model_installed does not look at.
    if (::rename(temporary.c_str(), model.c_str()) != 0) {
        remove_quietly(temporary);
        co_return fail(kModelMoveFailed);
    }
    co_return model;
}

// Follows the same course as ensure_asr_model, but what arrives is an archive to unpack, and the
// result is the path of the tool inside the engine folder.
asio::awaitable<Result<fs::path>> ensure_asr_engine(fs::path data_dir, AsrSources sources,
                                                    AsrLimits limits) {
    const fs::path folder = data_dir / kEngineFolder;
    const fs::path tool = folder / kEngineFileName;
    // The pinned digest is that of the archive, which is not kept, so an installed engine is
    // judged by its manifest.
    if (engine_installed(folder)) co_return tool;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return fail(kEngineFolderFailed);
    ::chmod(folder.c_str(), 0700);
    auto lock = InstallLock::take(folder);
    if (!lock) co_return fail(kEngineFolderFailed);
    if (engine_installed(folder)) co_return tool;

    // An archive above the limit has no text of its own: it ends as a failed download if its
    // length was announced, or as a cut one if found while reading.
    Download got =
        co_await download(sources.engine_url, limits.engine_download, kDownloadBodyLimit);
    switch (got.failure) {
        case DownloadFailure::none:
            break;
        case DownloadFailure::client:
            co_return fail(kEngineClientFailed);
        case DownloadFailure::transport:
            co_return fail(kEngineDownloadFailed);
        case DownloadFailure::status:
            co_return fail(kEngineServerError);
        case DownloadFailure::body:
            co_return fail(kEngineDownloadCut);
    }
    const std::optional<Digest> pinned = digest_from_hex(sources.engine_sha256);
    // The archive is compared before it is parsed, so the unpacking code gets to see nothing but
    // the expected bytes.
    if (!pinned || sha256_of(bytes_of(got.body)) != *pinned) co_return fail(kArchiveDamagedText);

    auto files = read_engine_archive(bytes_of(got.body));
    // The archive reader returns either the files or an error text, which is passed on unchanged.
    if (auto* error = std::get_if<std::string>(&files)) co_return Error(std::move(*error));
    auto installed = install_engine_files(folder, std::get<std::vector<ArchiveFile>>(files));
    if (!installed) co_return std::move(installed).error();
    co_return tool;
}

// ------------------------------------------------------------- a run

std::string join_words(std::string_view text) {
    std::string joined;
    std::size_t pos = 0;
    std::size_t word_start = 0;
    bool in_word = false;
    while (pos < text.size()) {
        // The start of this code point is noted because next_code_point moves pos past it; a word
        // ends at that start, not behind the white space.
        const std::size_t at = pos;
        const auto c = next_code_point(text, pos);
        if (!c) break;
        const bool white = is_white_space(*c);
        if (!white && !in_word) {
            word_start = at;
            in_word = true;
        } else if (white && in_word) {
            if (!joined.empty()) joined += ' ';
            joined.append(text.substr(word_start, at - word_start));
            in_word = false;
        }
    }
    // A word that reaches the end of the text has no white space after it to close it, so it is
    // added here.
    if (in_word) {
        if (!joined.empty()) joined += ' ';
        joined.append(text.substr(word_start, pos - word_start));
    }
    return joined;
}

// Blocks the calling thread until the tool has ended or the time limit is reached. The result is
// one line of text or an error text.
Result<std::string> run_whisper_cli(const fs::path& tool, const fs::path& model,
                                    std::span<const std::uint8_t> wav, std::string_view language,
                                    std::chrono::milliseconds time_limit) {
    // Removes the recording and the transcript on each return below, including the failures.
    auto scratch = ScratchDirectory::create();
    if (!scratch) return fail(kScratchFailed);
    const fs::path wav_path = scratch->path() / "voice.wav";
    const fs::path output_base = scratch->path() / "transcript";
    if (write_new_file(wav_path, wav, 0600) != WriteOutcome::written) return fail(kWavFailed);

    // A language other than "en" runs as Russian. The arguments go to the tool as an array without
    // a shell, so spaces in the paths need no quoting.
    ToolRun run = run_tool(
        tool,
        {"-m", model.string(), "-f", wav_path.string(), "-l", language == "en" ? "en" : "ru", "-t",
         "6", "-nt", "-np", "-otxt", "-of", output_base.string()},
        time_limit);
    if (!run.started) return fail(kToolStartFailed);
    if (run.timed_out) return fail(kToolFailed);

    fs::path output = output_base;
    // The tool adds the extension to the name given with -of. The += appends it to the name, where
    // /= would make it a separate path component.
    output += ".txt";
    auto text = read_small_file(output, kDownloadBodyLimit);
    // Looked at before the exit status, so that without a readable transcript the user gets the
    // tool's own message from stderr.
    if (!text || !is_valid_utf8(*text)) return Error(trimmed_lossy(run.err));
    std::string joined = join_words(*text);
    // A transcript left by a tool that then failed may be incomplete, so it is not used.
    if (!run.succeeded) return fail(kToolFailed);
    if (joined.empty()) return fail(kNothingRecognised);
    return joined;
}

}  // namespace quorvel::app
