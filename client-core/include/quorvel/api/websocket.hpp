#pragma once
// A websocket client over TLS for the server's channels. Built on the same transport as the
// HTTPS exchange (TLS verified against the system roots, bounded connection set-up).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::api {

class WebSocket {
  public:
    struct Message {
        bool text = false;
        std::string data;
    };

    WebSocket();
    ~WebSocket();
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;

    // Resolves, connects and shakes hands (TLS, then the upgrade carrying the bearer token)
    // to a "wss://" URL, all within `handshake_timeout`.
    static boost::asio::awaitable<Result<WebSocket>> connect(
        std::string url, BearerToken token, std::chrono::milliseconds handshake_timeout,
        std::size_t max_message_bytes = 1024 * 1024);

    // The next data message. Pings are answered by the connection itself with their payload;
    // pongs are not messages. An error once the connection has ended, by a close or a failure.
    boost::asio::awaitable<Result<Message>> read();

    // Like read(), but the end of the stream is not an error: nothing is returned once the
    // peer has closed the connection with a closing handshake. An end without that
    // handshake is still an error.
    boost::asio::awaitable<Result<std::optional<Message>>> read_or_end();

    // Sends one text message and waits until it has been written. When that takes longer
    // than `timeout` it fails with "timeout", and the connection, now unusable, is ended.
    // At most one write (or close_handshake) at a time; a read may run alongside.
    boost::asio::awaitable<Status> write_text(std::string text, std::chrono::milliseconds timeout);

    // Sends a close message without a close code and waits, up to `timeout`, for the closing
    // handshake; the connection is ended either way.
    boost::asio::awaitable<Status> close_handshake(std::chrono::milliseconds timeout);

    // Ends the connection at once, without a closing handshake.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::api
