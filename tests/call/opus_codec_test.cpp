#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "call/opus_codec.hpp"

namespace quorvel::call {
namespace {

std::vector<float> sine(double amplitude, double freq, int frame_index) {
    std::vector<float> out(kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i) {
        const double t = double(frame_index * kFrameSamples + i) / kOpusRate;
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * t));
    }
    return out;
}

double mean_abs(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += std::fabs(x);
    return v.empty() ? 0 : s / double(v.size());
}

TEST(VoiceCodec, RoundTripKeepsTheLevel) {
    auto enc = VoiceEncoder::create();
    auto dec = VoiceDecoder::create();
    ASSERT_TRUE(enc.ok() && dec.ok());
    double level = 0;
    for (int f = 0; f < 50; ++f) {
        auto pkt = enc->encode(sine(0.5, 440, f));
        ASSERT_TRUE(pkt.ok()) << pkt.error().full();
        ASSERT_FALSE(pkt->empty());
        ASSERT_LE(pkt->size(), kMaxOpusPacket);
        auto pcm = dec->decode(*pkt);
        ASSERT_TRUE(pcm.ok()) << pcm.error().full();
        ASSERT_EQ(pcm->size(), static_cast<std::size_t>(kFrameSamples));
        if (f >= 25) level += mean_abs(*pcm) / 25;
    }
    // A sine of amplitude 0.5 has a mean absolute value of 2 * 0.5 / pi = 0.318.
    EXPECT_NEAR(level, 0.318, 0.04);

    // Silence decodes as silence once the tail of the tone has faded; the packets are
    // still produced, as for a muted microphone.
    double quiet_level = 1;
    for (int i = 0; i < 10; ++i) {
        auto quiet = enc->encode(std::vector<float>(kFrameSamples, 0.0f));
        ASSERT_TRUE(quiet.ok());
        ASSERT_FALSE(quiet->empty());
        auto pcm = dec->decode(*quiet);
        ASSERT_TRUE(pcm.ok());
        quiet_level = mean_abs(*pcm);
    }
    EXPECT_LT(quiet_level, 0.013);
}

TEST(VoiceCodec, RefusesWrongFramesAndBrokenPackets) {
    auto enc = VoiceEncoder::create();
    auto dec = VoiceDecoder::create();
    ASSERT_TRUE(enc.ok() && dec.ok());
    for (std::size_t n : {0u, 959u, 961u, 1920u}) {
        auto r = enc->encode(std::vector<float>(n, 0.1f));
        EXPECT_FALSE(r.ok()) << n;
        if (!r.ok()) {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
    // A code-3 packet that declares no frames or more audio than 120 ms, and a code-2
    // packet without its length byte, are invalid.
    const std::vector<std::vector<std::uint8_t>> broken = {
        {0x03, 0x00},
        {0x03, 0x3f},
        {0x02},
    };
    for (const auto& p : broken) {
        auto r = dec->decode(p);
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
    // The decoder keeps working after a refused packet.
    auto pkt = enc->encode(sine(0.5, 440, 0));
    ASSERT_TRUE(pkt.ok());
    EXPECT_TRUE(dec->decode(*pkt).ok());
}

}  // namespace
}  // namespace quorvel::call
