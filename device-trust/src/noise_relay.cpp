/*
 * Checks a relay reply before its Noise frames are used: first that it belongs to this link, then
 * that its expiry is plausible, then that the peer's frames continue the numbering without a gap.
 * Frames are decoded in order and returned with the expiry. One bad frame refuses the whole reply,
 * so the caller never gets a partial list.
 */
#include "quorvel/trust/noise_relay.hpp"

#include <limits>
#include <string>
#include <utility>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/datetime.hpp"

namespace quorvel::trust {

namespace {

constexpr std::string_view kBindingMismatch = "Noise relay binding mismatch";
constexpr std::string_view kInvalidExpiry = "invalid Noise relay expiry";
constexpr std::string_view kExpiryWindow = "Noise relay expiry is outside the accepted window";
constexpr std::string_view kOutOfOrder =
    "Noise relay returned a duplicate or out-of-order peer frame";
constexpr std::string_view kFrameEncoding = "invalid Noise relay frame encoding";
constexpr std::string_view kFrameLength = "invalid Noise relay frame length";
constexpr std::string_view kExhausted = "Noise relay sequence exhausted";

Error fail(std::string_view text) { return Error(std::string(text)); }

// A hash field of the reply against the value this link expects.
Status check_bound_hash(std::string_view text, const Hash32& expected) {
    // A decoding failure keeps its own error; only a well-formed but different hash is reported as
    // a binding mismatch.
    auto decoded = decode_base64url_canonical(text, expected.size());
    if (!decoded) return std::move(decoded).error();
    if (!std::equal(decoded->begin(), decoded->end(), expected.begin())) {
        return fail(kBindingMismatch);
    }
    return {};
}

}  // namespace

std::string_view link_role_text(LinkRole role) {
    return role == LinkRole::issuer ? "issuer" : "target";
}

Result<NoiseRelayFrames> check_noise_relay_frames(const records::NoiseRelayResponse& response,
                                                  LinkRole receiver, std::uint16_t after_sequence,
                                                  const Hash32& capability_hash,
                                                  const Hash32& origin_hash, std::int64_t now_ms) {
    if (response.protocol_version != 1) return fail(kBindingMismatch);
    if (auto bound = check_bound_hash(response.capability_hash, capability_hash); !bound) {
        return std::move(bound).error();
    }
    if (auto bound = check_bound_hash(response.origin_hash, origin_hash); !bound) {
        return std::move(bound).error();
    }

    auto expiry = parse_rfc3339(response.expires_at);
    if (!expiry) return std::move(expiry).error().context(std::string(kInvalidExpiry));
    NoiseRelayFrames out;
    out.expires_at_ms = expiry->unix_ms();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Clamped at the maximum, because signed overflow is undefined in C++.
    const std::int64_t latest =
        now_ms > kMax - kNoiseRelayExpiryWindowMs ? kMax : now_ms + kNoiseRelayExpiryWindowMs;
    // An expiry equal to now counts as expired, and the far end of the window is still accepted.
    if (out.expires_at_ms <= now_ms || out.expires_at_ms > latest) return fail(kExpiryWindow);

    // Only frames from the other side are accepted, so a receiver that gets its own frames back
    // refuses them.
    const std::string_view peer_role =
        link_role_text(receiver == LinkRole::target ? LinkRole::issuer : LinkRole::target);
    // After 65535 nothing can follow; a frame numbered 65535 is then read and refused as
    // the end of the numbering.
    auto expected =
        static_cast<std::uint16_t>(after_sequence == 65'535 ? 65'535 : after_sequence + 1);
    for (const auto& frame : response.peer_frames) {
        // With after_sequence 4 the frames must be numbered 5, 6, 7 and so on. A repeat, a gap or
        // a swapped pair fails at the first frame that differs.
        if (frame.sender_role != peer_role || frame.frame_sequence != expected) {
            return fail(kOutOfOrder);
        }
        auto message = decode_base64url(frame.frame);
        if (!message) return std::move(message).error().context(std::string(kFrameEncoding));
        // Measured on the decoded bytes, not on the longer base64 text.
        if (message->empty() || message->size() > kNoiseRelayMaxFrameBytes) {
            return fail(kFrameLength);
        }
        out.frames.push_back({frame.frame_sequence, std::move(*message)});
        // Has to come before the increment, which would wrap the 16-bit counter to 0 and let
        // numbering start over. Frames already collected from this reply are dropped with it.
        if (frame.frame_sequence == 65'535) return fail(kExhausted);
        ++expected;
    }
    return out;
}

}  // namespace quorvel::trust
