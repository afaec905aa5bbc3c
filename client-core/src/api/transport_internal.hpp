#pragma once
// Connection set-up shared by the HTTPS exchange and the websocket client (both keep Beast
// in their own .cpp files).

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>

#include "quorvel/api/http.hpp"

namespace quorvel::api::detail {

struct Deadlines {
    std::chrono::steady_clock::time_point connect;
    std::chrono::steady_clock::time_point request;
};
Deadlines make_deadlines(const HttpTimeouts& timeouts);

struct ConnectOutcome {
    TransportFailure failure = TransportFailure::none;
    std::string text;
};

// Resolves the host (IP literals directly) and opens TCP, all before `deadline`.
boost::asio::awaitable<ConnectOutcome> resolve_and_connect(
    boost::beast::tcp_stream& stream, const ParsedUrl& url,
    std::chrono::steady_clock::time_point deadline);

// Client TLS settings: TLS 1.2 or later, peer verified. The roots to verify against are
// given to the context by use_system_roots before its first handshake.
Result<void> configure_tls_context(boost::asio::ssl::context& tls);

// The system's CA certificates (SSL_CERT_FILE / SSL_CERT_DIR honoured) as one store shared
// by the whole process: reading the bundle costs tens of milliseconds of CPU, so it is read
// once, and again only when those variables or the file change. Returns a new reference.
X509_STORE* system_roots();

// Makes `tls` verify peers against system_roots(). Called when a handshake is about to
// begin, so a client that never reaches a server reads no certificates.
Result<void> use_system_roots(boost::asio::ssl::context& tls);

// Sets SNI for host names.
Result<void> prepare_tls(SSL* ssl, const ParsedUrl& url);

}  // namespace quorvel::api::detail
