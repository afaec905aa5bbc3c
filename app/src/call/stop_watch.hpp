#pragma once
// Racing a step of a call against the hang-up: the shared `running` flag of the call is
// looked at every 100 ms, and a step still waiting when it clears is abandoned (its pending
// operation is cancelled), so no step keeps a hung-up call alive.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::call {

inline constexpr auto kStopWatchPeriod = std::chrono::milliseconds(100);

// Completes once `running` is false, looking every 100 ms.
inline boost::asio::awaitable<void> until_stopped(std::shared_ptr<std::atomic<bool>> running) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (running->load()) {
        timer.expires_after(kStopWatchPeriod);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

// Runs `op` unless `running` clears first; nullopt when it did (the op is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(
    boost::asio::awaitable<T> op, std::shared_ptr<std::atomic<bool>> running) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(op) || until_stopped(std::move(running)));
    if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
    co_return std::nullopt;
}

}  // namespace quorvel::call
