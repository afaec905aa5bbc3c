#include "quorvel/api/client.hpp"

#include "quorvel/base/utf8.hpp"

namespace quorvel::api {

namespace {

// A token of nothing but white space is no token. A text that is not UTF-8 is not
// blank: the server judges it.
bool is_blank_token(std::string_view token) {
    const auto trimmed = trim_white_space(token);
    return trimmed && trimmed->empty();
}

Result<ApiClient> build(std::string store_path, std::string_view base_url, std::string access_token,
                        HttpTimeouts timeouts) {
    if (is_blank_token(access_token)) return Error("access token cannot be empty");
    auto http = HttpClient::create(timeouts);
    if (!http) return std::move(http).error();
    return ApiClient{std::move(store_path), strip_trailing_slashes(base_url),
                     std::move(access_token), std::move(*http)};
}

}  // namespace

std::string strip_trailing_slashes(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url);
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
    static_cast<ApiClient&>(client) = std::move(*base);
    client.device_id = device_id;
    client.e2ee_store_key = e2ee_store_key;
    return client;
}

}  // namespace quorvel::api
