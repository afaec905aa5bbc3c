// Fuzzes the relay reply as it arrives from the network: the record reader, then every
// check of the reply. The first two input bytes pick the receiver and the after sequence;
// a reply that passes must hand back frames that encode to exactly their texts.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvel/base/base64.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/noise_relay.hpp"

using namespace quorvel;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

trust::Hash32 filled(std::uint8_t value) {
    trust::Hash32 out;
    out.fill(value);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto receiver = data[0] & 1 ? trust::LinkRole::issuer : trust::LinkRole::target;
    // Mostly small after sequences, sometimes the top of the range.
    const std::uint16_t after =
        data[1] >= 0xf0 ? static_cast<std::uint16_t>(65'535 - (data[1] & 0x0f)) : data[1];
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    auto reply = json::read<records::NoiseRelayResponse>(text);
    if (!reply) return 0;
    // The hashes of the corpus replies: 32 bytes of 0x11 and of 0x22; the time
    // 2023-11-14T22:13:20Z.
    constexpr std::int64_t kNow = 1'700'000'000'000;
    auto checked =
        trust::check_noise_relay_frames(*reply, receiver, after, filled(0x11), filled(0x22), kNow);
    if (!checked) {
        require(!checked.error().message().empty());
        return 0;
    }
    require(checked->expires_at_ms > kNow && checked->expires_at_ms <= kNow + 121'000);
    require(checked->frames.size() == reply->peer_frames.size());
    for (std::size_t i = 0; i < checked->frames.size(); ++i) {
        const auto& frame = checked->frames[i];
        require(frame.sequence == reply->peer_frames[i].frame_sequence);
        require(!frame.message.empty() && frame.message.size() <= 65'536);
        require(encode_base64url(frame.message) == reply->peer_frames[i].frame);
        require(frame.sequence != 65'535);
    }
    return 0;
}
