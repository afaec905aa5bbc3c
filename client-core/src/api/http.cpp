/*
 * Checks and takes apart the text that goes into an HTTP exchange, and turns statuses into
 * readable errors. A token passes the same header check as plain header values before it can exist
 * as a BearerToken, so holders of one need not check it again. parse_url splits a URL into scheme,
 * host, port and target, filling in defaults, so that connecting code can use the parts as they
 * are. Failures come back as Error values.
 */
#include "quorvel/api/http.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "quorvel/base/utf8.hpp"

namespace quorvel::api {

namespace http = boost::beast::http;

// Control bytes other than tab are refused, CR and LF among them, so a value cannot end its header
// line early. The bytes are read as unsigned, which lets 0x80 and above pass. An empty value is
// valid.
bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The trimmed copy serves only the blank test; the token is kept with any outer spaces it came
// with.
Result<BearerToken> BearerToken::from(std::string token) {
    // Blank means nothing but white space; a text that is not UTF-8 is not blank, the
    // server judges it.
    const auto trimmed = trim_white_space(token);
    if (trimmed && trimmed->empty()) return Error("access token cannot be empty");
    if (!is_valid_header_value(token)) return Error("access token is not a valid header value");
    return BearerToken(std::move(token));
}

// For example 404 gives "404 Not Found", while a code unknown to Beast, such as 299, gives just
// the number.
std::string status_line_text(unsigned status) {
    std::string text = std::to_string(status);
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    if (!reason.empty() && reason != "<unknown-status>") {
        text += ' ';
        text.append(reason.data(), reason.size());
    }
    return text;
}

Error HttpReply::status_error() const {
    const char* kind = status >= 500   ? "server error"
                       : status >= 400 ? "client error"
                       : status >= 300 ? "redirection"
                                       : "unexpected";
    return Error(std::string("HTTP status ") + kind + " (" + status_line_text(status) + ")");
}

Result<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl out;
    std::string_view rest;
    if (url.starts_with("https://")) {
        out.scheme = "https";
        rest = url.substr(8);
    } else if (url.starts_with("wss://")) {
        out.scheme = "wss";
        rest = url.substr(6);
    } else {
        return Error("URL scheme is not https or wss");
    }
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (authority.empty()) return Error("URL has no host");
    if (authority.find('@') != std::string_view::npos) return Error("URL carries user information");
    for (unsigned char c : authority) {
        if (c <= 0x20 || c >= 0x7f) return Error("URL host contains an invalid character");
    }
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives host
    // "::1" and port "8443".
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("URL has an unterminated IPv6 host");
        out.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("URL has an invalid port");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
        out.host = std::string(authority);
    }
    if (out.host.empty()) return Error("URL has no host");
    if (port.empty()) {
        out.port = "443";
    } else {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be digits, so "80x" fails, as do 0 and 65536.
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
            return Error("URL has an invalid port");
        }
        // Written back from the number, "0443" becomes "443", so ports can be compared as text.
        out.port = std::to_string(value);
    }
    if (tail.empty()) {
        out.target = "/";
    } else if (tail.front() == '?') {
        out.target = "/" + std::string(tail);
    } else {
        out.target = std::string(tail);
    }
    for (unsigned char c : out.target) {
        if (c <= 0x20 || c >= 0x7f) return Error("URL path contains an invalid character");
    }
    return out;
}

}  // namespace quorvel::api
