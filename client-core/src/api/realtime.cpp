/*
 * Keeps a WebSocket to the server open and turns its text messages into wake-ups. One endless loop
 * connects, reads until a read fails, closes, pauses and connects again.
 */
#include "quorvel/api/realtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvel/api/websocket.hpp"

namespace quorvel::api {

namespace asio = boost::asio;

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

// The notifier is held by reference and must outlive the coroutine.
asio::awaitable<void> run_realtime_wakeup(ServerSession session, WakeupNotifier& wakeup,
                                          RealtimeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    const std::string url = realtime_url(session.base_url);
    while (true) {
        auto socket = co_await WebSocket::connect(url, session.token, options.handshake_timeout);
        if (socket) {
            // Every text message wakes; its content is not read. Binary messages wake nobody.
            while (true) {
                auto message = co_await socket->read();
                if (!message) break;
                if (message->text) wakeup.notify();
            }
            socket->close();
        }
        // The pause follows a failed connect as well as a lost connection, so an unreachable
        // server is not retried in a tight loop.
        pause.expires_after(options.retry_delay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace quorvel::api
