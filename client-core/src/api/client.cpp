/*
 * Builds what a request to the server needs: a session made of the base address and a checked
 * bearer token, an HTTP client with its timeouts, and the two client objects that hold them. Both
 * factories go through build and differ in default timeouts and in the device fields the long
 * client adds. authorized_request then turns a session, method and path into a request.
 */
#include "quorvel/api/client.hpp"

namespace quorvel::api {

namespace {

// The token is checked before an HttpClient is created, and the first failure goes back without
// added context.
Result<ApiClient> build(std::string store_path, std::string_view base_url, std::string access_token,
                        HttpTimeouts timeouts) {
    auto session = open_server_session(base_url, std::move(access_token));
    if (!session) return std::move(session).error();
    auto http = HttpClient::create(timeouts);
    if (!http) return std::move(http).error();
    return ApiClient{std::move(store_path), std::move(*session), std::move(*http)};
}

}  // namespace

std::string strip_trailing_slashes(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url);
}

Result<ServerSession> open_server_session(std::string_view base_url, std::string access_token) {
    auto token = BearerToken::from(std::move(access_token));
    if (!token) return std::move(token).error();
    return ServerSession{strip_trailing_slashes(base_url), std::move(*token)};
}

HttpRequest authorized_request(const ServerSession& session, HttpMethod method,
                               std::string_view path, std::optional<std::string> json_body) {
    HttpRequest request(method, session.base_url + std::string(path));
    request.bearer = session.token;
    request.json_body = std::move(json_body);
    return request;
}

Result<ApiClient> new_api_client(std::string store_path, std::string_view base_url,
                                 std::string access_token, std::optional<HttpTimeouts> timeouts) {
    return build(std::move(store_path), base_url, std::move(access_token),
                 timeouts.value_or(kApiClientTimeouts));
}

Result<DeviceApiClient> new_long_api_client(std::string store_path, std::string_view base_url,
                                            std::string access_token, Uuid device_id,
                                            const std::array<std::uint8_t, 32>& e2ee_store_key,
                                            std::optional<HttpTimeouts> timeouts) {
    auto base = build(std::move(store_path), base_url, std::move(access_token),
                      timeouts.value_or(kLongApiClientTimeouts));
    if (!base) return std::move(base).error();
    DeviceApiClient client;
    // Assigns the base part alone; the device id and store key are separate fields and must be
    // filled in afterwards.
    static_cast<ApiClient&>(client) = std::move(*base);
    client.device_id = device_id;
    client.e2ee_store_key = e2ee_store_key;
    return client;
}

}  // namespace quorvel::api
