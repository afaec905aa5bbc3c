#pragma once
// Worker threads and the hand-back of their results to the GUI thread.
//
// An operation that needs the network, the disk at length or audio copies its inputs,
// takes a copy of the hand-back handle and runs on a detached worker thread. The worker
// builds a single-threaded runtime (runtime.hpp), runs its task to completion and posts
// a result closure with queue_on_qt_thread. The closure later runs on the GUI thread
// with the ChatBackend, or is dropped unrun if the object is gone by then.

#include <pthread.h>

#include <concepts>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "backend/core/fault.hpp"
#include "backend/core/host.hpp"
#include "quorvel/base/result.hpp"

class QObject;

namespace quorvel::app {

// The shared record through which results reach a ChatBackend. The object holds one
// reference, each worker and each pending delivery holds its own.
struct HandBackTarget {
    HandBackTarget(ChatBackend* object, QObject* receiver);
    ~HandBackTarget();
    HandBackTarget(const HandBackTarget&) = delete;
    HandBackTarget& operator=(const HandBackTarget&) = delete;

    // Guarded by `lock`; null from the moment the object's destruction begins.
    ChatBackend* object;
    // Long-lived GUI-thread object that receives the posted closures; fixed at creation
    // and null when there was no application object to deliver them.
    QObject* const receiver;
    pthread_rwlock_t lock;
};

using QtThreadHandle = std::shared_ptr<HandBackTarget>;

// Creates the target of a new ChatBackend (GUI thread).
QtThreadHandle create_hand_back_target(ChatBackend& object);
// Clears the object pointer under the write lock: waits for posts and running closures,
// and no closure starts afterwards.
void invalidate_hand_back_target(HandBackTarget& target);

// A further copy of a handle, for one more worker (the object's own handle is copied with
// the clone_qt_thread_handle of host.hpp).
QtThreadHandle clone_qt_thread_handle(const QtThreadHandle& handle);

class QueuedBackendUpdate;

// A callable that can become a QueuedBackendUpdate.
template <class F>
concept BackendClosure = !std::same_as<std::remove_cvref_t<F>, QueuedBackendUpdate> &&
                         std::invocable<std::remove_cvref_t<F>&, ChatBackend&>;

// A run-once closure over the ChatBackend that owns everything it captured. It is freed
// exactly once, whether it ran or not. Move-only, so captures may be move-only too.
class QueuedBackendUpdate {
  public:
    QueuedBackendUpdate() = default;

    // Implicit, so a lambda passes straight to queue_on_qt_thread.
    template <BackendClosure F>
    QueuedBackendUpdate(F&& f)
        : impl_(std::make_unique<Impl<std::remove_cvref_t<F>>>(std::forward<F>(f))) {}

    QueuedBackendUpdate(QueuedBackendUpdate&&) noexcept = default;
    QueuedBackendUpdate& operator=(QueuedBackendUpdate&&) noexcept = default;

    explicit operator bool() const { return impl_ != nullptr; }

    // Runs the closure once and frees it; an empty closure does nothing.
    void run(ChatBackend& backend) {
        auto impl = std::move(impl_);
        if (impl) impl->call(backend);
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(ChatBackend& backend) = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : fn(std::move(f)) {}
        explicit Impl(const F& f) : fn(f) {}
        void call(ChatBackend& backend) override { fn(backend); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

enum class QueueOutcome {
    posted,       // will run on the GUI thread
    object_gone,  // the ChatBackend is gone; freed without running
    not_posted,   // nothing could deliver it; freed without running
};

// Hands `closure` to the GUI thread; callable from any thread. Closures posted by one
// thread run in the order they were posted. Workers may ignore the outcome.
QueueOutcome queue_on_qt_thread(const QtThreadHandle& handle, QueuedBackendUpdate closure);

// Runs a delivered closure with the object, then frees it (GUI thread).
void run_queued_closure(ChatBackend& backend, QueuedBackendUpdate closure);

// The single-threaded asynchronous runtime of one worker: an event loop with I/O and
// timers that the worker thread runs itself, and a small pool of threads for blocking
// work. Its Asio parts are reached through runtime.hpp, which only worker sources
// include. Dropping it waits for work still running in the blocking pool.
class ClientRuntime {
  public:
    struct Parts;
    explicit ClientRuntime(std::unique_ptr<Parts> parts);
    ClientRuntime(ClientRuntime&&) noexcept;
    ClientRuntime& operator=(ClientRuntime&&) noexcept;
    ~ClientRuntime();

    Parts& parts() { return *parts_; }

  private:
    std::unique_ptr<Parts> parts_;
};

// Shown by an operation whose runtime could not be built.
inline constexpr std::string_view kRuntimeFailedText = "Не удалось запустить клиентский runtime";

// Builds the runtime of one worker. Any failure (no file descriptors or threads left,
// ...) gives kRuntimeFailedText; its cause is dropped.
Result<ClientRuntime> build_client_runtime();

// Shown by an operation whose worker thread could not be started.
inline constexpr std::string_view kWorkerSpawnFailedText = "Не удалось запустить фоновую задачу";

// Starts `body` on a detached thread with the default stack size; it is never joined.
// A fault inside the body ends that thread only (after the fault hook logged it). When
// the thread cannot be started the body is dropped unrun and the operation gets
// kWorkerSpawnFailedText to show through its failure path.
template <class F>
concept WorkerBody = std::invocable < std::remove_cvref_t<F>
& > ;

template <WorkerBody F>
Status spawn_worker(F&& body) {
    try {
        std::thread([work = std::remove_cvref_t<F>(std::forward<F>(body))]() mutable {
            guard_worker(work);
        }).detach();
    } catch (const std::system_error&) {
        return make_error(std::string(kWorkerSpawnFailedText));
    }
    return {};
}

}  // namespace quorvel::app
