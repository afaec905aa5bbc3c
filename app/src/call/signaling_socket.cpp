/*
 * Runs the signaling websocket of a call as a connection plus a detached reader coroutine. connect
 * checks the address and token, opens the connection and starts the reader, which turns each
 * message into an Event and puts it in a bounded queue that next takes from. The owner and the
 * reader share one Shared object, so the SignalingSocket itself can be moved while the reader
 * runs. The final end or error is also stored apart from the queue, so next can repeat it.
 */
#include "call/signaling_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "quorvel/api/http.hpp"
#include "quorvel/api/websocket.hpp"

namespace quorvel::call {

namespace asio = boost::asio;

namespace {

// Messages read ahead of the session; the reader waits when the session falls behind.
constexpr std::size_t kReadAhead = 16;
// Sealed signals are at most ~40 KB as text; anything far larger is not ours.
constexpr std::size_t kMaxMessageBytes = 256 * 1024;

using EventChannel =
    asio::experimental::channel<void(boost::system::error_code, SignalingSocket::Event)>;

}  // namespace

// Held by the owner and by the reader coroutine, so it can outlive the SignalingSocket that
// created it.
struct SignalingSocket::Shared {
    Shared(const asio::any_io_executor& ex, api::WebSocket ws)
        : socket(std::move(ws)), events(ex, kReadAhead) {}
    api::WebSocket socket;
    EventChannel events;
    std::optional<Event> terminal;  // the end or failure, once the reader has seen it
};

std::string signaling_url(std::string_view base_url) {
    constexpr std::string_view from = "https://";
    constexpr std::string_view to = "wss://";
    std::string out;
    out.reserve(base_url.size() + kSignalingPath.size());
    std::size_t pos = 0;
    while (true) {
        const auto hit = base_url.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(base_url.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(base_url.substr(pos));
    out.append(kSignalingPath);
    return out;
}

SignalingSocket::SignalingSocket() = default;
SignalingSocket::SignalingSocket(SignalingSocket&&) noexcept = default;
SignalingSocket& SignalingSocket::operator=(SignalingSocket&& other) noexcept {
    // Without this test a self-move would close its own connection.
    if (this != &other) {
        // Replacing the pointer alone would leave the old connection open, because its reader
        // holds a reference too.
        if (shared_) {
            shared_->socket.close();
            shared_->events.close();
        }
        shared_ = std::move(other.shared_);
    }
    return *this;
}

SignalingSocket::~SignalingSocket() {
    // The reader still holds the state; ending the connection and the queue ends it.
    if (shared_) {
        shared_->socket.close();
        shared_->events.close();
    }
}

// An awaitable does not start until it is awaited, so the text behind both views must stay valid
// until then; the body makes its own copies before it first suspends.
asio::awaitable<Result<SignalingSocket>> SignalingSocket::connect(
    std::string_view base_url, std::string_view access_token,
    std::chrono::milliseconds handshake_timeout) {
    const std::string url = signaling_url(base_url);
    auto parsed = api::parse_url(url);
    if (!parsed) co_return Error(parsed.error().message());
    // Checked before the token is used, so the token is not sent over an unencrypted connection.
    if (parsed->scheme != "wss") co_return Error("websocket URL must use wss");

    // Tests the whole header value, prefix included, before anything goes over the network, and
    // answers with a fixed text instead of the layer's own.
    if (!api::is_valid_header_value("Bearer " + std::string(access_token))) {
        co_return Error(std::string(kBadCallSessionText));
    }
    auto token = api::BearerToken::from(std::string(access_token));
    if (!token) co_return Error(std::string(kSignalingErrorPrefix) + token.error().message());

    auto ws = co_await api::WebSocket::connect(url, std::move(token).value(), handshake_timeout,
                                               kMaxMessageBytes);
    if (!ws) co_return Error(std::string(kSignalingErrorPrefix) + ws.error().message());

    const auto ex = co_await asio::this_coro::executor;
    SignalingSocket socket;
    socket.shared_ = std::make_shared<Shared>(ex, std::move(ws).value());
    // The reader gets its own shared pointer and never refers to the local `socket`, which is
    // moved out on the next line.
    asio::co_spawn(ex, read_messages(socket.shared_), asio::detached);
    co_return std::move(socket);
}

asio::awaitable<void> SignalingSocket::read_messages(std::shared_ptr<Shared> shared) {
    while (true) {
        auto read = co_await shared->socket.read_or_end();
        Event event;
        if (!read) {
            event.kind = Event::Kind::error;
            event.data = std::string(kSignalingErrorPrefix) + read.error().message();
        } else if (!read->has_value()) {
            // A successful read without a message is the orderly close, as opposed to the failure
            // above.
            event.kind = Event::Kind::end;
        } else {
            event.kind = (*read)->text ? Event::Kind::text : Event::Kind::other;
            event.data = std::move((*read)->data);
        }
        // Worked out before `event` is moved into the queue, since it is needed again after the
        // send.
        const bool last = event.kind == Event::Kind::error || event.kind == Event::Kind::end;
        // Copied, not moved, because the same event still has to go through the queue. Storing it
        // before the send means it is known even if that send fails.
        if (last) shared->terminal = event;
        // Waits while 16 events are already queued, so no further message is read until next takes
        // one.
        auto [ec] = co_await shared->events.async_send(
            boost::system::error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
        if (ec || last) co_return;
    }
}

asio::awaitable<Status> SignalingSocket::send(std::string text, std::chrono::milliseconds timeout) {
    if (!shared_) co_return Error(std::string(kSignalingErrorPrefix) + "not connected");
    auto sent = co_await shared_->socket.write_text(std::move(text), timeout);
    if (!sent) co_return Error(std::string(kSignalingErrorPrefix) + sent.error().message());
    co_return Status{};
}

asio::awaitable<SignalingSocket::Event> SignalingSocket::next() {
    if (!shared_)
        co_return Event{Event::Kind::error, std::string(kSignalingErrorPrefix) + "not connected"};
    // Keep the state alive while waiting, whatever the owner does meanwhile.
    auto shared = shared_;
    // Messages queued before the end are delivered first; the stored event answers only when
    // nothing is left to receive. Without this, a call after the end would wait for an event that
    // never comes.
    if (shared->terminal && !shared->events.ready()) co_return *shared->terminal;
    auto [ec, event] = co_await shared->events.async_receive(asio::as_tuple(asio::use_awaitable));
    // The wait itself failed, for instance by cancellation. A known end or error takes precedence
    // over that error's text.
    if (ec) {
        if (shared->terminal) co_return *shared->terminal;
        co_return Event{Event::Kind::error, std::string(kSignalingErrorPrefix) + ec.message()};
    }
    co_return event;
}

asio::awaitable<void> SignalingSocket::close(std::chrono::milliseconds timeout) {
    if (!shared_) co_return;
    // As in next, the local copy keeps the connection object alive until the handshake has
    // finished.
    auto shared = shared_;
    (void)co_await shared->socket.close_handshake(timeout);
}

}  // namespace quorvel::call
