#pragma once
// The authenticated server clients an operation builds for itself and drops when it ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

namespace quorvel::api {

// Standard client: 10 s to connect, 45 s per request.
inline constexpr HttpTimeouts kApiClientTimeouts{std::chrono::seconds(10),
                                                 std::chrono::seconds(45)};
// Long client for identity, snapshot and blob work: 15 s and 180 s.
inline constexpr HttpTimeouts kLongApiClientTimeouts{std::chrono::seconds(15),
                                                     std::chrono::seconds(180)};

// Whom an operation speaks to and as whom: the server base address without trailing "/"
// and the access token, checked once when the session is opened. Every authenticated
// request, websocket handshake included, starts from one.
struct ServerSession {
    std::string base_url;
    BearerToken token;
};

// Strips every trailing "/" of the base address and checks the token (see BearerToken).
Result<ServerSession> open_server_session(std::string_view base_url, std::string access_token);

// The one builder of authenticated requests: base address + path (path begins with "/"),
// the bearer token, and the JSON body when there is one.
HttpRequest authorized_request(const ServerSession& session, HttpMethod method,
                               std::string_view path,
                               std::optional<std::string> json_body = std::nullopt);

struct ApiClient {
    std::string store_path;  // "client.sqlite3"; empty when the worker has none
    ServerSession session;
    HttpClient http;
};

struct DeviceApiClient : ApiClient {
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
};

// Both builders open the session (refusing a token as BearerToken does) and do no network
// traffic. `timeouts` replaces the standard ones (tests use short ones).
Result<ApiClient> new_api_client(std::string store_path, std::string_view base_url,
                                 std::string access_token,
                                 std::optional<HttpTimeouts> timeouts = std::nullopt);
Result<DeviceApiClient> new_long_api_client(std::string store_path, std::string_view base_url,
                                            std::string access_token, Uuid device_id,
                                            const std::array<std::uint8_t, 32>& e2ee_store_key,
                                            std::optional<HttpTimeouts> timeouts = std::nullopt);

// The base address with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view base_url);

}  // namespace quorvel::api
