#pragma once
// Opus for calls: 48 kHz mono, 20 ms frames, in our own code so that GStreamer never
// sees raw audio and the audio rules stay testable on their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quorvel/base/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace quorvel::call {

inline constexpr int kOpusRate = 48000;
inline constexpr int kFrameSamples = 960;            // 20 ms at 48 kHz
inline constexpr std::size_t kMaxOpusPacket = 1276;  // largest Opus packet
inline constexpr int kDecodeSamples = 5760;          // 120 ms at 48 kHz
inline constexpr int kVoiceBitrate = 40000;

// A VoIP-mode encoder at 40000 bit/s.
class VoiceEncoder {
  public:
    // Fails with the codec's own error text.
    static Result<VoiceEncoder> create();

    // Encodes exactly one 20 ms frame (960 samples) into a packet of at most 1276 bytes.
    Result<std::vector<std::uint8_t>> encode(std::span<const float> frame);

  private:
    struct Free {
        void operator()(OpusEncoder* e) const;
    };
    std::unique_ptr<OpusEncoder, Free> enc_;
};

class VoiceDecoder {
  public:
    static Result<VoiceDecoder> create();

    // Decodes one packet into at most 5760 samples; the codec's error text on failure.
    Result<std::vector<float>> decode(std::span<const std::uint8_t> packet);

  private:
    struct Free {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusDecoder, Free> dec_;
};

}  // namespace quorvel::call
