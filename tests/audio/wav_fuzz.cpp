// The WAV reader on arbitrary bytes: it must refuse or decode, never crash, and whatever it
// decodes must be consistent with its own frame count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorvel/audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto wav = quorvel::audio::read_wav(std::span<const std::uint8_t>(data, size));
    if (wav) {
        if (wav->channels == 0 || wav->sample_rate == 0) std::abort();
        if (wav->samples.size() % wav->channels != 0) std::abort();
        for (float s : wav->samples) {
            if (!(s >= -1.0f && s <= 1.0f)) std::abort();
        }
    }
    return 0;
}
