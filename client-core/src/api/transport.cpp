// The HTTPS exchange. With websocket.cpp these are the only compiled units that instantiate
// Boost.Beast: everything else reaches the network through the plain interfaces of
// http.hpp and websocket.hpp, so Beast's templates are compiled once.

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "quorvel/api/http.hpp"
#include "transport_internal.hpp"

namespace quorvel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpClientState {
    HttpTimeouts timeouts;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // Whether `tls` has been given the system roots (before the client's first handshake).
    std::mutex roots_mutex;
    bool has_roots = false;
};

namespace {

// Workers are never joined: one may still be inside OpenSSL (loading the CA store, in a
// handshake) while the process exits. OpenSSL's own exit-time clean-up would free its tables
// under that thread, so it is not registered; the process's end releases everything anyway.
// This must be OpenSSL's first initialisation, hence a static initialiser, and once more
// before the first client in case another initialiser ran first.
bool init_openssl_without_exit_cleanup() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}
[[maybe_unused]] const bool openssl_initialised = init_openssl_without_exit_cleanup();

}  // namespace

Result<HttpClient> HttpClient::create(HttpTimeouts timeouts) {
    static const bool initialised = init_openssl_without_exit_cleanup();
    if (!initialised) return Error("TLS client initialisation failed: OpenSSL");
    auto state = std::make_shared<HttpClientState>();
    state->timeouts = timeouts;
    if (auto configured = detail::configure_tls_context(state->tls); !configured) {
        return std::move(configured).error();
    }
    return HttpClient(std::move(state));
}

const HttpTimeouts& HttpClient::timeouts() const {
    static const HttpTimeouts none{};
    return state_ ? state_->timeouts : none;
}

namespace detail {

Deadlines make_deadlines(const HttpTimeouts& t) {
    auto now = std::chrono::steady_clock::now();
    Deadlines d;
    d.request = now + t.request;
    d.connect = d.request;
    if (t.connect && now + *t.connect < d.request) d.connect = now + *t.connect;
    return d;
}

namespace {

struct ResolveState {
    explicit ResolveState(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
};

}  // namespace

// The system resolver cannot be interrupted; the wait for it is bounded by the deadline and a
// late answer is dropped.
asio::awaitable<ConnectOutcome> resolve_and_connect(
    beast::tcp_stream& stream, const ParsedUrl& url,
    std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    ConnectOutcome out;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(url.host, ec);
    auto port = static_cast<unsigned short>(std::stoul(url.port));
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        auto state = std::make_shared<ResolveState>(ex);
        state->timer.expires_at(deadline);
        state->resolver.async_resolve(
            url.host, url.port,
            [state](const boost::system::error_code& e, tcp::resolver::results_type r) {
                state->done = true;
                state->ec = e;
                state->results = std::move(r);
                state->timer.cancel();
            });
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!state->done) {
            state->resolver.cancel();
            out.failure = TransportFailure::timeout;
            out.text = "resolving " + url.host + " timed out";
            co_return out;
        }
        if (state->ec) {
            out.failure = TransportFailure::connect;
            out.text = "resolving " + url.host + " failed: " + state->ec.message();
            co_return out;
        }
        for (const auto& entry : state->results) endpoints.push_back(entry.endpoint());
    }
    stream.expires_at(deadline);
    auto [cec, endpoint] =
        co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (cec) {
        out.failure =
            cec == beast::error::timeout ? TransportFailure::timeout : TransportFailure::connect;
        out.text = "connecting to " + url.host + ":" + url.port +
                   (cec == beast::error::timeout ? " timed out" : " failed: " + cec.message());
    }
    co_return out;
}

Result<void> configure_tls_context(asio::ssl::context& tls) {
    boost::system::error_code ec;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Error("TLS client initialisation failed: " + ec.message());
    return {};
}

namespace {

// Where the system roots were read from: the two variables OpenSSL reads and the identity
// and version of the file it loads. Any difference means the store is read again.
struct RootsSource {
    std::optional<std::string> file_variable;
    std::optional<std::string> dir_variable;
    bool file_found = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const RootsSource&) const = default;
};

RootsSource current_roots_source() {
    RootsSource source;
    const char* file_variable = std::getenv(X509_get_default_cert_file_env());
    if (file_variable != nullptr) source.file_variable = file_variable;
    if (const char* dir_variable = std::getenv(X509_get_default_cert_dir_env())) {
        source.dir_variable = dir_variable;
    }
    const char* file = file_variable != nullptr ? file_variable : X509_get_default_cert_file();
    struct stat info {};
    if (::stat(file, &info) == 0) {
        source.file_found = true;
        source.device = static_cast<std::uint64_t>(info.st_dev);
        source.inode = static_cast<std::uint64_t>(info.st_ino);
        source.size = static_cast<std::int64_t>(info.st_size);
        source.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                             static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    }
    return source;
}

struct SharedRoots {
    std::mutex mutex;
    RootsSource source;
    X509_STORE* store = nullptr;  // one reference, held for the life of the process
};

// Never destroyed, like OpenSSL's own tables (see above): a worker may still verify a peer
// with it while the process exits.
SharedRoots& shared_roots() {
    static auto* roots = new SharedRoots;
    return *roots;
}

}  // namespace

X509_STORE* system_roots() {
    SharedRoots& shared = shared_roots();
    const RootsSource source = current_roots_source();
    // Held while reading, so that clients starting together read the bundle once.
    const std::lock_guard lock(shared.mutex);
    if (shared.store == nullptr || !(shared.source == source)) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return nullptr;
        if (X509_STORE_set_default_paths(store) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
        if (shared.store != nullptr) X509_STORE_free(shared.store);
        shared.store = store;
        shared.source = source;
    }
    if (X509_STORE_up_ref(shared.store) != 1) return nullptr;
    return shared.store;
}

Result<void> use_system_roots(asio::ssl::context& tls) {
    X509_STORE* store = system_roots();
    if (store == nullptr) {
        return Error("TLS client initialisation failed: the system CA certificates");
    }
    // The context takes over this reference and releases the store it had.
    SSL_CTX_set_cert_store(tls.native_handle(), store);
    return {};
}

Result<void> prepare_tls(SSL* ssl, const ParsedUrl& url) {
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    if (ec) {
        // SNI only for names; IP addresses are not sent.
        if (!SSL_set_tlsext_host_name(ssl, url.host.c_str())) {
            return Error("TLS server name could not be set");
        }
    }
    return {};
}

}  // namespace detail

asio::awaitable<HttpReply> HttpClient::send(HttpRequest request) const {
    auto ex = co_await asio::this_coro::executor;
    HttpReply reply;
    auto fail = [&reply](TransportFailure kind, std::string text) {
        reply.failure = kind;
        reply.failure_text = std::move(text);
    };
    // Keeps the TLS context alive for the whole exchange, whatever happens to this object.
    std::shared_ptr<HttpClientState> state = state_;
    if (!state) {
        fail(TransportFailure::other, "HTTP client is not initialised");
        co_return reply;
    }

    auto url = parse_url(request.url);
    if (!url) {
        fail(TransportFailure::other, "invalid request URL: " + url.error().message());
        co_return reply;
    }
    // The token was checked when it became a BearerToken.
    const std::string authorization = request.bearer ? "Bearer " + request.bearer->text() : "";
    if (url->scheme != "https") {
        fail(TransportFailure::other, "request URL must use https");
        co_return reply;
    }
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !is_valid_header_value(name) || !is_valid_header_value(value)) {
            fail(TransportFailure::other, "header " + name + " is not a valid header value");
            co_return reply;
        }
    }

    auto deadlines = detail::make_deadlines(state->timeouts);
    beast::ssl_stream<beast::tcp_stream> stream(ex, state->tls);
    if (auto prepared = detail::prepare_tls(stream.native_handle(), *url); !prepared) {
        fail(TransportFailure::other, prepared.error().message());
        co_return reply;
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(url->host));

    auto connected = co_await detail::resolve_and_connect(beast::get_lowest_layer(stream), *url,
                                                          deadlines.connect);
    if (connected.failure != TransportFailure::none) {
        fail(connected.failure, std::move(connected.text));
        co_return reply;
    }
    {
        const std::lock_guard lock(state->roots_mutex);
        if (!state->has_roots) {
            if (auto roots = detail::use_system_roots(state->tls); !roots) {
                fail(TransportFailure::other, roots.error().message());
                co_return reply;
            }
            state->has_roots = true;
        }
    }
    beast::get_lowest_layer(stream).expires_at(deadlines.connect);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) {
        if (hec == beast::error::timeout) {
            fail(TransportFailure::timeout, "TLS handshake with " + url->host + " timed out");
        } else {
            fail(TransportFailure::connect,
                 "TLS handshake with " + url->host + " failed: " + hec.message());
        }
        co_return reply;
    }

    http::request<http::string_body> req;
    switch (request.method) {
        case HttpMethod::get:
            req.method(http::verb::get);
            break;
        case HttpMethod::post:
            req.method(http::verb::post);
            break;
        case HttpMethod::put:
            req.method(http::verb::put);
            break;
        case HttpMethod::del:
            req.method(http::verb::delete_);
            break;
    }
    req.target(url->target);
    req.version(11);
    req.set(http::field::host, url->port == "443" ? url->host : url->host + ":" + url->port);
    req.set(http::field::user_agent, "Quorvel");
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    if (request.bearer) req.set(http::field::authorization, authorization);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*request.json_body);
    }
    req.prepare_payload();

    beast::get_lowest_layer(stream).expires_at(deadlines.request);
    auto [wec, written] =
        co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) {
        if (wec == beast::error::timeout) {
            fail(TransportFailure::timeout, "request timed out");
        } else {
            fail(TransportFailure::other, "sending the request failed: " + wec.message());
        }
        co_return reply;
    }

    beast::flat_buffer buffer;
    // One parser per message: interim (1xx) replies come before the final one on the same
    // connection, each a head without a body, and are skipped.
    std::optional<http::response_parser<http::string_body>> parser;
    auto read_failed = [&](const boost::system::error_code& ec) {
        if (ec == beast::error::timeout) {
            fail(TransportFailure::timeout, "request timed out");
        } else if (ec == http::error::body_limit) {
            reply.body_over_limit = true;
            fail(TransportFailure::other, "response body exceeds the size limit");
        } else {
            fail(TransportFailure::other, "reading the response failed: " + ec.message());
        }
    };
    for (;;) {
        parser.emplace();
        parser->body_limit(request.body_limit);
        parser->header_limit(64 * 1024);
        auto [hrec, head] = co_await http::async_read_header(stream, buffer, *parser,
                                                             asio::as_tuple(asio::use_awaitable));
        (void)head;
        if (hrec) {
            read_failed(hrec);
            co_return reply;
        }
        const unsigned status = parser->get().result_int();
        if (status < 100 || status > 199) break;
        // Nothing was asked to switch protocols; a 101 cannot be followed by the answer.
        if (status == 101) {
            fail(TransportFailure::other, "reading the response failed: unexpected 101 reply");
            co_return reply;
        }
    }
    // From here on a failure is one of the body: the status is known.
    reply.status = parser->get().result_int();
    auto [rec, read] =
        co_await http::async_read(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (rec) {
        read_failed(rec);
        co_return reply;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);

    auto response = parser->release();
    reply.status = response.result_int();
    if (auto location = response.find(http::field::location); location != response.end()) {
        reply.location = std::string(location->value());
    }
    reply.body = std::move(response.body());
    co_return reply;
}

}  // namespace quorvel::api
