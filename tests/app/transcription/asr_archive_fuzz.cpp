// The speech tool's archive reader and the reader of the installed digests, over any bytes:
// each gives its entries or refuses, and never crashes or reads out of bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "backend/transcription/asr_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)quorvel::app::read_engine_archive(bytes);
    (void)quorvel::app::read_engine_manifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
