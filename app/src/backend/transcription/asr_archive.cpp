/*
 * Picks the speech tool's files out of a Zip held in memory, and converts the digest list of an
 * installed tool to and from text. read_engine_archive walks the entries, keeps those whose last
 * path component passes is_engine_file_name, and returns all of them or one error text, never a
 * partial list. The manifest writer and reader share one line layout, which the reader checks
 * strictly. Names are compared byte by byte with ASCII rules, so no locale is involved.
 */
#include "backend/transcription/asr_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "quorvel/base/hex.hpp"

namespace quorvel::app {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "" or ".1", ".1.7", ...
bool dotted_numbers(std::string_view rest) {
    // Each round consumes one dot and its digits: ".1.7" leaves ".7", then nothing. A dot without
    // digits, as at the end of ".1.", fails because all_digits refuses empty text.
    while (!rest.empty()) {
        if (rest.front() != '.') return false;
        rest.remove_prefix(1);
        const auto next = rest.find('.');
        if (!all_digits(rest.substr(0, next))) return false;
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    return true;
}

bool has_control_byte(std::string_view name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be negative there,
    // compare below 0x20 and count as a control byte.
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::string_view last_name_component(std::string_view entry_name) {
    const auto slash = entry_name.find_last_of('/');
    return slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1);
}

bool is_engine_file_name(std::string_view name) {
    if (equals_ascii_ignoring_case(name, kEngineFileName)) return true;
    std::string lower;
    lower.reserve(name.size());
    for (char c : name) lower.push_back(ascii_lower(c));
    // "x.so", or a versioned soname "x.so.1.7": ".so" followed only by dotted numbers.
    for (auto at = lower.find(".so"); at != std::string::npos; at = lower.find(".so", at + 1)) {
        // A bare ".so" has no library name in front. The search goes on after a miss because a
        // later ".so" may fit: in "a.so.so" the first match is followed by ".so", which is no
        // version, the second by nothing, which is accepted.
        if (at == 0) continue;
        if (dotted_numbers(std::string_view(lower).substr(at + 3))) return true;
    }
    return false;
}

std::variant<std::vector<ArchiveFile>, std::string> read_engine_archive(
    std::span<const std::uint8_t> zip_bytes) {
    const std::string damaged(kArchiveDamagedText);
    const std::string unreadable(kArchiveUnreadableText);
    if (zip_bytes.empty()) return damaged;

    zip_error_t error;
    zip_error_init(&error);
    // The source does not own the bytes; the archive takes the source over once opened.
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return damaged;
    }
    // Until the open succeeds the source is still ours, hence zip_source_free on the failure path;
    // afterwards zip_discard releases it with the archive. The archive reads zip_bytes in place,
    // so they must stay valid until it is gone.
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return damaged;
    }

    std::vector<ArchiveFile> files;
    std::uint64_t unpacked = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return damaged;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        // One entry that cannot be described rejects the whole archive, even if it would not have
        // been installed.
        if (zip_stat_index(archive.get(), index, 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            return unreadable;
        }
        const std::string_view name = last_name_component(stat.name);
        if (name.empty() || !is_engine_file_name(name)) continue;
        // Such a name could not be recorded in the manifest and read back, so the
        // installation would never count as done; no file of the tool is named so.
        if (has_control_byte(name)) continue;
        // Tested before the buffer is allocated. unpacked never exceeds the limit, so the
        // subtraction cannot wrap, while adding a huge stat.size could. With 200 MiB taken, 56 MiB
        // remain and a 60 MiB entry is refused. Skipped entries do not count.
        if (stat.size > kMaxUnpackedBytes - unpacked) return unreadable;

        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return unreadable;
        ArchiveFile file{std::string(name), std::vector<std::uint8_t>(stat.size)};
        std::uint64_t got = 0;
        // zip_fread may deliver less than asked for. A zero before stat.size bytes have arrived
        // means the entry is shorter than declared, and is refused like a read error.
        while (got < stat.size) {
            const zip_int64_t n = zip_fread(entry.get(), file.data.data() + got, stat.size - got);
            if (n <= 0) return unreadable;
            got += static_cast<std::uint64_t>(n);
        }
        // The entry must end where its header says; a longer stream is not the entry.
        std::uint8_t extra = 0;
        if (zip_fread(entry.get(), &extra, 1) != 0) return unreadable;
        unpacked += stat.size;
        files.push_back(std::move(file));
    }
    return files;
}

std::string write_engine_manifest(const EngineManifest& manifest) {
    std::string text;
    for (const auto& [name, digest] : manifest) {
        text += hex_encode(digest);
        text += "  ";
        text += name;
        text += '\n';
    }
    return text;
}

std::optional<EngineManifest> read_engine_manifest(std::string_view text) {
    EngineManifest manifest;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends in LF
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // 67 is 64 digits, two spaces and a name of at least one byte; it keeps the substr calls
        // in range.
        if (line.size() < 67 || line.substr(64, 2) != "  ") return std::nullopt;
        const std::string_view name = line.substr(66);
        if (name == "." || name == "..") return std::nullopt;
        if (name.find('/') != std::string_view::npos || has_control_byte(name)) return std::nullopt;
        const std::string_view hex = line.substr(0, 64);
        for (char c : hex) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        }
        auto bytes = hex_decode(hex);
        if (!bytes || bytes->size() != 32) return std::nullopt;
        std::array<std::uint8_t, 32> digest{};
        std::copy(bytes->begin(), bytes->end(), digest.begin());
        // emplace reports false for a name already present, so a repeated name refuses the
        // manifest instead of one digest silently winning.
        if (!manifest.emplace(std::string(name), digest).second) return std::nullopt;
        if (manifest.size() > kMaxManifestFiles) return std::nullopt;
    }
    if (manifest.empty()) return std::nullopt;
    return manifest;
}

}  // namespace quorvel::app
