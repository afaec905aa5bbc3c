#pragma once
// The STUN/TURN servers of one call, fetched once when the call session starts.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/records/call.hpp"

namespace quorvel::call {

inline constexpr std::string_view kIceConfigPath = "/v1/calls/ice-config";
inline constexpr std::string_view kNoIceServersText = "Сервер не вернул STUN/TURN";

// GET base address + "/v1/calls/ice-config" with the bearer token. A failure to send, a
// status of 400 to 599 or a body that is not an IceConfigResponse fails with "ICE config: "
// and the HTTP layer's text; an empty server list with kNoIceServersText. Connecting and
// the whole request are bounded by `timeouts` (10 s / 45 s unless a test says otherwise).
boost::asio::awaitable<Result<records::IceConfigResponse>> fetch_ice_config(
    std::string base_url, std::string access_token,
    api::HttpTimeouts timeouts = api::kApiClientTimeouts);

}  // namespace quorvel::call
