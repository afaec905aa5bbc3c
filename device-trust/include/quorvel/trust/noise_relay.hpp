#pragma once
// What the two devices of a link exchange through the server's Noise relay, and the checks
// every relay reply must pass before any of its frames is used: the reply must be bound to
// this link (capability hash) and this server (origin hash), expire soon, and carry the
// other side's frames in unbroken order.

#include <cstdint>
#include <string_view>
#include <vector>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/link_transcript.hpp"

namespace quorvel::trust {

// The two sides of a device link: the trusted device that issued the code and the new
// device that joins with it.
enum class LinkRole : std::uint8_t { issuer, target };

// "issuer" or "target", as the relay writes `sender_role`.
std::string_view link_role_text(LinkRole role);

// A relay reply lies at most this far in the future.
inline constexpr std::int64_t kNoiseRelayExpiryWindowMs = 121'000;
// Largest Noise message the relay carries, in bytes.
inline constexpr std::size_t kNoiseRelayMaxFrameBytes = 65'536;

// One peer frame taken from a relay reply: its sequence number and the Noise message.
struct AcceptedNoiseFrame {
    std::uint16_t sequence = 0;
    Bytes message;

    friend bool operator==(const AcceptedNoiseFrame&, const AcceptedNoiseFrame&) = default;
};

// The frames of one checked reply, in relay order, and the relay's expiry.
struct NoiseRelayFrames {
    std::vector<AcceptedNoiseFrame> frames;
    std::int64_t expires_at_ms = 0;  // milliseconds since the Unix epoch
};

// Checks a decoded relay reply for `receiver`, which asked for the frames after
// `after_sequence`, in this order; the first failure is returned:
//   "Noise relay binding mismatch" (protocol version not 1, or a hash that differs from the
//   expected one; a hash text that is not canonical fails with the texts of
//   decode_base64url_canonical), "invalid Noise relay expiry",
//   "Noise relay expiry is outside the accepted window" (not after `now_ms`, or more than
//   121000 ms after it), "Noise relay returned a duplicate or out-of-order peer frame",
//   "invalid Noise relay frame encoding", "invalid Noise relay frame length",
//   "Noise relay sequence exhausted" (a frame numbered 65535).
// An empty frame list is valid.
Result<NoiseRelayFrames> check_noise_relay_frames(const records::NoiseRelayResponse& response,
                                                  LinkRole receiver, std::uint16_t after_sequence,
                                                  const Hash32& capability_hash,
                                                  const Hash32& origin_hash, std::int64_t now_ms);

}  // namespace quorvel::trust
