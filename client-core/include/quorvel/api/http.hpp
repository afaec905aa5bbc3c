#pragma once
// HTTPS exchanges with the server. One request per connection, TLS verified against the
// system's root certificates (SSL_CERT_FILE / SSL_CERT_DIR honoured). Every exchange has a
// finite deadline; connection set-up may have a shorter one of its own. Interim replies
// (100 Continue, 103 Early Hints, ...) are read and skipped: the reply is the final one.
//
// The functions are coroutines for a single-threaded io_context; Asio and Beast stay in
// the .cpp files.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::api {

struct HttpTimeouts {
    // Bounds DNS, TCP connect and the TLS handshake; absent means only `request` bounds them.
    std::optional<std::chrono::milliseconds> connect;
    // Bounds the whole exchange from connecting until the response body has been read.
    std::chrono::milliseconds request{45'000};
};

enum class HttpMethod { get, post, put, del };

// An access token that can be sent to the server. Making one is the one check a token
// gets: it must not be blank ("access token cannot be empty") and it must be usable as a
// header value ("access token is not a valid header value"), so a token with CR, LF or NUL
// never reaches a request or a websocket handshake. A default-constructed one is empty and
// only a placeholder until assigned.
class BearerToken {
  public:
    BearerToken() = default;
    static Result<BearerToken> from(std::string token);

    // The token exactly as given (not trimmed).
    const std::string& text() const { return text_; }

  private:
    explicit BearerToken(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Largest response body read. Blobs reach 24 MiB; their JSON/base64 forms are bigger.
inline constexpr std::size_t kDefaultResponseBodyLimit = 64u * 1024u * 1024u;

struct HttpRequest {
    HttpRequest() = default;
    HttpRequest(HttpMethod m, std::string u) : method(m), url(std::move(u)) {}

    HttpMethod method = HttpMethod::get;
    std::string url;                       // "https://host[:port]/path[?query]"
    std::optional<BearerToken> bearer;     // sent as "Authorization: Bearer <token>"
    std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
    // Further headers, name and value. A value that is not a valid header value (CR, LF,
    // NUL or another control byte) makes the exchange fail before anything is sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t body_limit = kDefaultResponseBodyLimit;
};

enum class TransportFailure {
    none,
    timeout,  // the connect or the request deadline passed
    connect,  // resolving, connecting or the TLS handshake failed
    other,    // the request could not be built, sent or its response read
};

struct HttpReply {
    TransportFailure failure = TransportFailure::none;
    std::string failure_text;  // the HTTP layer's text when failure != none
    // The status of the response head; also set when the head arrived but its body then
    // could not be read (failure != none), which callers that read the body as a record
    // report as a failure to decode it.
    unsigned status = 0;
    std::string body;
    // The Location header of the final reply, when it had one. Redirects are never followed
    // here; a caller that may follow one reads it.
    std::optional<std::string> location;
    // The body was longer than the request's body_limit (announced or as it arrived); the
    // exchange then failed.
    bool body_over_limit = false;

    bool received() const { return failure == TransportFailure::none; }
    // The response head arrived (the body may still have been lost).
    bool head_received() const { return status != 0; }
    // The head arrived, the body did not.
    bool body_lost() const { return failure != TransportFailure::none && status != 0; }
    bool success() const { return received() && status >= 200 && status <= 299; }
    // The transport failure as an error value (only meaningful when !received()).
    Error transport_error() const { return Error(failure_text); }
    // The HTTP layer's text for a status outside 200-299.
    Error status_error() const;
};

// A header value is usable when it holds no byte below 0x20 other than the tab, and no
// 0x7F.
bool is_valid_header_value(std::string_view value);

// Standard HTTP reason phrase text for the layer's status error, e.g. "404 Not Found".
std::string status_line_text(unsigned status);

struct HttpClientState;

// The HTTP layer of one operation: TLS context with the system roots and the time-outs.
// Cheap to copy (shared state); not shared between threads.
class HttpClient {
  public:
    HttpClient() = default;  // unusable until assigned from create()
    static Result<HttpClient> create(HttpTimeouts timeouts);

    const HttpTimeouts& timeouts() const;
    boost::asio::awaitable<HttpReply> send(HttpRequest request) const;

  private:
    explicit HttpClient(std::shared_ptr<HttpClientState> state) : state_(std::move(state)) {}
    std::shared_ptr<HttpClientState> state_;
};

// Parsed "https://host[:port]/target" or "wss://..."; fails on anything else.
struct ParsedUrl {
    std::string scheme;  // "https" or "wss"
    std::string host;    // without brackets
    std::string port;    // decimal, default 443
    std::string target;  // path and query, at least "/"
};
Result<ParsedUrl> parse_url(std::string_view url);

}  // namespace quorvel::api
