// The websocket client: with transport.cpp the only compiled units that instantiate
// Boost.Beast (see there).

#include "quorvel/api/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport_internal.hpp"

namespace quorvel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

struct WebSocket::Impl {
    explicit Impl(const asio::any_io_executor& ex) : ws(ex, tls) {}
    // Declared first: the stream refers to it for its whole life.
    asio::ssl::context tls{asio::ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    // Holds the last message read and is kept between reads, so its memory is reused.
    beast::flat_buffer buffer;
};

WebSocket::WebSocket() = default;
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

asio::awaitable<Result<WebSocket>> WebSocket::connect(std::string url, BearerToken token,
                                                      std::chrono::milliseconds handshake_timeout,
                                                      std::size_t max_message_bytes) {
    auto parsed = parse_url(url);
    if (!parsed) co_return std::move(parsed).error();
    if (parsed->scheme != "wss") co_return Error("websocket URL must use wss");
    auto ex = co_await asio::this_coro::executor;
    WebSocket socket;
    // Kept on the heap so that moving a WebSocket leaves the stream, and the context it refers to,
    // at the same address.
    socket.impl_ = std::make_unique<Impl>(ex);
    if (auto configured = detail::configure_tls_context(socket.impl_->tls); !configured) {
        co_return std::move(configured).error();
    }
    auto& ws = socket.impl_->ws;
    // One deadline covers resolving, TCP, TLS and the websocket upgrade. With a timeout of 10 s
    // and 3 s used up before the upgrade, the upgrade gets the remaining 7 s.
    const auto deadline = std::chrono::steady_clock::now() + handshake_timeout;
    auto& lowest = beast::get_lowest_layer(ws);
    if (auto prepared = detail::prepare_tls(ws.next_layer().native_handle(), *parsed); !prepared) {
        co_return std::move(prepared).error();
    }
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed->host));
    auto connected = co_await detail::resolve_and_connect(lowest, *parsed, deadline);
    // An early return from here on destroys the local socket, which also closes the connection.
    if (connected.failure != TransportFailure::none) co_return Error(std::move(connected.text));
    if (auto roots = detail::use_system_roots(socket.impl_->tls); !roots) {
        co_return std::move(roots).error();
    }
    lowest.expires_at(deadline);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (hec) co_return Error("TLS handshake with " + parsed->host + " failed: " + hec.message());
    // The websocket stream runs its own timers from here on. Left in place, this deadline would
    // also end later reads and writes on a healthy connection.
    lowest.expires_never();
    const auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now());
    // TLS may finish just as the deadline passes, and the upgrade needs a positive time to run
    // with.
    if (remaining <= std::chrono::steady_clock::duration::zero()) {
        co_return Error("websocket handshake timed out");
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = remaining;
    // With no idle limit a read waits as long as the peer is silent; it ends with a message, a
    // close, an error or a cancellation.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    const std::string authorization = "Bearer " + token.text();
    // The decorator runs later, when the upgrade request is built, so it holds its own copy of the
    // header value.
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        req.set(http::field::authorization, authorization);
        req.set(http::field::user_agent, "Quorvel");
    }));
    // A longer message makes the read fail instead of growing the buffer without bound.
    ws.read_message_max(max_message_bytes);
    // The Host header leaves out the default port: port 443 gives just the host, port 8443 gives
    // host:8443.
    const std::string host =
        parsed->port == "443" ? parsed->host : parsed->host + ":" + parsed->port;
    auto [wec] =
        co_await ws.async_handshake(host, parsed->target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Error("websocket handshake failed: " + wec.message());
    co_return std::move(socket);
}

// Every end of the connection is an error here, a clean close included; read_or_end is for callers
// that must tell them apart. Only one read of either kind may be under way, as both fill the same
// buffer.
asio::awaitable<Result<WebSocket::Message>> WebSocket::read() {
    if (!impl_) co_return Error("websocket is not connected");
    auto& buffer = impl_->buffer;
    // async_read appends, so without this the new message would follow the bytes of the last one.
    buffer.consume(buffer.size());
    auto [ec, n] = co_await impl_->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Error("websocket closed: " + ec.message());
    Message message;
    message.text = impl_->ws.got_text();
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
}

// Has three results: a message, an empty optional when the peer closed cleanly, or an Error for
// any other failure.
asio::awaitable<Result<std::optional<WebSocket::Message>>> WebSocket::read_or_end() {
    if (!impl_) co_return Error("websocket is not connected");
    auto& buffer = impl_->buffer;
    buffer.consume(buffer.size());
    auto [ec, n] = co_await impl_->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Beast reports this code once the close frames have been exchanged in full.
    if (ec == websocket::error::closed) co_return std::optional<Message>();
    // The peer's close frame arrived, but the connection beneath went before our side of
    // the teardown finished (a server that closes at once): still a clean end.
    if (ec && impl_->ws.reason().code != websocket::close_code::none) {
        co_return std::optional<Message>();
    }
    if (ec) co_return Error(ec.message());
    Message message;
    message.text = impl_->ws.got_text();
    message.data = beast::buffers_to_string(buffer.data());
    co_return std::optional<Message>(std::move(message));
}

namespace {

// Runs `operation` against a timer; on time-out the operation is cancelled and the
// connection ended, so nothing is left waiting on it.
template <class Operation>
asio::awaitable<Status> with_deadline(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws,
                                      std::chrono::milliseconds timeout, Operation operation) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    // The first side to finish cancels the other, and both have ended before this resumes. Errors
    // come back as values, not exceptions, because a side that throws does not win: a failed write
    // then ends the wait at once instead of leaving the timer to run out. Index 0 is the
    // operation, 1 the timer.
    auto outcome = co_await (operation() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        boost::system::error_code ignored;
        // A cancelled write may have sent half a frame, after which the stream cannot carry
        // another message, so a time-out costs the whole connection.
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return Error("timeout");
    }
    const auto ec = std::get<0>(outcome);
    if (ec) co_return Error(ec.message());
    co_return Status{};
}

}  // namespace

// The text is taken by value so that it lives in this coroutine's frame while the write still
// points into it. Writes must not overlap: the next may start only when this one has finished.
asio::awaitable<Status> WebSocket::write_text(std::string text, std::chrono::milliseconds timeout) {
    if (!impl_) co_return Error("websocket is not connected");
    auto& ws = impl_->ws;
    ws.text(true);
    co_return co_await with_deadline(
        ws, timeout, [&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec, n] =
                co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            (void)n;
            co_return ec;
        });
}

// Sends a close frame and waits for the peer's, within the timeout.
asio::awaitable<Status> WebSocket::close_handshake(std::chrono::milliseconds timeout) {
    if (!impl_) co_return Error("websocket is not connected");
    auto& ws = impl_->ws;
    auto status =
        co_await with_deadline(ws, timeout, [&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await ws.async_close(websocket::close_reason{},
                                                asio::as_tuple(asio::use_awaitable));
            co_return ec;
        });
    // The socket is closed whatever the outcome, and the status still tells how the handshake
    // went. After a time-out it is already closed and this second close changes nothing.
    close();
    co_return status;
}

// Ends TCP without a close frame, so a read in progress finishes with an error. impl_ is kept, so
// later calls fail in the stream and not with the "not connected" text.
void WebSocket::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace quorvel::api
