#include "quorvel/api/client.hpp"

namespace quorvel::api {

namespace {

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space in UTF-8 that a trimmed token may consist of, besides ASCII.
std::size_t unicode_space_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) -> unsigned char { return k < s.size() ? s[k] : 0; };
    unsigned char c = at(i);
    if (is_white(c)) return 1;
    if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;
    if (c == 0xE2 && at(i + 1) == 0x80) {
        unsigned char d = at(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;
    return 0;
}

bool is_blank_token(std::string_view token) {
    std::size_t i = 0;
    while (i < token.size()) {
        std::size_t n = unicode_space_length(token, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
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
