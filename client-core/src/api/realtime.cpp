#include "quorvel/api/realtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http_internal.hpp"

namespace quorvel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

std::string realtime_url(std::string_view base_url) {
    std::string out;
    static constexpr std::string_view from = "https://";
    std::size_t i = 0;
    while (i < base_url.size()) {
        if (base_url.substr(i).starts_with(from)) {
            out += "wss://";
            i += from.size();
        } else {
            out += base_url[i++];
        }
    }
    return out + "/v2/ws";
}

namespace {

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection: connect, then read until the connection ends. Each text message wakes.
asio::awaitable<void> run_connection(asio::ssl::context& tls, const ParsedUrl& url,
                                     const std::string& authorization, WakeupNotifier& wakeup,
                                     const RealtimeOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    WsStream ws(ex, tls);
    auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
    auto& tcp = beast::get_lowest_layer(ws);
    if (!detail::prepare_tls(ws.next_layer().native_handle(), url)) co_return;
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto connected = co_await detail::resolve_and_connect(tcp, url, deadline);
    if (connected.failure != TransportFailure::none) co_return;
    tcp.expires_at(deadline);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    tcp.expires_never();
    auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = remaining;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([&authorization](websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization);
        req.set(beast::http::field::user_agent, "Quorvel");
    }));
    ws.read_message_max(1024 * 1024);
    std::string host = url.port == "443" ? url.host : url.host + ":" + url.port;
    auto [wec] = co_await ws.async_handshake(host, url.target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;

    beast::flat_buffer buffer;
    while (true) {
        // Pings are answered by the stream itself with the same payload; pongs and binary
        // messages wake nobody.
        auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (rec) break;
        if (ws.got_text()) wakeup.notify();
        buffer.consume(buffer.size());
    }
    boost::system::error_code ignored;
    tcp.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> run_realtime_wakeup(std::string base_url, std::string access_token,
                                          WakeupNotifier& wakeup, RealtimeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    auto wait_retry = [&]() -> asio::awaitable<void> {
        pause.expires_after(options.retry_delay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    std::unique_ptr<asio::ssl::context> tls;
    while (true) {
        auto url = parse_url(realtime_url(base_url));
        if (!url || url->scheme != "wss") {
            co_await wait_retry();
            continue;
        }
        std::string authorization = "Bearer " + access_token;
        if (!is_valid_header_value(authorization)) co_return;
        if (!tls) {
            tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            if (!detail::configure_tls_context(*tls)) tls.reset();
        }
        if (tls) co_await run_connection(*tls, *url, authorization, wakeup, options);
        co_await wait_retry();
    }
}

}  // namespace quorvel::api
