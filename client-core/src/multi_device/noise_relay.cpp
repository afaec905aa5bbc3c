/*
 * Exchanges Noise frames for one device link through an HTTP relay. A link is first turned into a
 * context that holds the URL parts, the capability and the hashes used to check replies. Sending
 * posts one frame and polling asks for later ones; both go through the same exchange helper, and a
 * decoded reply must pass check_noise_relay_frames before its frames reach the caller. The context
 * keeps the time it was built with, so reusing one later still checks replies against that earlier
 * time.
 */
#include "quorvel/multi_device/noise_relay.hpp"

#include <string_view>
#include <utility>

#include "quorvel/base/base64.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/records/trust.hpp"

namespace quorvel::multi_device {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidOutbound = "invalid outbound Noise relay frame";
// Sequences start at 1, so 12 is still sent while 0 and 13 are refused before any request is made.
constexpr std::uint16_t kMaxOutboundSequence = 12;

// The texts one relay request reports for its three kinds of failure.
struct RelayTexts {
    // These are views, copied into strings only when an error is built, so they must point at text
    // that outlives the exchange; the two sets below use literals.
    std::string_view transport;
    std::string_view rejected;
    std::string_view decode;
};

constexpr RelayTexts kSendTexts{"send Noise relay frame", "Noise relay frame rejected",
                                "decode Noise relay response"};
constexpr RelayTexts kPollTexts{"poll target Noise relay", "target Noise relay rejected",
                                "decode target Noise relay"};

std::string relay_url(const NoiseRelayContext& context) {
    return context.origin + "/v2/device-links/" + context.link_id.to_string() + "/noise";
}

// One relay exchange with a fresh client: the request with the capability header, the
// reply read as a NoiseRelayResponse.
asio::awaitable<Result<records::NoiseRelayResponse>> relay_exchange(
    const NoiseRelayContext& context, api::HttpRequest request, RelayTexts texts) {
    // The context is held by reference and the coroutine starts only when awaited, so callers keep
    // the context in their own frame and await directly. Failing to create the client is reported
    // with the transport text.
    auto http = api::HttpClient::create(context.timeouts.value_or(kMultiDeviceTimeouts));
    if (!http) co_return std::move(http).error().context(std::string(texts.transport));
    // The capability itself goes into the header, while its hash stays in the context for checking
    // the reply.
    request.headers.emplace_back(std::string(kLinkCapabilityHeader),
                                 encode_base64url(context.capability));
    api::HttpReply reply = co_await http->send(std::move(request));
    if (!reply.head_received()) {
        co_return reply.transport_error().context(std::string(texts.transport));
    }
    // Statuses below 400 fall through to decoding, so there it is the body that decides whether
    // the exchange worked.
    if (reply.status >= 400 && reply.status <= 599) {
        co_return reply.status_error().context(std::string(texts.rejected));
    }
    // A body lost after the head is a reply that cannot be decoded.
    if (reply.body_lost()) co_return reply.transport_error().context(std::string(texts.decode));
    auto decoded = json::read<records::NoiseRelayResponse>(reply.body);
    if (!decoded) co_return std::move(decoded).error().context(std::string(texts.decode));
    co_return std::move(*decoded);
}

}  // namespace

Result<NoiseRelayContext> noise_relay_context(const NoiseRelayLink& link, std::int64_t now_ms,
                                              std::optional<api::HttpTimeouts> timeouts) {
    // An origin that cannot be hashed ends the call here, before there is a context to send with.
    auto origin_hash = trust::hash_origin(link.origin);
    if (!origin_hash) return std::move(origin_hash).error();
    NoiseRelayContext context;
    context.origin = link.origin;
    context.link_id = link.link_id;
    context.capability = link.capability;
    // The hash takes in the account and link ids along with the capability. The account id is used
    // only for this and is not copied into the context.
    context.capability_hash =
        trust::link_capability_hash(link.account_id, link.link_id, link.capability);
    context.origin_hash = *origin_hash;
    context.now_ms = now_ms;
    context.timeouts = timeouts;
    return context;
}

asio::awaitable<Result<trust::NoiseRelayFrames>> send_noise_relay_frame(NoiseRelayContext context,
                                                                        trust::LinkRole role,
                                                                        std::uint16_t sequence,
                                                                        Bytes message) {
    // The size limit applies to the raw message, before base64 makes it about a third longer: 300
    // bytes become 400 characters.
    if (message.empty() || message.size() > trust::kNoiseRelayMaxFrameBytes || sequence < 1 ||
        sequence > kMaxOutboundSequence) {
        co_return Error(std::string(kInvalidOutbound));
    }
    records::NoiseRelayFrame frame{std::string(trust::link_role_text(role)), sequence,
                                   encode_base64url(message)};
    api::HttpRequest request(api::HttpMethod::post, relay_url(context));
    request.json_body = json::write(frame);
    auto response = co_await relay_exchange(context, std::move(request), kSendTexts);
    if (!response) co_return std::move(response).error();
    // Polling passes its after_sequence in this position; a send has no such starting point and
    // passes 0, not the sequence it just posted.
    co_return trust::check_noise_relay_frames(*response, role, 0, context.capability_hash,
                                              context.origin_hash, context.now_ms);
}

asio::awaitable<Result<trust::NoiseRelayFrames>> send_target_noise_message(
    NoiseRelayLink link, Bytes message, std::uint16_t sequence, std::int64_t now_ms,
    std::optional<api::HttpTimeouts> timeouts) {
    // The context is built anew for each call, so the reply is checked against this call's now_ms.
    auto context = noise_relay_context(link, now_ms, timeouts);
    if (!context) co_return std::move(context).error();
    co_return co_await send_noise_relay_frame(std::move(*context), trust::LinkRole::target,
                                              sequence, std::move(message));
}

asio::awaitable<Result<trust::NoiseRelayFrames>> poll_target_noise_relay(
    NoiseRelayLink link, std::uint16_t after_sequence, std::int64_t now_ms,
    std::optional<api::HttpTimeouts> timeouts) {
    auto context = noise_relay_context(link, now_ms, timeouts);
    if (!context) co_return std::move(context).error();
    // The query names the same role and starting sequence as the check below. Change them
    // together, or the reply is judged against a different request.
    api::HttpRequest request(api::HttpMethod::get, relay_url(*context) +
                                                       "?receiver_role=target&after_sequence=" +
                                                       std::to_string(after_sequence));
    auto response = co_await relay_exchange(*context, std::move(request), kPollTexts);
    if (!response) co_return std::move(response).error();
    co_return trust::check_noise_relay_frames(*response, trust::LinkRole::target, after_sequence,
                                              context->capability_hash, context->origin_hash,
                                              context->now_ms);
}

}  // namespace quorvel::multi_device
