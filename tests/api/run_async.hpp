/*
 * Spawns the task on the context, drains it with run() and hands the result, or a rethrown
 * exception, to the caller. Work that never ends keeps it from returning.
 */
#pragma once
// Runs one coroutine to completion on a single-threaded io_context, as a worker does.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace quorvel::testing {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io,
        [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(task));
        },
        [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    io.run();
    // Clears the stopped state left by run(), so the caller can use the same context again.
    io.restart();
    return std::move(*out);
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return run_async(io, std::move(task));
}

}  // namespace quorvel::testing
