/*
 * Wraps libopus in two owning classes that turn one audio frame into a packet and one packet back
 * into samples. Each create makes the codec state and hands it to a unique_ptr. After that, encode
 * and decode size a buffer for the worst case, let libopus fill it and shrink it to the returned
 * count. Negative libopus results become errors with the library's own text.
 */
#include "call/opus_codec.hpp"

#include <opus/opus.h>

#include <climits>

namespace quorvel::call {

void VoiceEncoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void VoiceDecoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

Result<VoiceEncoder> VoiceEncoder::create() {
    int err = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (raw == nullptr || err != OPUS_OK) {
        // No unique_ptr owns the state yet, so this path has to free it by hand.
        if (raw != nullptr) opus_encoder_destroy(raw);
        return make_error(opus_strerror(err));
    }
    VoiceEncoder out;
    out.enc_.reset(raw);
    // From here the wrapper owns the state, so a failed bitrate call frees it on return.
    err = opus_encoder_ctl(raw, OPUS_SET_BITRATE(kVoiceBitrate));
    if (err != OPUS_OK) return make_error(opus_strerror(err));
    return out;
}

Result<std::vector<std::uint8_t>> VoiceEncoder::encode(std::span<const float> frame) {
    // libopus accepts other durations too, such as 480 samples for 10 ms, so the one-frame rule
    // has to be enforced here.
    if (frame.size() != static_cast<std::size_t>(kFrameSamples))
        return make_error(opus_strerror(OPUS_BAD_ARG));
    std::vector<std::uint8_t> packet(kMaxOpusPacket);
    const opus_int32 n = opus_encode_float(enc_.get(), frame.data(), kFrameSamples, packet.data(),
                                           static_cast<opus_int32>(packet.size()));
    if (n < 0) return make_error(opus_strerror(n));
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

Result<VoiceDecoder> VoiceDecoder::create() {
    int err = OPUS_OK;
    OpusDecoder* raw = opus_decoder_create(kOpusRate, 1, &err);
    if (raw == nullptr || err != OPUS_OK) {
        if (raw != nullptr) opus_decoder_destroy(raw);
        return make_error(opus_strerror(err));
    }
    VoiceDecoder out;
    out.dec_.reset(raw);
    return out;
}

Result<std::vector<float>> VoiceDecoder::decode(std::span<const std::uint8_t> packet) {
    // libopus takes the length as a 32-bit count; anything longer cannot be one packet.
    if (packet.size() > static_cast<std::size_t>(INT_MAX))
        return make_error(opus_strerror(OPUS_INVALID_PACKET));
    // One packet can carry up to 120 ms, which is 5760 samples at 48 kHz; a 20 ms packet is cut
    // back to 960 below.
    std::vector<float> pcm(kDecodeSamples);
    // An empty packet goes in as null, which libopus takes as a lost packet and conceals across
    // the whole requested length.
    const int n =
        opus_decode_float(dec_.get(), packet.empty() ? nullptr : packet.data(),
                          static_cast<opus_int32>(packet.size()), pcm.data(), kDecodeSamples, 0);
    if (n < 0) return make_error(opus_strerror(n));
    pcm.resize(static_cast<std::size_t>(n));
    return pcm;
}

}  // namespace quorvel::call
