// The realtime wake-up channel and the notifier it signals, against the loopback server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "quorvel/api/realtime.hpp"
#include "quorvel/api/wakeup.hpp"
#include "run_async.hpp"
#include "server_suite.hpp"
#include "test_server.hpp"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using quorvel::testing::run_async;
using quorvel::testing::TestServer;

// Polls every 20 ms on the calling thread, so the predicate must bear being run many times. The
// last check after the deadline catches a condition that came true during the final sleep.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return predicate();
}

TEST(WakeupNotifier, KeepsAtMostOnePendingWakeup) {
    asio::io_context io;
    WakeupNotifier wakeup(io.get_executor());
    auto results = run_async(io, [&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> out;
        // All five calls come before anyone waits, so they exercise the stored wake-up. The wait
        // of 0 ms below must still return true: a stored wake-up wins over a limit that has
        // already run out.
        for (int i = 0; i < 5; ++i) wakeup.notify();
        out.push_back(co_await wakeup.wait_for(0ms));   // the one stored wake-up
        out.push_back(co_await wakeup.wait_for(10ms));  // nothing more is stored
        co_return out;
    }());
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST(WakeupNotifier, WakesAWaiterAtOnceAndStoresNothing) {
    asio::io_context io;
    WakeupNotifier wakeup(io.get_executor());
    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            results.push_back(co_await wakeup.wait_for(1h));
            results.push_back(co_await wakeup.wait_for(10ms));
        },
        asio::detached);
    // Queued after the coroutine on a single-threaded context, so the waiter is already suspended
    // in its one-hour wait when this runs. The second wait then times out, because the wake-up was
    // handed over and not stored as well.
    asio::post(io, [&] { wakeup.notify(); });
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

// Runs the channel on a background single-threaded runtime with a listener that counts
// wake-ups; the test drives the server from its own thread.
class RealtimeTest : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        server().control("clear_requests");
        session_ = server().control("seed_session");
        token_ = std::string(session_.at("access_token").as_string());
        device_ = std::string(session_.at("device_id").as_string());
    }
    // The thread must be joined before the members go: it runs io_, and destroying a joinable
    // std::thread ends the process.
    void TearDown() override { stop(); }

    // Everything is queued on io_ before its thread starts, so channel and listener run on that
    // one thread from the beginning. The short retry delay keeps the reconnect tests quick.
    // Without a listener, wake-ups stay stored in the notifier for the test to inspect.
    void start(bool listen) {
        wakeup_ = std::make_unique<WakeupNotifier>(io_.get_executor());
        RealtimeOptions options;
        options.retry_delay = 200ms;
        options.handshake_timeout = 5s;
        asio::co_spawn(io_,
                       run_realtime_wakeup(*open_server_session(server().base_url(), token_),
                                           *wakeup_, options),
                       asio::detached);
        if (listen) {
            asio::co_spawn(
                io_,
                [this]() -> asio::awaitable<void> {
                    // Only true results count, so a wait that times out adds nothing. The loop has
                    // no end of its own; stop() ends it by stopping io_.
                    while (true) {
                        if (co_await wakeup_->wait_for(1h)) ++wakeups_;
                    }
                },
                asio::detached);
        }
        thread_ = std::thread([this] { io_.run(); });
    }

    // Does nothing if start() never ran or the thread was already joined. io_.stop() is needed
    // because the guard and the endless coroutines would keep run() from returning.
    void stop() {
        if (thread_.joinable()) {
            io_.stop();
            thread_.join();
        }
    }

    // Asks the server how many sockets it holds for this device, so it shows the server's view and
    // not the client's.
    int connected() {
        return static_cast<int>(
            server().control("ws_count", {{"device_id", device_}}).at("count").as_int64());
    }

    // A ping sent after other frames comes back only after the client read those frames.
    void flush_frames(const std::string& marker) {
        server().control("ping_ws", {{"device_id", device_}, {"payload", marker}});
        // All pongs so far are searched, so each call in a test needs its own marker; a repeated
        // one would match the earlier pong and return too soon.
        ASSERT_TRUE(eventually([&] {
            auto reply = server().control("pongs");
            for (const auto& p : reply.at("pongs").as_array()) {
                if (p.as_string() == marker) return true;
            }
            return false;
        }));
    }

    // Runs the body on the thread of io_ and blocks for its result, so that notifier state is read
    // where it is changed. It needs start() to have run and must not be called from that thread,
    // or get() would wait forever.
    template <class T>
    T on_runtime(std::function<T()> body) {
        std::packaged_task<T()> task(std::move(body));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    boost::json::object session_;
    std::string token_;
    std::string device_;
    asio::io_context io_;
    // Keeps run() going while no handler is queued. It is built from io_ and so must be declared
    // after it.
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::unique_ptr<WakeupNotifier> wakeup_;
    std::atomic<int> wakeups_{0};
    std::thread thread_;
};

TEST_F(RealtimeTest, TextFrameWakesOnceAndOtherFramesDoNot) {
    start(true);
    ASSERT_TRUE(eventually([&] { return connected() == 1; }));
    auto opening = server().requests("/v2/ws");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].at("authorization").as_string(), "Bearer " + token_);

    server().control("push_ws", {{"device_id", device_}, {"text", "anything at all"}});
    flush_frames("one");
    EXPECT_EQ(wakeups_.load(), 1);

    // Neither a binary frame nor a pong nobody asked for may wake the listener, so the count stays
    // at one after both have been read.
    server().control("push_ws", {{"device_id", device_}, {"text", "x"}, {"binary", true}});
    server().control("pong_ws", {{"device_id", device_}, {"payload", "unasked"}});
    flush_frames("two");
    EXPECT_EQ(wakeups_.load(), 1);
}

TEST_F(RealtimeTest, PingIsAnsweredWithSamePayload) {
    start(false);
    ASSERT_TRUE(eventually([&] { return connected() == 1; }));
    // The payload holds control bytes, so an answer that altered or cut it would not match the
    // marker.
    flush_frames("payload-\x01\x02-end");
}

TEST_F(RealtimeTest, FramesWhileNobodyWaitsCoalesceIntoOneWakeup) {
    start(false);
    ASSERT_TRUE(eventually([&] { return connected() == 1; }));
    // Five frames arrive with no listener running. The first wait below takes the single stored
    // wake-up at once, and the second finds nothing within 50 ms.
    for (int i = 0; i < 5; ++i) server().control("push_ws", {{"device_id", device_}});
    flush_frames("burst");
    EXPECT_TRUE(on_runtime<bool>([&] { return wakeup_->has_pending(); }));
    // The promise is shared with the coroutine so that it lives until the value is set, whichever
    // side finishes first.
    auto first = std::make_shared<std::promise<std::vector<bool>>>();
    auto got = first->get_future();
    asio::co_spawn(
        io_,
        [this, first]() -> asio::awaitable<void> {
            std::vector<bool> out;
            out.push_back(co_await wakeup_->wait_for(0ms));
            out.push_back(co_await wakeup_->wait_for(50ms));
            first->set_value(out);
        },
        asio::detached);
    EXPECT_EQ(got.get(), (std::vector<bool>{true, false}));
}

TEST_F(RealtimeTest, DroppedSocketReconnectsAndKeepsWaking) {
    start(true);
    ASSERT_TRUE(eventually([&] { return connected() == 1; }));
    server().control("drop_ws", {{"device_id", device_}});
    // The second handshake is awaited first, because a count of one socket alone could still mean
    // the old connection. Only then does connected() speak of the new one.
    ASSERT_TRUE(eventually([&] { return server().requests("/v2/ws").size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return connected() == 1; }));
    server().control("push_ws", {{"device_id", device_}});
    flush_frames("after-reconnect");
    // Exactly one wake-up, from the frame pushed afterwards: neither the drop nor the reconnect
    // counts as one.
    EXPECT_EQ(wakeups_.load(), 1);
}

TEST_F(RealtimeTest, RefusedHandshakeIsRetried) {
    server().control("inject", {{"path", "/v2/ws"}, {"status", 503}, {"times", 2}});
    start(true);
    ASSERT_TRUE(eventually([&] { return connected() == 1; }));
    // Two refused handshakes and the one that succeeds make three.
    EXPECT_EQ(server().requests("/v2/ws").size(), 3u);
}

TEST(RealtimeChannel, TokenWithLineBreakNeverReachesAHandshake) {
    // The channel is started from an opened session; such a token opens none.
    auto session = open_server_session("https://127.0.0.1:1", "tok\nX-Evil: 1");
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message(), "access token is not a valid header value");
}

TEST(RealtimeChannel, AddressIsBaseWithWssScheme) {
    EXPECT_EQ(realtime_url("https://h:8443"), "wss://h:8443/v2/ws");
    EXPECT_EQ(realtime_url("https://h/https://x"), "wss://h/wss://x/v2/ws");
    EXPECT_EQ(realtime_url("http://h"), "http://h/v2/ws");
}

}  // namespace
}  // namespace quorvel::api
