// Installing the speech model and tool from a loopback HTTPS server, and running the tool:
// real downloads, real Zip archives, real files in a private data directory, and stand-in
// tools (shell scripts) that check their command line and write their output file the way
// the real tool does.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asr_test_support.hpp"
#include "backend/transcription/asr.hpp"
#include "qt_test_app.hpp"
#include "run_async.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::DownloadServer;
using quorvel::test::make_temp_dir;
using quorvel::test::make_zip;
using quorvel::test::read_file;
using quorvel::test::sha256_hex;
using quorvel::test::stand_in_tool;
using quorvel::testing::run_async;
namespace fs = std::filesystem;

// Two groups of tests drive the code under test: one calls the model and tool installers against a
// shared loopback server, the other runs single shell scripts through run_whisper_cli. In the
// first group a suite-wide server keeps one log of requests, so tests read it before and after a
// step and use the difference to tell a download from a reuse. Each test gets its own directory,
// and the second group also points TMPDIR into it so that leftover scratch can be listed. Failures
// are told apart by their exact message, so changing a message in the application means changing
// it here too.
const std::string kToolScript =
    stand_in_tool(R"(printf '  voice\n  note %s  \n' "$lang" > "$out.txt")");

// The length and the fill are separate so that a test can make a body of a wrong size, or one of
// the right size whose digest still differs.
std::string model_body(std::size_t size, char fill = 'm') { return std::string(size, fill); }

// The files of a folder, names only, sorted.
std::vector<std::string> listing(const fs::path& folder) {
    // With the error code a missing folder gives an empty list instead of an exception, so a loop
    // over it checks nothing and passes. Directory order is unspecified, hence the sort. Hidden
    // names such as .install.lock are listed too.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
    // Whole lines are compared, so "/files/model" does not count "/to/301/abs/model" or a path
    // with a query.
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The server, the model and the archive are built once and shared by the tests of the suite, while
// data_ is new for each test. A test that needs other content must put it under a new name:
// replacing "model" or "engine.zip" would break the digests that sources() computes for later
// tests.
class AsrInstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new DownloadServer();
        // The loopback server has its own certificate authority, so the variable naming the
        // trusted certificates must point at its bundle before the first HTTPS download.
        setenv("SSL_CERT_FILE", server_->ca_bundle().c_str(), 1);
        // The smallest size the installer accepts, so one byte less is already outside the window.
        model_ = model_body(kMinModelBytes);
        // Three of the five entries are installed. They lie in two different folders, which shows
        // that the paths are flattened. "libggml.so.txt" contains ".so." like a versioned library
        // does, so a plain search for that text would wrongly take it.
        archive_ = make_zip({{"whisper-bin/bin/Release/whisper-cli", kToolScript},
                             {"whisper-bin/lib/libwhisper.so.1", "whisper library"},
                             {"whisper-bin/lib/libggml.so", "ggml library"},
                             {"whisper-bin/README.md", "not installed"},
                             {"whisper-bin/lib/libggml.so.txt", "not a library"}});
        // The names are the last part of the address: url("files", "model") is logged as
        // "/files/model".
        server_->put("model", model_);
        server_->put("engine.zip", archive_);
    }
    static void TearDownTestSuite() {
        // The server is held by pointer so that it stops here, at the end of the suite, and not
        // during the destruction of static objects.
        delete server_;
        server_ = nullptr;
    }
    // An empty directory for each test means that the first installer call in it has to download.
    void SetUp() override { data_ = make_temp_dir("quorvel-asr-data"); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    static DownloadServer& server() { return *server_; }

    // Returned by value, so a test can change one field and leave the rest valid. The digests are
    // taken from the very bytes being served, so an unchanged copy installs.
    AsrSources sources() const {
        return {server().url("files", "model"), sha256_hex(model_),
                server().url("files", "engine.zip"), sha256_hex(archive_)};
    }

    // Runs the asynchronous installer to its end on this test's directory, so the files and the
    // request log can be checked as soon as it returns.
    Result<fs::path> model(const AsrSources& s, AsrLimits limits = {}) {
        return run_async(ensure_asr_model(data_, s, limits));
    }
    Result<fs::path> engine(const AsrSources& s, AsrLimits limits = {}) {
        return run_async(ensure_asr_engine(data_, s, limits));
    }

    // The installed name is fixed and does not follow the address: the server offers the file as
    // "model", yet it lands here as ggml-tiny.bin.
    fs::path model_path() const { return data_ / "models" / "ggml-tiny.bin"; }
    fs::path tool_path() const { return data_ / "asr" / "whisper-cli"; }

    static inline DownloadServer* server_ = nullptr;
    static inline std::string model_;
    static inline std::string archive_;
    fs::path data_;
};

TEST_F(AsrInstallTest, InstallsModelAndToolOnceThenUsesThem) {
    // Earlier tests of the suite have already left requests in the log, so only the growth from
    // here on has a meaning.
    const auto before = server().requests().size();
    auto m = model(sources());
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(*m, model_path());
    EXPECT_EQ(read_file(model_path()), model_);

    auto t = engine(sources());
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ(*t, tool_path());
    // The archive's folders are dropped; only the tool and its libraries are unpacked.
    EXPECT_EQ(listing(data_ / "asr"),
              (std::vector<std::string>{".install.lock", "installed.sha256", "libggml.so",
                                        "libwhisper.so.1", "whisper-cli"}));
    EXPECT_EQ(read_file(data_ / "asr" / "libwhisper.so.1"), "whisper library");
    EXPECT_EQ(listing(data_ / "models"),
              (std::vector<std::string>{".install.lock", "ggml-tiny.bin"}));
    struct stat info {};
    ASSERT_EQ(::stat(tool_path().c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions. The tool needs the owner's
    // execute bit, while the model below is only read and gets 0600.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* folder : {"asr", "models"}) {
        ASSERT_EQ(::stat((data_ / folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_EQ(::stat(model_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // One request for the model and one for the archive; the same total after the second round
    // proves that both were reused.
    EXPECT_EQ(server().requests().size(), before + 2);

    // Installed: nothing is downloaded again.
    ASSERT_TRUE(model(sources()));
    ASSERT_TRUE(engine(sources()));
    EXPECT_EQ(server().requests().size(), before + 2);

    // The installed tool runs with its libraries on the library path.
    auto text = run_whisper_cli(*t, *m, std::vector<std::uint8_t>(64, 0), "en");
    ASSERT_TRUE(text) << text.error().full();
    // The script writes "  voice", "  note en  " on two lines; the outer spaces are trimmed and
    // the lines joined by one space. The 64 zero bytes passed as audio do not matter, as this
    // script never reads them.
    EXPECT_EQ(*text, "voice note en");
}

TEST_F(AsrInstallTest, ModelOutsideTheSizeWindowOrChangedIsReplaced) {
    // No installer has run yet, so the folder for the stale file has to be made by hand.
    fs::create_directories(model_path().parent_path());
    // Just below the window, and inside it but not the pinned model: both are downloaded anew.
    for (const std::string& stale :
         {model_body(kMinModelBytes - 1), model_body(kMinModelBytes, 'x')}) {
        quorvel::test::write_file(model_path(), stale);
        auto m = model(sources());
        ASSERT_TRUE(m) << m.error().full();
        EXPECT_EQ(read_file(model_path()), model_);
    }

    // A download one byte beyond the window is refused and the installed model stays.
    const std::string big = model_body(kMaxModelBytes + 1);
    server().put("big-model", big);
    // The file left in place is itself too small, so the installer has to try the download. Its
    // odd size then shows that the refused body did not replace it.
    quorvel::test::write_file(model_path(), model_body(kMinModelBytes - 1));
    auto s = sources();
    s.model_url = server().url("files", "big-model");
    // The digest matches the oversized body, which leaves the size as the only ground for refusal.
    s.model_sha256 = sha256_hex(big);
    auto refused = model(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Загруженная ASR-модель имеет неверный размер");
    EXPECT_EQ(fs::file_size(model_path()), kMinModelBytes - 1);
    EXPECT_EQ(listing(data_ / "models"),
              (std::vector<std::string>{".install.lock", "ggml-tiny.bin"}));
}

TEST_F(AsrInstallTest, FailedDownloadsInstallNothing) {
    const std::string not_zip = "this is not a zip archive";
    server().put("not-zip", not_zip);
    // The tool's name differs only in case. The digest given for this archive is right, so the
    // failure comes from the search for the tool and shows that the search is case-sensitive.
    const std::string upper =
        make_zip({{"bin/WHISPER-CLI", kToolScript}, {"bin/libwhisper.so", "lib"}});
    server().put("upper.zip", upper);
    // All three limits are set alike, so a stalled server ends the attempt after about 1.5 seconds
    // whichever of them applies.
    const AsrLimits quick{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500),
                          std::chrono::milliseconds(1500)};

    // model_step chooses the installer to call; the sources of the other step stay valid and
    // unused.
    struct Case {
        std::string name;
        bool model_step;
        AsrSources sources;
        std::string error;
    };
    // Starts from working sources and applies one change, so each case fails for the reason it
    // names.
    auto with = [&](auto change) {
        AsrSources s = sources();
        change(s);
        return s;
    };
    const std::string zero_digest(64, '0');
    // The expected message shows how far a download got: an error status, a body cut short, no
    // answer at all, or complete bytes that fail a check. A redirect that is not followed is
    // reported like an error status, because the redirect itself is then the final answer.
    const std::vector<Case> cases{
        {"model digest", true, with([&](AsrSources& s) { s.model_sha256 = zero_digest; }),
         "Загруженная ASR-модель повреждена"},
        {"model without a pinned digest", true, with([](AsrSources& s) { s.model_sha256 = ""; }),
         "Загруженная ASR-модель повреждена"},
        {"model status", true,
         with([&](AsrSources& s) { s.model_url = server().url("status", "500"); }),
         "Сервер модели вернул ошибку"},
        {"model cut short", true,
         with([&](AsrSources& s) { s.model_url = server().url("cut", "model"); }),
         "Загрузка ASR-модели прервана"},
        {"model server silent", true,
         with([&](AsrSources& s) { s.model_url = server().url("stall", "model"); }),
         "Не удалось загрузить локальную ASR-модель"},
        {"model address unusable", true, with([](AsrSources& s) { s.model_url = "ftp://x/"; }),
         "Не удалось загрузить локальную ASR-модель"},
        {"archive digest", false, with([&](AsrSources& s) { s.engine_sha256 = zero_digest; }),
         "Архив ASR-движка повреждён"},
        {"archive not a zip", false, with([&](AsrSources& s) {
             s.engine_url = server().url("files", "not-zip");
             // The digest is that of the served bytes, so the digest check passes and it is the
             // archive reader that refuses. Both failures share one message.
             s.engine_sha256 = sha256_hex(not_zip);
         }),
         "Архив ASR-движка повреждён"},
        {"tool only in upper case", false, with([&](AsrSources& s) {
             s.engine_url = server().url("files", "upper.zip");
             s.engine_sha256 = sha256_hex(upper);
         }),
         "В архиве не найден whisper-cli.exe"},
        {"archive status", false,
         with([&](AsrSources& s) { s.engine_url = server().url("status", "404"); }),
         "Сервер ASR-движка вернул ошибку"},
        {"archive cut short", false,
         with([&](AsrSources& s) { s.engine_url = server().url("cut", "engine.zip"); }),
         "Загрузка ASR-движка прервана"},
        {"archive server silent", false,
         with([&](AsrSources& s) { s.engine_url = server().url("stall", "engine.zip"); }),
         "Не удалось загрузить ASR-движок"},
        {"no archive address", false, with([](AsrSources& s) { s.engine_url = ""; }),
         "Не удалось загрузить ASR-движок"},
        // Only HTTPS addresses are followed, a few times at most, and only with a Location.
        {"model redirected to http", true,
         with([&](AsrSources& s) { s.model_url = server().url("to", "302/http/model"); }),
         "Сервер модели вернул ошибку"},
        {"model through one redirect too many", true, with([&](AsrSources& s) {
             // One more than the limit; the redirect test further down runs a chain of exactly the
             // limit and succeeds, so together they fix the boundary.
             s.model_url =
                 server().url("chain", std::to_string(kMaxDownloadRedirects + 1) + "/model");
         }),
         "Сервер модели вернул ошибку"},
        {"model redirect without a Location", true,
         with([&](AsrSources& s) { s.model_url = server().url("status", "302"); }),
         "Сервер модели вернул ошибку"},
        {"archive redirected to http", false,
         with([&](AsrSources& s) { s.engine_url = server().url("to", "307/http/engine.zip"); }),
         "Сервер ASR-движка вернул ошибку"},
        // A redirect changes where the bytes come from, not what they must be.
        {"archive redirected to other bytes", false,
         with([&](AsrSources& s) { s.engine_url = server().url("to", "302/abs/not-zip"); }),
         "Архив ASR-движка повреждён"},
        {"model redirected to other bytes", true,
         with([&](AsrSources& s) { s.model_url = server().url("to", "301/path/engine.zip"); }),
         "Загруженная ASR-модель имеет неверный размер"},
        // A length announced beyond the size window is the model's size, not the network's.
        {"model announced one byte over the window", true, with([&](AsrSources& s) {
             // The default model digest stays in place here, yet the size message is expected: the
             // announced length is judged before any digest could be compared.
             s.model_url = server().url("announce", std::to_string(kMaxModelBytes + 1));
         }),
         "Загруженная ASR-модель имеет неверный размер"},
        {"model announced far over the window", true, with([&](AsrSources& s) {
             s.model_url = server().url("announce", std::to_string(1ull << 30));
         }),
         "Загруженная ASR-модель имеет неверный размер"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Both folders are cleared before each case, so that nothing found afterwards can come
        // from an earlier one.
        fs::remove_all(data_ / "models", ignored);
        fs::remove_all(data_ / "asr", ignored);
        // Short limits only where the server stalls: a whole model takes its time.
        const bool stalls = c.sources.model_url.find("/stall") != std::string::npos ||
                            c.sources.engine_url.find("/stall") != std::string::npos;
        const AsrLimits limits = stalls ? quick : AsrLimits{};
        auto result = c.model_step ? model(c.sources, limits) : engine(c.sources, limits);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // Both paths are checked whichever step ran, since the failed step must install nothing
        // and the other was never started.
        EXPECT_FALSE(fs::exists(model_path()));
        EXPECT_FALSE(fs::exists(tool_path()));
        // No temporary file is left behind.
        for (const auto& folder : {data_ / "models", data_ / "asr"}) {
            // Unfinished downloads carry ".part-" in their names. The folder of the step that did
            // not run may be missing, and then its list is empty.
            for (const auto& name : listing(folder)) {
                EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
            }
        }
    }
}

// A model whose body stops halfway and never ends: the download gives up at its limit and
// says it was cut. Only a limit that runs out after the head arrived shows that, and on a busy
// machine the head can come later than a short limit (the download then fails as a silent
// server's does). So the case counts once the server had begun its stall within the first
// half of the limit, the client's time to read the head with room to spare; until then it is
// run again with twice the limit.
TEST_F(AsrInstallTest, ModelBodyThatStallsIsCutAtTheLimit) {
    // Numbers the address of each attempt, so that a stall logged for an earlier attempt cannot be
    // taken for the current one.
    int attempt = 0;
    // The limit doubles from 1.5 seconds: 1.5, 3, 6, 12, 24, 48 and 96. The next would be 192,
    // over the bound of 100 seconds, so the test fails after seven attempts without a verdict.
    for (std::chrono::milliseconds limit{1500};; limit *= 2) {
        ASSERT_LE(limit, std::chrono::seconds(100)) << "the server never stalled in time";
        SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
        const std::string path = "/stall-body/model?attempt=" + std::to_string(++attempt);
        AsrSources stalling = sources();
        stalling.model_url = server().url("stall-body", "model?attempt=" + std::to_string(attempt));
        // Taken before the request, so it includes the time for connecting. With a limit of 3
        // seconds the stall must begin less than 1.5 seconds after this point.
        const auto start = std::chrono::steady_clock::now();
        auto result = model(stalling, {limit, limit, limit});
        ASSERT_FALSE(result);
        const auto stalls = server().stalls();
        const bool stalled_in_time =
            std::any_of(stalls.begin(), stalls.end(), [&](const auto& stall) {
                return stall.first == path && stall.second < start + limit / 2;
            });
        // Only a late stall together with the silent server's message is tried again. Any other
        // message, even after a late stall, goes on to the checks below, so a wrong error is not
        // hidden by a retry.
        if (!stalled_in_time &&
            result.error().message() == "Не удалось загрузить локальную ASR-модель") {
            continue;
        }
        EXPECT_EQ(result.error().message(), "Загрузка ASR-модели прервана");
        EXPECT_FALSE(fs::exists(model_path()));
        for (const auto& name : listing(data_ / "models")) {
            EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
        }
        break;
    }
}

// The written addresses answer with redirects: both pinned downloads follow them to other
// HTTPS addresses, whatever form the Location takes, and still check the digests.
TEST_F(AsrInstallTest, RedirectsToHttpsAddressesAreFollowed) {
    // Each route joins a redirect status with a form of the Location header, so all five statuses
    // are used and each form at least once.
    const std::vector<std::string> routes{"301/abs", "302/net", "303/path", "307/rel", "308/abs"};
    for (const std::string& route : routes) {
        SCOPED_TRACE(route);
        std::error_code ignored;
        // Without clearing the folders, the files installed by the previous route would be reused
        // and the new redirect never requested.
        fs::remove_all(data_ / "models", ignored);
        fs::remove_all(data_ / "asr", ignored);
        AsrSources s = sources();
        s.model_url = server().url("to", route + "/model");
        s.engine_url = server().url("to", route + "/engine.zip");
        const auto before = server().requests();
        auto m = model(s);
        ASSERT_TRUE(m) << m.error().full();
        EXPECT_EQ(read_file(model_path()), model_);
        auto t = engine(s);
        ASSERT_TRUE(t) << t.error().full();
        EXPECT_EQ(read_file(tool_path()), kToolScript);
        const auto after = server().requests();
        // Compares only the entries added by this route, in order. Each download must make exactly
        // two requests, the redirect and then its target, and the model's pair comes first because
        // that call has finished before the tool's begins.
        EXPECT_EQ(
            std::vector<std::string>(after.begin() + static_cast<long>(before.size()), after.end()),
            (std::vector<std::string>{"/to/" + route + "/model", "/files/model",
                                      "/to/" + route + "/engine.zip", "/files/engine.zip"}));
    }
    // As many redirects as are allowed, one after the other.
    std::error_code ignored;
    fs::remove_all(data_ / "models", ignored);
    AsrSources s = sources();
    // The longest chain that is still followed; a case among the failing downloads adds one more
    // redirect.
    s.model_url = server().url("chain", std::to_string(kMaxDownloadRedirects) + "/model");
    auto m = model(s);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(read_file(model_path()), model_);
}

TEST(AsrRedirectTarget, ResolvedAgainstTheAddressThatAnswered) {
    // The base has a port, two folders and a query, so the results show which of these a relative
    // Location keeps and which it replaces.
    const std::string base = "https://dl.example.org:8443/a/b/file.bin?x=1";
    // "../d.bin#frag" goes up from /a/b/ to /a/ and loses its fragment. "./../../../d.bin" climbs
    // more levels than there are and stops at the root. "?y=2" keeps the path and replaces only
    // the query. Other schemes, user information, a missing host, and spaces, control bytes or raw
    // non-ASCII bytes give no target.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://cdn.example.net/m.bin?sig=abc", "https://cdn.example.net/m.bin?sig=abc"},
        {"HTTPS://cdn.example.net/m.bin", "https://cdn.example.net/m.bin"},
        {"//cdn.example.net/m.bin", "https://cdn.example.net/m.bin"},
        {"/c/d.bin", "https://dl.example.org:8443/c/d.bin"},
        {"d.bin", "https://dl.example.org:8443/a/b/d.bin"},
        {"../d.bin#frag", "https://dl.example.org:8443/a/d.bin"},
        {"./../../../d.bin", "https://dl.example.org:8443/d.bin"},
        {"?y=2", "https://dl.example.org:8443/a/b/file.bin?y=2"},
        {"/c/./e/../d.bin", "https://dl.example.org:8443/c/d.bin"},
        {"https://cdn.example.net/x/../m.bin", "https://cdn.example.net/m.bin"},
        {"http://cdn.example.net/m.bin", std::nullopt},
        {"ftp://cdn.example.net/m.bin", std::nullopt},
        {"wss://cdn.example.net/m.bin", std::nullopt},
        {"https://user@cdn.example.net/m.bin", std::nullopt},
        {"https:///m.bin", std::nullopt},
        {"/a b.bin", std::nullopt},
        {"/a\x7f.bin", std::nullopt},
        {"/\xc3\xa9.bin", std::nullopt},
    };
    for (const auto& [location, want] : cases) {
        EXPECT_EQ(redirect_target(base, location), want) << location;
    }
    // The colons inside the brackets belong to the IPv6 address and must not be read as the start
    // of a port.
    EXPECT_EQ(redirect_target("https://[::1]/a/b", "c"), "https://[::1]/a/c");
    // The Location names no scheme, so it takes the base's; a base that is not HTTPS therefore
    // yields no target either.
    EXPECT_EQ(redirect_target("http://dl.example.org/a", "/b"), std::nullopt);
}

// An entry whose name holds a control byte is not part of the tool: it is left out, so the
// digests recorded at the installation read back and the next run uses what is installed.
TEST_F(AsrInstallTest, EntryNamedWithAControlByteIsLeftOut) {
    // Zip names without the UTF-8 flag read as code page 437 unless they are ASCII, where
    // tab, line feed, carriage return and delete stay as they are.
    const std::string archive = make_zip({{"bin/whisper-cli", kToolScript},
                                          {"bin/libwhisper.so", "whisper library"},
                                          {"bin/lib\tx.so", "tab"},
                                          {"bin/lib\nx.so", "line feed"},
                                          {"bin/lib\rx.so", "carriage return"},
                                          {"bin/lib\x7f.so.1", "delete"}});
    server().put("control.zip", archive);
    AsrSources s = sources();
    s.engine_url = server().url("files", "control.zip");
    s.engine_sha256 = sha256_hex(archive);
    ASSERT_TRUE(engine(s));
    EXPECT_EQ(listing(data_ / "asr"), (std::vector<std::string>{".install.lock", "installed.sha256",
                                                                "libwhisper.so", "whisper-cli"}));
    const auto before = count_of(server().requests(), "/files/control.zip");
    // The recorded digests are lines of digest and name, so a line feed inside a name would split
    // its line. A record that does not read back would show up here as a second download.
    auto again = engine(s);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(count_of(server().requests(), "/files/control.zip"), before);
}

TEST_F(AsrInstallTest, TwoInstallsAtOnceDownloadOnceAndBothSucceed) {
    const auto before = server().requests();
    // The placeholders are errors, so a slot that its thread never filled fails the checks below.
    Result<fs::path> results[2][2] = {{Error("unset"), Error("unset")},
                                      {Error("unset"), Error("unset")}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own row, and the rows are read after the join, so no lock is needed.
        threads.emplace_back([&, i] {
            results[i][0] = run_async(ensure_asr_model(data_, sources(), {}));
            results[i][1] = run_async(ensure_asr_engine(data_, sources(), {}));
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& pair : results) {
        ASSERT_TRUE(pair[0]) << pair[0].error().full();
        ASSERT_TRUE(pair[1]) << pair[1].error().full();
    }
    EXPECT_EQ(read_file(model_path()), model_);
    EXPECT_EQ(read_file(tool_path()), kToolScript);
    const auto after = server().requests();
    // Both threads succeed on a single request: one downloads, and the other uses what it finds
    // installed.
    EXPECT_EQ(count_of(after, "/files/model") - count_of(before, "/files/model"), 1u);
    EXPECT_EQ(count_of(after, "/files/engine.zip") - count_of(before, "/files/engine.zip"), 1u);
}

TEST_F(AsrInstallTest, ChangedToolOrLibraryIsRefusedAndReinstalled) {
    ASSERT_TRUE(engine(sources()));
    struct Change {
        std::string name;
        std::function<void()> apply;
    };
    const fs::path folder = data_ / "asr";
    // The changes run in this order on one folder, and each round but the last ends with a fresh
    // install. The last one must stay last, because it leaves its rewritten tool and digests in
    // place for whatever follows.
    const std::vector<Change> changes{
        {"tool rewritten",
         [&] { quorvel::test::write_executable(tool_path(), "#!/bin/sh\necho evil\n"); }},
        {"library rewritten",
         [&] { quorvel::test::write_file(folder / "libggml.so", "other library"); }},
        {"tool replaced by a link",
         [&] {
             // The tool must be removed first, as a link cannot be created over an existing name.
             // The link's target lies outside the tool's folder.
             fs::remove(tool_path());
             quorvel::test::write_executable(data_ / "evil", "#!/bin/sh\n");
             fs::create_symlink(data_ / "evil", tool_path());
         }},
        {"digests removed", [&] { fs::remove(folder / "installed.sha256"); }},
        {"digests rewritten to match the change",
         [&] {
             const std::string evil = "#!/bin/sh\necho evil\n";
             quorvel::test::write_executable(tool_path(), evil);
             // The record's format is the hex digest, two spaces, the file name and a line feed.
             quorvel::test::write_file(folder / "installed.sha256",
                                       sha256_hex(evil) + "  whisper-cli\n");
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        const auto before = count_of(server().requests(), "/files/engine.zip");
        auto t = engine(sources());
        ASSERT_TRUE(t) << t.error().full();
        // The case is picked out by its name, so renaming it in the table without changing this
        // line would send it to the checks for a reinstall.
        if (change.name == "digests rewritten to match the change") {
            // A consistent rewrite of the folder is beyond what the check can see; what it
            // guards against is a tool or library that no longer is what was installed.
            EXPECT_EQ(count_of(server().requests(), "/files/engine.zip"), before);
            continue;
        }
        EXPECT_EQ(count_of(server().requests(), "/files/engine.zip"), before + 1);
        EXPECT_EQ(read_file(tool_path()), kToolScript);
        EXPECT_EQ(read_file(folder / "libggml.so"), "ggml library");
        // Reading the file follows links, so the content check alone would accept a link to the
        // right bytes. The link status looks at the path itself.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tool_path())));
    }
}

// ---------------------------------------------------------------- one run of the tool

class RunWhisperCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied before setenv replaces it, and an empty optional records that the
        // variable was not set at all.
        if (const char* saved = std::getenv("TMPDIR")) saved_tmp_ = saved;
        root_ = make_temp_dir("quorvel-asr-run");
        scratch_base_ = root_ / "tmp";
        fs::create_directories(scratch_base_);
        // run_whisper_cli makes its scratch directory under TMPDIR, so an otherwise empty folder
        // here reveals anything it leaves behind. root_ was created before this change and so lies
        // outside it.
        setenv("TMPDIR", scratch_base_.c_str(), 1);
        fs::create_directories(root_ / "asr");
        model_ = root_ / "model.bin";
        quorvel::test::write_file(model_, "model");
    }
    void TearDown() override {
        // The environment belongs to the whole process; left as it is, TMPDIR would name a
        // directory that is removed just below.
        if (saved_tmp_) {
            setenv("TMPDIR", saved_tmp_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path tool(std::string_view body) {
        const fs::path path = root_ / "asr" / "whisper-cli";
        // A test may call this several times for the same path. Removing the old script first
        // makes each one a new file instead of a rewrite of the last; when there is none, nothing
        // happens.
        fs::remove(path);
        quorvel::test::write_executable(path, stand_in_tool(body));
        return path;
    }

    Result<std::string> run(std::string_view body, std::string_view language = "ru",
                            std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        // The audio is just the four bytes "RIFF", which the script can compare in full. The
        // default limit of two minutes is far more than these scripts need, so only a test that
        // passes its own limit runs into it.
        return run_whisper_cli(tool(body), model_, std::vector<std::uint8_t>{'R', 'I', 'F', 'F'},
                               language, limit);
    }

    std::vector<std::string> scratch_left() const { return listing(scratch_base_); }

    std::optional<std::string> saved_tmp_;
    fs::path root_;
    fs::path scratch_base_;
    fs::path model_;
};

TEST_F(RunWhisperCliTest, OutcomesAndTheirTexts) {
    // The scratch directory is private, and the audio is the WAV handed in.
    const std::string checks = R"SH(
[ "$(stat -c %a "$(dirname "$wav")")" = "700" ] || { echo "scratch not private" >&2; exit 70; }
[ "$(cat "$wav")" = "RIFF" ] || { echo "audio differs" >&2; exit 71; }
)SH";
    // text is the recognised text when ok is true and the error message otherwise.
    struct Case {
        std::string name;
        std::string body;
        std::string language;
        bool ok;
        std::string text;
    };
    // Languages match by case: "en" is passed on, "EN" becomes "ru". A failing exit status
    // outweighs text already written, while a clean exit without an output file is still a
    // failure. When the file is missing or not valid UTF-8, the message is the trimmed error
    // stream, with a bad byte shown as U+FFFD. Output on the two streams does not get into the
    // text when the file is good.
    const std::vector<Case> cases{
        {"language ru", R"(printf '%s\n' "$lang" > "$out.txt")", "ru", true, "ru"},
        {"language empty", R"(printf '%s\n' "$lang" > "$out.txt")", "", true, "ru"},
        {"language EN", R"(printf '%s\n' "$lang" > "$out.txt")", "EN", true, "ru"},
        {"language en", R"(printf '%s\n' "$lang" > "$out.txt")", "en", true, "en"},
        {"words on their own lines", R"(printf '  hello  \n\n\t world \n' > "$out.txt")", "ru",
         true, "hello world"},
        {"unicode white space between words",
         R"(printf '\342\200\203раз\342\200\203два\343\200\200три\302\240\n' > "$out.txt")", "ru",
         true, "раз два три"},
        {"only white space", R"(printf ' \n\t \n' > "$out.txt")", "ru", false,
         "Речь не распознана"},
        {"empty output", R"(: > "$out.txt")", "ru", false, "Речь не распознана"},
        {"failure after writing", R"(printf 'hello\n' > "$out.txt"; exit 3)", "ru", false,
         "Локальный ASR-движок завершился с ошибкой"},
        {"no output file", R"(printf '  whisper_init: failed to load model \n' >&2; exit 1)", "ru",
         false, "whisper_init: failed to load model"},
        {"no output file and silent", "exit 0", "ru", false, ""},
        {"output not UTF-8",
         R"(printf 'ok\377\376\n' > "$out.txt"; printf ' bad \377 input\n' >&2)", "ru", false,
         "bad \xEF\xBF\xBD input"},
        {"lots of output on both streams",
         R"(i=0; while [ $i -lt 2000 ]; do echo "progress line $i"; echo "log line $i" >&2; i=$((i+1)); done
printf 'done\n' > "$out.txt")",
         "ru", true, "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks run before the case's own body. If one fails, the script stops without an
        // output file and its complaint becomes the error message, which then matches no expected
        // text.
        auto result = run(checks + c.body, c.language);
        ASSERT_EQ(result.ok(), c.ok) << (result ? *result : result.error().full());
        EXPECT_EQ(result ? *result : result.error().message(), c.text);
        // Holds after failures as well as successes: the scratch directory goes in either case.
        EXPECT_TRUE(scratch_left().empty());
    }
}

TEST_F(RunWhisperCliTest, HungToolIsKilledAtTheLimitWithWhatItStarted) {
    const fs::path pid_file = root_ / "child.pid";
    // The script starts a child, writes its process id and waits, so both are alive when the limit
    // runs out. The id goes to root_, because a file in the scratch directory would be removed
    // with it.
    auto result = run("sleep 300 & echo $! > '" + pid_file.string() + "'; wait", "ru",
                      std::chrono::milliseconds(1000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Локальный ASR-движок завершился с ошибкой");
    EXPECT_TRUE(scratch_left().empty());
    // The tool's own child went with it.
    const pid_t child = std::stoi(read_file(pid_file));
    bool gone = false;
    // The kill need not show at once, so this polls for up to 200 times 50 ms, ten seconds. Signal
    // 0 only asks whether the process exists. A child that is dead but not yet reaped still
    // exists, with state Z after the name in its stat file, and counts as gone.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone =
            ::kill(child, 0) != 0 ||
            read_file("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

TEST_F(RunWhisperCliTest, ToolThatCannotStartOrNoScratchDirectory) {
    const std::vector<std::uint8_t> wav{1, 2, 3};
    auto missing = run_whisper_cli(root_ / "asr" / "absent", model_, wav, "ru");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Не удалось запустить локальный ASR-движок");

    const fs::path not_executable = root_ / "asr" / "plain";
    // The file exists but is written without being made executable, so this is a different failure
    // to start from the missing file above, with the same message expected.
    quorvel::test::write_file(not_executable, "#!/bin/sh\n");
    auto refused = run_whisper_cli(not_executable, model_, wav, "ru");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Не удалось запустить локальный ASR-движок");
    // The scratch directory must be gone even though no tool ever ran.
    EXPECT_TRUE(scratch_left().empty());

    // A temporary directory that is a file.
    const fs::path blocked = root_ / "blocked";
    quorvel::test::write_file(blocked, "");
    setenv("TMPDIR", blocked.c_str(), 1);
    // The tool itself could start, so the error can only come from the scratch directory: none can
    // be made below a path that is a plain file. TearDown puts TMPDIR back.
    auto no_scratch = run_whisper_cli(tool("exit 0"), model_, wav, "ru");
    ASSERT_FALSE(no_scratch);
    EXPECT_EQ(no_scratch.error().message(), "Не удалось подготовить временный ASR-каталог");
}

}  // namespace
