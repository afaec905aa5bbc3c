#pragma once
// WAV files in memory: the 16-bit mono PCM files that voice notes are recorded as, and a
// strict reader of the PCM files that voice notes and the interface sounds arrive as.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::audio {

// Size of the header that write_wav_mono16 puts before the samples.
inline constexpr std::size_t kWavHeaderBytes = 44;

// The largest sample count whose RIFF size (36 + 2n) still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavMonoSamples = 2'147'483'629;

// One interleaved frame of float samples becomes one mono 16-bit sample: the mean of the
// channels, clamped to [-1, 1], times 32767, truncated toward zero. NaN gives 0.
std::int16_t mono_sample_from_frame(std::span<const float> frame);

// The canonical 44-byte RIFF/WAVE header ("fmt " of 16 bytes, PCM, one channel, 16 bits)
// followed by the samples, little-endian. The caller keeps the count within
// kMaxWavMonoSamples.
std::vector<std::uint8_t> write_wav_mono16(std::span<const std::int16_t> samples,
                                           std::uint32_t sample_rate);

// A decoded PCM file: interleaved float samples in [-1, 1).
struct DecodedWav {
    std::uint32_t sample_rate{};
    std::uint16_t channels{};
    std::vector<float> samples;  // frames x channels
    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Reads a RIFF/WAVE file of integer PCM (8, 16, 24 or 32 bits) or 32-bit float samples.
// Chunks other than "fmt " and "data" (LIST/INFO, fact, ...) are skipped wherever they
// stand. Anything malformed (short or oversized chunks, no "fmt " before "data", a block
// align that does not match, zero rate or channels) is refused with an error text.
Result<DecodedWav> read_wav(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::audio
