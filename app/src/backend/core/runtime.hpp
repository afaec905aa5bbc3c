#pragma once
// The Asio side of a worker's runtime. Only worker sources include this header: it
// pulls in Boost.Asio's coroutine templates.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/core/fault.hpp"
#include "backend/core/worker.hpp"

namespace quorvel::app {

// Threads for blocking work per runtime: a call keeps two busy at once (capture and
// playback).
inline constexpr std::size_t kBlockingThreads = 2;

struct ClientRuntime::Parts {
    Parts();
    // Waits for all work handed to the blocking pool, then ends its threads.
    ~Parts();
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // Single-threaded: run only by the worker thread that owns the runtime.
    boost::asio::io_context io;

    // The blocking pool: its own queue, run by kBlockingThreads threads for as long as
    // the work guard keeps it open.
    boost::asio::io_context blocking;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        blocking_open;
    std::vector<std::thread> blocking_threads;
};

namespace runtime_detail {

template <class T>
boost::asio::awaitable<void> await_into(boost::asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

inline boost::asio::awaitable<void> await_into(boost::asio::awaitable<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

}  // namespace runtime_detail

// Runs the task that `make_task` creates on the calling thread until it completes and
// gives its result. Tasks it spawned and that are still pending when it completes are
// abandoned with the runtime. An exception escaping the task is a fault: it is
// rethrown, and the worker's guard ends the thread.
template <class Factory>
auto run_to_completion(ClientRuntime& runtime, Factory&& make_task) ->
    typename std::invoke_result_t<Factory&>::value_type {
    using T = typename std::invoke_result_t<Factory&>::value_type;
    boost::asio::io_context& io = runtime.parts().io;
    std::exception_ptr failure;
    auto on_done = [&io, &failure](std::exception_ptr e) {
        failure = std::move(e);
        io.stop();
    };
    io.restart();
    if constexpr (std::is_void_v<T>) {
        bool done = false;
        boost::asio::co_spawn(io, runtime_detail::await_into(make_task(), &done), on_done);
        io.run();
        if (failure) std::rethrow_exception(failure);
        if (!done) raise_fault("worker runtime stopped before its task completed");
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, runtime_detail::await_into(make_task(), &result), on_done);
        io.run();
        if (failure) std::rethrow_exception(failure);
        if (!result) raise_fault("worker runtime stopped before its task completed");
        return std::move(*result);
    }
}

// Runs `fn` on the runtime's blocking pool and resumes the awaiting task on its own
// thread with the result.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(ClientRuntime& runtime, F fn) {
    auto pool = runtime.parts().blocking.get_executor();
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::co_spawn(
            pool,
            [f = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
                f();
                co_return;
            },
            boost::asio::use_awaitable);
    } else {
        // Carried in an optional: the completion needs a default-constructible value.
        std::optional<R> out = co_await boost::asio::co_spawn(
            pool,
            [f = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
                co_return std::optional<R>(f());
            },
            boost::asio::use_awaitable);
        co_return std::move(*out);
    }
}

}  // namespace quorvel::app
