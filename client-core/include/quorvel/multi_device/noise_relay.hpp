#pragma once
// The new device's side of a link's Noise relay: posting its own handshake frames and
// fetching the issuer's, each reply checked before a frame of it is used
// (trust::check_noise_relay_frames). The relay is authorised by the link's capability
// alone (header x-link-capability); no access token is sent.
//
// The request functions are coroutines for the worker's single-threaded runtime; each
// call makes its own HTTP client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/api/http.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/link_code.hpp"
#include "quorvel/trust/noise_relay.hpp"

namespace quorvel::multi_device {

// The header that carries the capability: its 32 bytes as unpadded base64url.
inline constexpr std::string_view kLinkCapabilityHeader = "x-link-capability";

// The relay calls work from the decoded link code: its origin, account id, link id and
// capability.
using NoiseRelayLink = trust::ManualLinkCode;

// What one relay call works with: where the relay is, the capability that opens it, the
// two hashes its reply must repeat and the time of the call.
struct NoiseRelayContext {
    std::string origin;
    Uuid link_id;
    trust::Key32 capability{};
    trust::Hash32 capability_hash{};
    trust::Hash32 origin_hash{};
    std::int64_t now_ms = 0;  // milliseconds since the Unix epoch
    // Bounds of the call's HTTP client; absent means kMultiDeviceTimeouts (10 s / 45 s).
    std::optional<api::HttpTimeouts> timeouts;
};

// The context of a call for `link` at `now_ms`: computes the capability hash and the
// origin hash; a non-canonical origin fails with the origin error ("origin is not
// canonical ZELT v1 ASCII").
Result<NoiseRelayContext> noise_relay_context(
    const NoiseRelayLink& link, std::int64_t now_ms,
    std::optional<api::HttpTimeouts> timeouts = std::nullopt);

// Posts one frame as `role`. Errors: "invalid outbound Noise relay frame" (message of 0 or
// more than 65536 bytes, or sequence outside 1 to 12, before any request), "send Noise
// relay frame" (transport), "Noise relay frame rejected" (status 400 to 599), "decode Noise
// relay response", then the checks of the reply with the sender's own role as receiver and
// after sequence 0.
boost::asio::awaitable<Result<trust::NoiseRelayFrames>> send_noise_relay_frame(
    NoiseRelayContext context, trust::LinkRole role, std::uint16_t sequence, Bytes message);

// Posts a message of the new device as frame `sequence` with the role "target".
boost::asio::awaitable<Result<trust::NoiseRelayFrames>> send_target_noise_message(
    NoiseRelayLink link, Bytes message, std::uint16_t sequence, std::int64_t now_ms,
    std::optional<api::HttpTimeouts> timeouts = std::nullopt);

// Fetches the issuer's frames after `after_sequence`. Errors: the origin error, "poll
// target Noise relay" (transport), "target Noise relay rejected" (status 400 to 599),
// "decode target Noise relay", then the checks of the reply.
boost::asio::awaitable<Result<trust::NoiseRelayFrames>> poll_target_noise_relay(
    NoiseRelayLink link, std::uint16_t after_sequence, std::int64_t now_ms,
    std::optional<api::HttpTimeouts> timeouts = std::nullopt);

}  // namespace quorvel::multi_device
