#pragma once
// Reading the speech tool's release archive (a Zip held in memory): which entries are
// installed and their bytes. Nothing here touches the disk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::app {

inline constexpr std::string_view kEngineFileName = "whisper-cli";
inline constexpr std::string_view kArchiveDamagedText = "Архив ASR-движка повреждён";
inline constexpr std::string_view kArchiveUnreadableText = "Архив ASR-движка не читается";

// Unpacked bytes of the whole archive are bounded, so a crafted entry cannot make the
// client allocate without limit. The real tool with its libraries is far below it.
inline constexpr std::uint64_t kMaxUnpackedBytes = 256u * 1024u * 1024u;

struct ArchiveFile {
    std::string name;  // the last component of the entry's name, case kept
    std::vector<std::uint8_t> data;
};

// The last component of an entry name ("bin/Release/whisper-cli" gives "whisper-cli");
// empty for a folder entry ("bin/") or an empty name.
std::string_view last_name_component(std::string_view entry_name);

// Whether an entry of that last component is installed: the tool itself (ASCII case
// ignored) or a shared library beside it ("libwhisper.so", "libggml.so.1", ...).
bool is_engine_file_name(std::string_view name);

// The entries to install, in archive order, or the error text: kArchiveDamagedText when
// the bytes are not a Zip archive, kArchiveUnreadableText when an entry cannot be read
// (or the archive unpacks to more than kMaxUnpackedBytes). An entry whose name holds a
// control byte is skipped like any other file that is not the tool's.
std::variant<std::vector<ArchiveFile>, std::string> read_engine_archive(
    std::span<const std::uint8_t> zip_bytes);

// The digests of an installed tool and its libraries, by file name.
using EngineManifest = std::map<std::string, std::array<std::uint8_t, 32>>;

// One "<64 hex digits>  <name>" line per file. The reader refuses anything else (a name
// that is empty, holds "/" or a control byte, or is "." or ".."; a repeated name; more than
// kMaxManifestFiles lines); an empty manifest is refused too.
inline constexpr std::size_t kMaxManifestFiles = 256;
std::string write_engine_manifest(const EngineManifest& manifest);
std::optional<EngineManifest> read_engine_manifest(std::string_view text);

}  // namespace quorvel::app
