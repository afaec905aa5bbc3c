#pragma once
// The call's signaling websocket `/v1/ws`: connected once per call session, one sealed
// signal record per text message. A reader task takes messages off the connection as they
// come and queues them, so the session can wait for the next one alongside its other
// sources and stop waiting without disturbing the connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::call {

inline constexpr std::string_view kSignalingPath = "/v1/ws";
inline constexpr std::string_view kBadCallSessionText = "Некорректная сессия звонка";
inline constexpr std::string_view kSignalingErrorPrefix = "WebRTC signaling: ";

inline constexpr std::chrono::milliseconds kSignalingConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kSignalingWriteTimeout{10'000};
inline constexpr std::chrono::milliseconds kSignalingFinalTimeout{2'000};

// The websocket address: every "https://" of the base address becomes "wss://", then
// "/v1/ws" is appended. No other scheme is rewritten.
std::string signaling_url(std::string_view base_url);

class SignalingSocket {
  public:
    struct Event {
        enum class Kind {
            text,   // a text message: `data`
            other,  // a binary message (pings, pongs and close frames never show up)
            end,    // the server closed the connection with a closing handshake
            error,  // the connection failed: `data` holds the full error text
        };
        Kind kind = Kind::end;
        std::string data;
    };

    SignalingSocket();
    ~SignalingSocket();
    SignalingSocket(SignalingSocket&&) noexcept;
    SignalingSocket& operator=(SignalingSocket&&) noexcept;

    // Builds the address, checks the bearer header value and connects within
    // `handshake_timeout`. Errors: the websocket layer's text for an address it cannot use,
    // kBadCallSessionText for a token that cannot be a header value, and "WebRTC
    // signaling: " with the layer's text when connecting fails.
    static boost::asio::awaitable<Result<SignalingSocket>> connect(
        std::string_view base_url, std::string_view access_token,
        std::chrono::milliseconds handshake_timeout = kSignalingConnectTimeout);

    // Sends one text message and waits until it is written; "WebRTC signaling: timeout"
    // after `timeout`, "WebRTC signaling: " with the layer's text on any other failure.
    // One send at a time.
    boost::asio::awaitable<Status> send(std::string text,
                                        std::chrono::milliseconds timeout = kSignalingWriteTimeout);

    // The next event. After an end or an error every further call returns that again. May
    // be abandoned (cancelled) without losing a message.
    boost::asio::awaitable<Event> next();

    // Sends a close message without a close code and ends the connection; the outcome is
    // not reported.
    boost::asio::awaitable<void> close(std::chrono::milliseconds timeout = kSignalingFinalTimeout);

  private:
    struct Shared;
    // Takes messages off the connection into the queue until the connection ends.
    static boost::asio::awaitable<void> read_messages(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::call
