// Worker threads handing results back to the GUI thread: order per worker, closures
// that arrive after the ChatBackend is gone, flags that outlive the state, and the whole
// worker pattern (thread, runtime, task, posted result). Also built with
// ThreadSanitizer.

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/core/properties.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/settings/settings.hpp"
#include "chat_backend.hpp"
#include "qt_test_app.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"

namespace {

using namespace quorvel::app;

// The initializer registers the environment during static initialization, so the application
// object is set up before the first test runs. GoogleTest takes ownership of it, which is why
// nothing here deletes it.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

// Counts how often the one live instance is destroyed; moved-from shells do not count.
struct DropCounter {
    explicit DropCounter(std::atomic<int>* d) : drops(d) {}
    // Nulls the source, so a closure moved through several layers still counts once: after three
    // moves there are three shells holding null and one live guard, and the total rises by 1.
    DropCounter(DropCounter&& other) noexcept : drops(std::exchange(other.drops, nullptr)) {}
    DropCounter(const DropCounter&) = delete;
    DropCounter& operator=(const DropCounter&) = delete;
    ~DropCounter() {
        // Atomic because the last owner of a closure may be the posting thread or the GUI thread.
        if (drops != nullptr) drops->fetch_add(1);
    }
    // Not owned. The counter has to outlive every closure that carries a guard.
    std::atomic<int>* drops;
};

// Runs the GUI thread's event loop until `done` holds. No time limit of its own: a
// result that never arrives ends in the test runner's time-out.
template <class Pred>
void pump_until(Pred done) {
    // The condition is tested before any event is handled, so a condition that already holds
    // returns at once and leaves queued events where they are. Call it on the GUI thread, whose
    // queue it drains.
    while (!done()) {
        // Returns as soon as the queue is empty, at the latest after about 10 ms. The short sleep
        // below keeps the loop from spinning while workers have nothing posted.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool on_gui_thread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Captures Qt's warnings while alive.
class WarningCapture {
  public:
    WarningCapture() {
        // The list is static and keeps the lines of an earlier capture, so it is emptied before
        // the handler goes in.
        captured().clear();
        previous_ = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture() { qInstallMessageHandler(previous_); }
    // Static because Qt takes a plain function pointer, which cannot carry an instance. The vector
    // has no lock, so warnings must not come from several threads during a capture.
    static std::vector<std::string>& captured() {
        static std::vector<std::string> lines;
        return lines;
    }

  private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // Messages of other types are swallowed during a capture; nothing is passed on to the
        // previous handler.
        if (type == QtWarningMsg) {
            // The category may be null, and building a std::string from null is undefined. Entries
            // have the form category, bar, text.
            captured().push_back(std::string(context.category ? context.category : "") + "|" +
                                 text.toStdString());
        }
    }
    QtMessageHandler previous_ = nullptr;
};

TEST(HandBack, ResultsArriveOnTheGuiThreadInPerWorkerOrder) {
    constexpr int kWorkers = 8;
    constexpr int kPosts = 250;
    auto backend = std::make_unique<ChatBackend>();
    // Kept for comparing addresses inside the closures; it is not dereferenced.
    ChatBackend* const target = backend.get();

    // Needs no lock: the workers merely pass the reference on, and the closures that write to it
    // run one after another on the GUI thread.
    std::vector<std::vector<int>> seen(kWorkers);  // GUI thread only
    int received = 0;
    bool wrong_thread = false;
    bool wrong_object = false;
    std::atomic<int> finished{0};

    for (int w = 0; w < kWorkers; ++w) {
        QtThreadHandle handle = clone_qt_thread_handle(*backend);
        // The handle, the target pointer and the worker number are copied into the body. The
        // results are references to locals of this test, which must therefore outlast every worker
        // and closure.
        ASSERT_TRUE(spawn_worker([=, &seen, &received, &wrong_thread, &wrong_object, &finished] {
                        for (int i = 0; i < kPosts; ++i) {
                            const QueueOutcome outcome = queue_on_qt_thread(
                                handle, [&seen, &received, &wrong_thread, &wrong_object, target, w,
                                         i](ChatBackend& b) {
                                    wrong_thread |= !on_gui_thread();
                                    wrong_object |= &b != target;
                                    seen[static_cast<std::size_t>(w)].push_back(i);
                                    ++received;
                                });
                            // Aborts because a lost closure would leave the wait for all results
                            // below spinning until the runner's time-out.
                            if (outcome != QueueOutcome::posted) std::abort();
                        }
                        finished.fetch_add(1);
                    }).ok());
    }
    // 8 workers with 250 posts each make 2000 closures.
    pump_until([&] { return received == kWorkers * kPosts; });
    // A worker's last closure can run before that worker reaches its own increment of the counter.
    // Returning without this wait would let it write to a dead local.
    pump_until([&] { return finished.load() == kWorkers; });

    EXPECT_FALSE(wrong_thread);
    EXPECT_FALSE(wrong_object);
    for (int w = 0; w < kWorkers; ++w) {
        const auto& order = seen[static_cast<std::size_t>(w)];
        // Fatal on a mismatch, since the loop below indexes up to kPosts - 1. The order between
        // different workers is left open and is not compared.
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kPosts)) << "worker " << w;
        for (int i = 0; i < kPosts; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(HandBack, ClosureMayPostAFurtherClosure) {
    auto backend = std::make_unique<ChatBackend>();
    const QtThreadHandle handle = clone_qt_thread_handle(*backend);
    std::vector<int> order;
    ASSERT_EQ(queue_on_qt_thread(handle,
                                 [&](ChatBackend&) {
                                     // The nested post is queued, not run inline, so 2 is recorded
                                     // before 3. The inner closure refers to the test's own
                                     // vector, so it stays valid after the outer closure has been
                                     // freed.
                                     order.push_back(1);
                                     // Posted while this closure holds the read lock.
                                     EXPECT_EQ(
                                         queue_on_qt_thread(
                                             handle, [&](ChatBackend&) { order.push_back(3); }),
                                         QueueOutcome::posted);
                                     order.push_back(2);
                                 }),
              QueueOutcome::posted);
    pump_until([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(HandBack, ClosureChangesPropertiesThroughTheSetters) {
    auto backend = std::make_unique<ChatBackend>();
    int status_signals = 0;
    // Connected without a context object, so the lambda runs directly in the thread that emits the
    // signal, here the GUI thread.
    QObject::connect(backend.get(), &ChatBackend::statusChanged, [&] { ++status_signals; });
    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    std::thread worker([handle] {
        queue_on_qt_thread(handle, [text = QStringLiteral("Готово")](ChatBackend& b) {
            set_status(b, text);
            // Setting an equal text again must not emit the signal; this call is what the count of
            // 1 below checks.
            set_status(b, text);
        });
    });
    worker.join();
    pump_until([&] { return status_signals > 0; });
    // One more pass, so that a stray extra signal still in the queue would show up in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(backend->status(), QStringLiteral("Готово"));
    EXPECT_EQ(status_signals, 1);
}

TEST(HandBack, PostAfterDestructionIsDroppedAndFreedOnce) {
    auto backend = std::make_unique<ChatBackend>();
    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    backend.reset();

    std::atomic<int> drops{0};
    std::atomic<bool> ran{false};
    // Starts with the value the test does not expect, so a worker that failed to write it is
    // noticed. A plain variable will do, as it is read after the join.
    QueueOutcome outcome = QueueOutcome::posted;
    std::thread worker([&, handle] {
        outcome = queue_on_qt_thread(
            handle, [&ran, guard = DropCounter(&drops)](ChatBackend&) { ran = true; });
    });
    worker.join();
    EXPECT_EQ(outcome, QueueOutcome::object_gone);
    EXPECT_EQ(drops.load(), 1);  // freed at once, on the posting thread
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran.load());
    // Repeated after the event loop has run, to show that nothing was left in the queue to free
    // the closure a second time.
    EXPECT_EQ(drops.load(), 1);
    // The worker's copy kept the target record alive; it is the last one now.
    EXPECT_EQ(handle.use_count(), 1);
    // The record is shared between handle copies and outlives the object; its null pointer is how
    // a late post can tell that the object is gone.
    EXPECT_EQ(handle->object, nullptr);
}

TEST(HandBack, PendingClosureDeliveredAfterDestructionIsDroppedWithAWarning) {
    auto backend = std::make_unique<ChatBackend>();
    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    std::atomic<int> drops{0};
    bool ran = false;

    std::thread worker([&, handle] {
        EXPECT_EQ(queue_on_qt_thread(
                      handle, [&ran, guard = DropCounter(&drops)](ChatBackend&) { ran = true; }),
                  QueueOutcome::posted);
    });
    worker.join();
    // The closure waits in the event queue: no events have been processed since it was posted, so
    // it has neither run nor been freed.
    EXPECT_EQ(drops.load(), 0);
    EXPECT_EQ(handle.use_count(), 3);  // ours, the object's, the pending delivery's

    // Installed after the worker is joined and before the delivery that warns, so the capture sees
    // output from this thread alone.
    WarningCapture warnings;
    backend.reset();  // before the GUI thread had a chance to deliver
    QCoreApplication::processEvents();

    EXPECT_FALSE(ran);
    EXPECT_EQ(drops.load(), 1);
    // The object's reference went with the reset and the delivery's with the dropped closure, down
    // from 3 to this one.
    EXPECT_EQ(handle.use_count(), 1);
    // Exactly one warning for one pending closure; the fatal form also protects the index below.
    ASSERT_EQ(WarningCapture::captured().size(), 1u);
    EXPECT_EQ(WarningCapture::captured()[0],
              "default|Could not call the function pointer as object has been destroyed");
}

// Workers keep posting while the GUI thread destroys the object: every closure is freed
// exactly once, and none runs once destruction has begun.
TEST(HandBack, DestructionWhileWorkersPost) {
    constexpr int kWorkers = 6;
    auto backend = std::make_unique<ChatBackend>();
    std::atomic<int> created{0};
    std::atomic<int> drops{0};
    std::atomic<int> finished{0};
    int ran = 0;
    bool ran_after_destruction = false;
    bool destroyed = false;  // GUI thread only

    for (int w = 0; w < kWorkers; ++w) {
        QtThreadHandle handle = clone_qt_thread_handle(*backend);
        ASSERT_TRUE(
            spawn_worker([=, &created, &drops, &finished, &ran, &ran_after_destruction,
                          &destroyed] {
                for (;;) {
                    // Counted before the post, so the number of drops cannot run ahead of it. The
                    // final, refused attempt is counted too, and its closure is freed like the
                    // others.
                    created.fetch_add(1);
                    const QueueOutcome outcome =
                        queue_on_qt_thread(handle, [&ran, &ran_after_destruction, &destroyed,
                                                    guard = DropCounter(&drops)](ChatBackend& b) {
                            // Latches: a single closure running too late keeps it true for the
                            // final check.
                            ran_after_destruction |= destroyed;
                            set_message_count(b, backend_state(b).properties.message_count + 1);
                            ++ran;
                        });
                    // The only way out of the loop, so the workers end only once the object has
                    // been destroyed.
                    if (outcome == QueueOutcome::object_gone) break;
                }
                finished.fetch_add(1);
            }).ok());
    }
    // By the time 200 closures have run, posting is well under way, and the reset below falls in
    // the middle of it.
    pump_until([&] { return ran >= 200; });
    // Set before the reset, so a closure that ran during destruction would be caught as well as
    // one that ran after it.
    destroyed = true;
    backend.reset();
    // The workers have to stop first. While they still post, both counters can be equal for a
    // moment with more closures to come.
    pump_until([&] { return finished.load() == kWorkers; });
    // Closures still queued at destruction are freed as the event loop reaches them, so this wait
    // keeps pumping.
    pump_until([&] { return drops.load() == created.load(); });

    EXPECT_FALSE(ran_after_destruction);
    EXPECT_GE(ran, 200);
    EXPECT_EQ(drops.load(), created.load());
}

TEST(HandBack, SharedFlagsOutliveTheState) {
    auto backend = std::make_unique<ChatBackend>();
    backend_state_mut(*backend).call_flags = make_call_flags(true, false);
    // Copies of the shared pointers, taken while the state exists. The worker captures copies of
    // its own in turn.
    const SharedFlag visible = backend_state(*backend).visibility_flag;
    const SharedFlag running = backend_state(*backend).call_flags->running;

    std::atomic<bool> state_gone{false};
    std::atomic<bool> saw_visible_false{false};
    std::thread worker([visible, running, &state_gone, &saw_visible_false] {
        while (!state_gone.load()) std::this_thread::yield();
        // Still valid storage after ChatBackend and its state are gone.
        saw_visible_false = !visible->load(std::memory_order_relaxed);
        running->store(false, std::memory_order_relaxed);
    });
    backend->set_app_visible(false);
    backend.reset();
    state_gone = true;
    worker.join();

    EXPECT_TRUE(saw_visible_false.load());
    EXPECT_FALSE(running->load());
    // The state's reference ended with the reset and the worker's with its thread, which leaves
    // this local one.
    EXPECT_EQ(visible.use_count(), 1);
}

// The pattern every operation follows: a detached worker builds its runtime, runs one
// task (timers and blocking work included), posts progress and then its result.
TEST(WorkerPattern, TaskResultAndProgressReachTheGuiThread) {
    auto backend = std::make_unique<ChatBackend>();
    // The busy flag doubles as the end mark: the wait at the bottom lasts until a closure clears
    // it.
    mark_busy(*backend);
    std::vector<std::string> statuses;
    QObject::connect(backend.get(), &ChatBackend::statusChanged,
                     [&] { statuses.push_back(backend->status().toStdString()); });

    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    ASSERT_TRUE(
        spawn_worker([handle] {
            auto runtime = build_client_runtime();
            if (!runtime) {
                // The failure path must clear the flag too, or the GUI would stay busy for good.
                // The text is copied because the runtime object is gone when the closure runs.
                queue_on_qt_thread(handle, [text = runtime.error().message()](ChatBackend& b) {
                    set_busy(b, false);
                    set_status(b, QString::fromStdString(text));
                });
                return;
            }
            const auto worker_thread = std::this_thread::get_id();
            const std::string result =
                run_to_completion(*runtime, [&]() -> boost::asio::awaitable<std::string> {
                    // Posted before the first suspension and from the same thread as the result,
                    // so it is delivered ahead of it.
                    queue_on_qt_thread(handle, [](ChatBackend& b) {
                        set_status(b, QStringLiteral("Отправляем…"));
                    });
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                    timer.expires_after(std::chrono::milliseconds(5));
                    co_await timer.async_wait(boost::asio::use_awaitable);
                    const auto blocking_thread =
                        co_await run_blocking(*runtime, [] { return std::this_thread::get_id(); });
                    // Read after the co_await, to see which thread the coroutine resumed on once
                    // the pool had finished.
                    const bool resumed_here = std::this_thread::get_id() == worker_thread;
                    // Thread checks are reported through the result text: a wrong thread ends up
                    // in the list of statuses and fails the comparison there.
                    co_return blocking_thread != worker_thread&& resumed_here ? "готово"
                                                                              : "wrong threads";
                });
            queue_on_qt_thread(handle, [result](ChatBackend& b) {
                // Both setters run in one closure and the wait tests its condition between event
                // passes, so the status is set by the time the wait ends.
                set_busy(b, false);
                set_status(b, QString::fromStdString(result));
            });
        }).ok());

    pump_until([&] { return !backend->busy(); });
    EXPECT_EQ(statuses, (std::vector<std::string>{"Отправляем…", "готово"}));
}

TEST(WorkerPattern, FaultEndsOnlyItsWorker) {
    auto backend = std::make_unique<ChatBackend>();
    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    std::atomic<int> drops{0};
    // The guard lives in the body's captures, so its drop shows that the faulting worker was
    // cleaned up.
    ASSERT_TRUE(spawn_worker([handle, guard = DropCounter(&drops)] {
                    raise_fault("broken invariant in a worker");
                }).ok());
    pump_until([&] { return drops.load() == 1; });  // the body and its captures are gone

    // Touched on the GUI thread alone, hence a plain bool. The second worker shows that spawning
    // and posting still work after the fault.
    bool later_ran = false;
    ASSERT_TRUE(spawn_worker([handle, &later_ran] {
                    queue_on_qt_thread(handle, [&later_ran](ChatBackend&) { later_ran = true; });
                }).ok());
    pump_until([&] { return later_ran; });
}

// The settings writer takes values from several threads while its own thread writes them:
// the store ends with the newest value of each key, and a write after it went idle starts
// it again. Dropping the writer waits for what it still holds.
TEST(SettingsWriter, TheNewestValueOfEachKeyIsStored) {
    const std::filesystem::path dir = quorvel::test::make_temp_dir("quorvel-settings-writer");
    auto store = quorvel::store::open_client_store(dir / "client.sqlite3");
    ASSERT_TRUE(store) << store.error().full();
    auto stored = [&](const std::string& key) {
        auto value = quorvel::store::get_client_metadata(*store, key);
        // Non-fatal, since a fatal assertion needs a function returning void. The outer value
        // tells whether the query worked, the inner one whether the key exists; either missing
        // gives a text that matches no expected value.
        EXPECT_TRUE(value);
        return value && *value ? **value : std::string("<none>");
    };
    {
        SettingsWriter writer;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has a key of its own, so the newest value is well defined: the last
                // v, 199.
                for (int v = 0; v < 200; ++v) {
                    writer.write(store->path, "key" + std::to_string(t), std::to_string(v));
                }
            });
        }
        // Joined before waiting for idle; otherwise the writer could be idle between two writes
        // with more to come.
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(writer.wait_idle(std::chrono::minutes(1)));
        for (int t = 0; t < 4; ++t) EXPECT_EQ(stored("key" + std::to_string(t)), "199");
        // No wait follows. The writer's destructor at the end of this scope has to get the value
        // stored before it is read below.
        writer.write(store->path, "key0", "last");
    }
    EXPECT_EQ(stored("key0"), "last");
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
