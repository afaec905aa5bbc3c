// The runtime of a worker and the start of worker threads, without a Qt application:
// tasks run to completion on the worker's own thread, blocking work runs on the pool,
// the failures of runtime building and thread spawning give their texts, and with no
// application to deliver them posted closures are refused.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/core/runtime.hpp"
#include "backend/core/worker.hpp"
#include "chat_backend.hpp"
#include "qt_test_app.hpp"

namespace {

using namespace quorvel::app;
namespace asio = boost::asio;

TEST(ClientRuntime, RunsATaskWithTimersAndBlockingWork) {
    auto runtime = build_client_runtime();
    ASSERT_TRUE(runtime.ok());
    const auto caller = std::this_thread::get_id();
    std::thread::id blocking_thread;
    std::thread::id resumed_on;

    // Capturing by reference works because the call blocks until the task is done, so the locals
    // outlive the coroutine.
    const int value = run_to_completion(*runtime, [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
        const int doubled = co_await run_blocking(*runtime, [&] {
            // Written on a pool thread and read by the caller later. The co_await in between
            // orders the two, so a plain variable is enough.
            blocking_thread = std::this_thread::get_id();
            return 21 * 2;
        });
        resumed_on = std::this_thread::get_id();
        co_return doubled;
    });
    EXPECT_EQ(value, 42);
    EXPECT_NE(blocking_thread, caller);
    // After waiting for the timer and the pool, the coroutine is back on the thread that called
    // run_to_completion.
    EXPECT_EQ(resumed_on, caller);
}

TEST(ClientRuntime, VoidTasksMoveOnlyResultsAndReuse) {
    auto runtime = build_client_runtime();
    ASSERT_TRUE(runtime.ok());
    bool ran = false;
    run_to_completion(*runtime, [&]() -> asio::awaitable<void> {
        // Covers blocking work without a result inside a task without a result.
        co_await run_blocking(*runtime, [&] { ran = true; });
    });
    EXPECT_TRUE(ran);

    // A second task on the same runtime, with a result that cannot be copied.
    auto owned = run_to_completion(*runtime, []() -> asio::awaitable<std::unique_ptr<int>> {
        // A unique_ptr can only be moved, so a copy anywhere on the way out of the coroutine would
        // not compile.
        co_return std::make_unique<int>(7);
    });
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 7);

    // Results that are failures travel as values.
    quorvel::Result<int> failed = run_to_completion(
        *runtime,
        []() -> asio::awaitable<quorvel::Result<int>> { co_return quorvel::make_error("boom"); });
    // The error comes back inside the Result and is not thrown, unlike the exceptions tested
    // further down.
    EXPECT_FALSE(failed.ok());
}

TEST(ClientRuntime, PendingSpawnedTasksDoNotHoldUpCompletion) {
    auto runtime = build_client_runtime();
    ASSERT_TRUE(runtime.ok());
    const int value = run_to_completion(*runtime, []() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        // Detached: nobody awaits the inner task, and it is still suspended on its timer when the
        // outer one returns 5.
        asio::co_spawn(
            executor,
            []() -> asio::awaitable<void> {
                asio::steady_timer long_wait(co_await asio::this_coro::executor);
                // Long enough that waiting for leftover tasks, on completion or when the runtime
                // is dropped, would show as a hang.
                long_wait.expires_after(std::chrono::hours(24));
                co_await long_wait.async_wait(asio::use_awaitable);
            },
            asio::detached);
        co_return 5;
    });
    EXPECT_EQ(value, 5);
}

TEST(ClientRuntime, ExceptionsEscapingATaskAreRethrown) {
    auto runtime = build_client_runtime();
    ASSERT_TRUE(runtime.ok());
    EXPECT_THROW(run_to_completion(*runtime,
                                   []() -> asio::awaitable<int> {
                                       throw std::logic_error("broken");
                                       // Not reached, but it makes the lambda a coroutine. Without
                                       // it the exception would leave a plain function call before
                                       // any awaitable existed.
                                       co_return 0;
                                   }),
                 std::logic_error);
    // Also from blocking work.
    EXPECT_THROW(run_to_completion(*runtime,
                                   [&]() -> asio::awaitable<int> {
                                       // The exception has two steps to travel: from the pool
                                       // thread into the awaiting coroutine, then out of
                                       // run_to_completion. The explicit int return type is needed
                                       // because a body that only throws would be deduced as void.
                                       co_return co_await run_blocking(*runtime, []() -> int {
                                           throw std::logic_error("broken in the pool");
                                       });
                                   }),
                 std::logic_error);
}

TEST(ClientRuntime, DroppingWaitsForBlockingWork) {
    std::atomic<int> done{0};
    {
        auto runtime = build_client_runtime();
        ASSERT_TRUE(runtime.ok());
        for (int i = 0; i < 6; ++i) {
            // Posted straight to the pool with nothing awaiting it, so only the end of the
            // runtime's scope can wait for the six jobs. The counter is declared outside that
            // scope and outlives them.
            asio::post(runtime->parts().blocking, [&done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                done.fetch_add(1);
            });
        }
    }
    EXPECT_EQ(done.load(), 6);
}

// Lowers a resource limit in a forked child; the parent only reads the exit code.
void set_limit(int resource, rlim_t value) {
    // Sets the soft and the hard limit to the same value.
    rlimit limit{value, value};
    // 90 differs from the 0 and 1 of the checks, so a limit that could not be set is told apart
    // from a wrong result. _Exit skips static destructors and exit handlers.
    if (setrlimit(resource, &limit) != 0) std::_Exit(90);
}

TEST(ClientRuntimeDeathTest, NoFileDescriptorsLeftGivesTheRuntimeText) {
    // In this style the child runs the test binary afresh up to the death test and does not
    // continue from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Descriptors 0-2 are taken, so every new one fails.
            set_limit(RLIMIT_NOFILE, 3);
            auto runtime = build_client_runtime();
            const bool right =
                !runtime.ok() &&
                runtime.error().message() == "Не удалось запустить клиентский runtime" &&
                runtime.error().chain().size() == 1;
            std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Virtual memory in use by this process, in bytes.
rlim_t address_space_in_use() {
    // The first field is the total program size in pages; 1000 pages of 4096 bytes give 4096000.
    // If the file cannot be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

TEST(SpawnWorkerDeathTest, ThreadThatCannotStartGivesItsTextAndDropsTheBody) {
    // The limit is the usage at that moment plus 1 MiB, so it has to be measured inside the child,
    // just before it is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Room for small allocations but not for another thread's stack.
            set_limit(RLIMIT_AS, address_space_in_use() + (1u << 20));
            std::atomic<int> drops{0};
            struct Guard {
                std::atomic<int>* drops;
                explicit Guard(std::atomic<int>* d) : drops(d) {}
                // Empties the source, so moving the body into spawn_worker does not add to the
                // count; exactly one drop is expected although the thread did not start.
                Guard(Guard&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
                ~Guard() {
                    if (drops) drops->fetch_add(1);
                }
            };
            std::atomic<bool> ran{false};
            const quorvel::Status started = spawn_worker([&ran, g = Guard(&drops)] { ran = true; });
            const bool right = !started.ok() &&
                               started.error().message() == "Не удалось запустить фоновую задачу" &&
                               drops.load() == 1 && !ran.load();
            std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SpawnWorker, RunsTheBodyOnADetachedThread) {
    std::atomic<bool> done{false};
    std::thread::id ran_on;
    std::atomic<bool> id_written{false};
    ASSERT_TRUE(spawn_worker([&] {
                    // A plain variable, published by the atomic stores after it. The store to done
                    // comes last because the test may return, and its locals end, once it is seen.
                    ran_on = std::this_thread::get_id();
                    id_written = true;
                    done = true;
                }).ok());
    while (!done.load()) std::this_thread::yield();
    ASSERT_TRUE(id_written.load());
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(HandBackWithoutApplication, ClosuresAreNotPostedAndFreedOnce) {
    const std::filesystem::path root = quorvel::test::make_temp_dir("quorvel-runtime-test");
    // Set before the ChatBackend is constructed, so that a data directory derived from this
    // variable lies under the temporary root.
    setenv("LOCALAPPDATA", root.c_str(), 1);
    std::atomic<int> drops{0};
    bool ran = false;
    {
        ChatBackend backend;
        struct Guard {
            std::atomic<int>* drops;
            explicit Guard(std::atomic<int>* d) : drops(d) {}
            Guard(Guard&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
            ~Guard() {
                if (drops) drops->fetch_add(1);
            }
        };
        const QueueOutcome outcome =
            queue_on_qt_thread(clone_qt_thread_handle(backend),
                               [&ran, g = Guard(&drops)](ChatBackend&) { ran = true; });
        // Differs from object_gone: the backend is alive here, but there is no application to
        // deliver the closure.
        EXPECT_EQ(outcome, QueueOutcome::not_posted);
        // Checked while the backend still exists, which shows that the refused call freed the
        // closure and not the backend's destruction.
        EXPECT_EQ(drops.load(), 1);
    }
    EXPECT_FALSE(ran);
    // Runs after the inner scope, when the backend no longer uses the directory.
    std::filesystem::remove_all(root);
}

}  // namespace
