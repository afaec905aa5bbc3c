#pragma once
// Local speech recognition: the model and the command-line tool, installed on demand in
// the data directory, and one run of the tool over a WAV file.
//
// Both downloads are checked against pinned SHA-256 digests before anything is installed,
// and the installed tool is checked against the digests recorded at its installation each
// time it is about to run. Installations hold a lock file, write under unique temporary
// names and rename into place, so two transcriptions (or two processes) that install at the
// same time never leave a damaged model or tool behind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::app {

// Settings (stored with the other client settings) naming the downloads and their digests.
inline constexpr std::string_view kAsrModelUrlKey = "asr_model_url";
inline constexpr std::string_view kAsrModelSha256Key = "asr_model_sha256";
inline constexpr std::string_view kAsrEngineUrlKey = "asr_engine_url";
inline constexpr std::string_view kAsrEngineSha256Key = "asr_engine_sha256";

struct AsrSources {
    std::string model_url;
    std::string model_sha256;  // lower- or upper-case hex
    std::string engine_url;
    std::string engine_sha256;  // of the archive
};

// The downloads of the model and the tool follow at most this many redirects.
inline constexpr int kMaxDownloadRedirects = 5;

// Where a redirect from `url` (an https address) with this Location leads: the reference
// resolved against `url`, without its fragment. None when it does not lead to an https
// address (another scheme, such as http, or a malformed reference).
std::optional<std::string> redirect_target(std::string_view url, std::string_view location);

// The compiled-in values.
AsrSources default_asr_sources();
// The stored settings, each falling back to its compiled-in value when unset or unreadable.
AsrSources load_asr_sources(const std::filesystem::path& store_path);

// Time limits of the downloads (each covers the whole request, body included) and of one
// run of the tool, after which it is killed.
struct AsrLimits {
    std::chrono::milliseconds model_download{300'000};
    std::chrono::milliseconds engine_download{180'000};
    std::chrono::milliseconds tool_run{600'000};
};

// The model's accepted size window, for an installed file and a download alike.
inline constexpr std::uint64_t kMinModelBytes = 73'400'320;
inline constexpr std::uint64_t kMaxModelBytes = 89'128'960;

inline constexpr std::string_view kModelFolder = "models";
inline constexpr std::string_view kModelFileName = "ggml-tiny.bin";
inline constexpr std::string_view kEngineFolder = "asr";
// Beside the tool: the SHA-256 of every file of the installation, as "<hex>  <name>" lines.
inline constexpr std::string_view kEngineManifestName = "installed.sha256";

// The model path under `data_dir`, installed when missing, outside the size window or not
// matching its digest; otherwise the error text.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_asr_model(
    std::filesystem::path data_dir, AsrSources sources, AsrLimits limits = {});

// The tool path under `data_dir`, installed when missing or when an installed file no
// longer matches the digests recorded at its installation; otherwise the error text.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_asr_engine(
    std::filesystem::path data_dir, AsrSources sources, AsrLimits limits = {});

// Runs the tool once over `wav` in a private scratch directory (always removed again) and
// gives the recognised words joined by single spaces, or the error text. "en" selects
// English, any other language text Russian. Blocking.
Result<std::string> run_whisper_cli(const std::filesystem::path& tool,
                                    const std::filesystem::path& model,
                                    std::span<const std::uint8_t> wav, std::string_view language,
                                    std::chrono::milliseconds time_limit = AsrLimits{}.tool_run);

// The text with every run of Unicode white space between words made one space and none at
// the ends; its input is valid UTF-8.
std::string join_words(std::string_view text);

}  // namespace quorvel::app
