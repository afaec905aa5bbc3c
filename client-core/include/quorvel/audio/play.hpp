#pragma once
// Playing a whole WAV file on the default output at a linear gain.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvel::audio {

// Multiplies every sample by `factor` in place, keeping the result in [-1, 1].
void apply_gain(std::span<float> samples, float factor);

// Opens the default output, decodes `wav`, plays it at `factor` clamped to [0.5, 2.0] and
// blocks until it has been played. Nothing on success, else kNoPlaybackDeviceText (no
// device or stream) or kUndecodableVoiceText (the bytes are no readable WAV file).
std::optional<std::string> play_audio_bytes(std::span<const std::uint8_t> wav, float factor);

}  // namespace quorvel::audio
