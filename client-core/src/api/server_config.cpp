#include "quorvel/api/server_config.hpp"

#include <charconv>
#include <cstdlib>

#ifndef QUORVEL_DEFAULT_SERVER_URL
#error "QUORVEL_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace quorvel::api {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_canonical_https_origin(std::string_view origin) {
    if (origin.size() > 255) return false;
    for (unsigned char c : origin) {
        if (c >= 0x80) return false;
    }
    if (origin.size() < 8 || !origin.starts_with("https://") || origin.back() == '/') return false;
    for (char c : origin) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    std::string_view authority = origin.substr(8);
    if (authority.empty()) return false;
    if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
    for (char c : authority) {
        if (is_blank(c)) return false;
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view before = authority.substr(0, colon);
        if (before.find(':') == std::string_view::npos) {
            host = before;
            port = authority.substr(colon + 1);
            has_port = true;
            if (host.empty()) return false;
        }
    }
    if (host.front() == '.' || host.back() == '.') return false;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (!valid_label(label)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (has_port) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value == 443 ||
            value > 65535) {
            return false;
        }
        if (std::to_string(value) != port) return false;
    }
    return true;
}

std::string_view default_server_base_url() { return QUORVEL_DEFAULT_SERVER_URL; }

Result<std::string> configured_server_base_url() {
    const char* env = std::getenv("QUORVEL_SERVER_URL");
    std::string value = env ? std::string(env) : std::string(default_server_base_url());
    if (!is_canonical_https_origin(value)) {
        std::string source = env ? "QUORVEL_SERVER_URL" : "the built-in server address";
        return Error(source + " \"" + value +
                     "\" is not a canonical https origin (https://host[:port], lower case, "
                     "no trailing slash)");
    }
    return value;
}

}  // namespace quorvel::api
