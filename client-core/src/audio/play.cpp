#include "quorvel/audio/play.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quorvel/audio/device.hpp"
#include "quorvel/audio/wav.hpp"

namespace quorvel::audio {

namespace {

// The decoded frames laid out for a device with `channels` channels: the same layout when
// the counts agree, else each frame's mean copied to every device channel.
std::vector<float> to_device_channels(const DecodedWav& wav, std::uint32_t channels) {
    if (wav.channels == channels) return wav.samples;
    std::vector<float> out;
    out.reserve(wav.frames() * channels);
    for (std::size_t f = 0; f < wav.frames(); ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < wav.channels; ++c) sum += wav.samples[f * wav.channels + c];
        const float mono = sum / static_cast<float>(wav.channels);
        out.insert(out.end(), channels, mono);
    }
    return out;
}

}  // namespace

void apply_gain(std::span<float> samples, float factor) {
    for (float& s : samples) s = std::clamp(s * factor, -1.0f, 1.0f);
}

std::optional<std::string> play_audio_bytes(std::span<const std::uint8_t> wav, float factor) {
    // The stream is opened before the bytes are looked at, so a missing device is what is
    // reported for any input; its format follows the file once the file is read.
    auto decoded = read_wav(wav);
    const std::uint32_t rate = decoded ? decoded->sample_rate : 44100;
    const std::uint32_t channels = decoded ? decoded->channels : 1;
    auto out = Playback::open_default(rate, channels);
    if (!out) return std::string(kNoPlaybackDeviceText);
    if (!decoded) {
        out->drop();
        return std::string(kUndecodableVoiceText);
    }
    std::vector<float> frames = to_device_channels(*decoded, out->channels());
    const float gain = std::isnan(factor) ? 1.0f : std::clamp(factor, 0.5f, 2.0f);
    apply_gain(frames, gain);
    if (!out->write_all(frames)) return std::string(kNoPlaybackDeviceText);
    (void)out->drain();
    return std::nullopt;
}

}  // namespace quorvel::audio
