#include "backend/core/worker.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <string>

namespace quorvel::app {

namespace {

// A lock error other than a momentarily unavailable lock leaves the hand-back in an
// unknown state: log it and end the process.
[[noreturn]] void lock_failure(
    const char* what, int error,
    const std::source_location& where = std::source_location::current()) {
    startup_panic_hook(describe_fault(
        std::string("hand-back ") + what + " failed: " + std::strerror(error), where));
    std::abort();
}

class ReadLock {
  public:
    explicit ReadLock(pthread_rwlock_t& lock) : lock_(lock) {
        for (;;) {
            const int rc = pthread_rwlock_rdlock(&lock_);
            if (rc == 0) return;
            if (rc != EAGAIN) lock_failure("read lock", rc);
            sched_yield();  // too many readers at this instant
        }
    }
    ~ReadLock() { pthread_rwlock_unlock(&lock_); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    pthread_rwlock_t& lock_;
};

// What one post carries to the GUI thread: the closure and a handle copy that keeps the
// target alive until delivery.
struct Delivery {
    QtThreadHandle handle;
    QueuedBackendUpdate closure;
};

QEvent::Type delivery_event_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Every post is also published through this counter: the poster increments it (release)
// after building its event, and the GUI thread reads it (acquire) before it touches a
// delivered or discarded event. Qt's queue lock already orders the two; this makes the
// ordering visible in code that race checkers can see into.
std::atomic<std::uint64_t> published_posts{0};

void see_published_posts() { (void)published_posts.load(std::memory_order_acquire); }

// The posted event owns its delivery; one that never runs (its receiver or the
// application went first) frees the delivery with itself.
class DeliveryEvent final : public QEvent {
  public:
    explicit DeliveryEvent(std::unique_ptr<Delivery> d)
        : QEvent(delivery_event_type()), delivery(std::move(d)) {}
    ~DeliveryEvent() override { see_published_posts(); }

    std::unique_ptr<Delivery> delivery;
};

void deliver(Delivery& delivery) {
    HandBackTarget& target = *delivery.handle;
    ReadLock lock(target.lock);
    if (target.object != nullptr) {
        run_queued_closure(*target.object, std::move(delivery.closure));
    } else {
        qWarning("Could not call the function pointer as object has been destroyed");
    }
}

// Receives the posted closures on the GUI thread. One per application, a child of the
// application object, so it outlives every ChatBackend and can still see (and drop)
// closures that arrive after their object is gone.
class HandBackReceiver final : public QObject {
  public:
    explicit HandBackReceiver(QObject* parent) : QObject(parent) {}

    bool event(QEvent* e) override {
        see_published_posts();
        if (e->type() != delivery_event_type()) return QObject::event(e);
        std::unique_ptr<Delivery> delivery = std::move(static_cast<DeliveryEvent*>(e)->delivery);
        // A fault in a result closure ends the process; the log names the hand-back.
        if (delivery) guard_qt_call("run_queued_closure", [&] { deliver(*delivery); });
        return true;
    }
};

// GUI thread only.
QObject* application_receiver() {
    static QPointer<HandBackReceiver> receiver;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    if (receiver.isNull()) receiver = new HandBackReceiver(app);
    return receiver.data();
}

}  // namespace

HandBackTarget::HandBackTarget(ChatBackend* obj, QObject* recv) : object(obj), receiver(recv) {
    // Writers first: a steady stream of posts must not starve the destructor. Read locks
    // nest only on the GUI thread (a closure that posts), and the only writer is the GUI
    // thread's destructor, so no reader ever waits behind a writer it blocks.
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    if (rc != 0) lock_failure("lock set-up", rc);
}

HandBackTarget::~HandBackTarget() { pthread_rwlock_destroy(&lock); }

QtThreadHandle create_hand_back_target(ChatBackend& object) {
    return std::make_shared<HandBackTarget>(&object, application_receiver());
}

void invalidate_hand_back_target(HandBackTarget& target) {
    if (const int rc = pthread_rwlock_wrlock(&target.lock); rc != 0) lock_failure("write lock", rc);
    target.object = nullptr;
    pthread_rwlock_unlock(&target.lock);
}

QtThreadHandle clone_qt_thread_handle(const QtThreadHandle& handle) { return handle; }

QueueOutcome queue_on_qt_thread(const QtThreadHandle& handle, QueuedBackendUpdate closure) {
    if (!handle) return QueueOutcome::object_gone;
    ReadLock lock(handle->lock);
    if (handle->object == nullptr) return QueueOutcome::object_gone;
    if (handle->receiver == nullptr) return QueueOutcome::not_posted;
    auto event = std::make_unique<DeliveryEvent>(
        std::make_unique<Delivery>(Delivery{handle, std::move(closure)}));
    published_posts.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(handle->receiver, event.release());
    return QueueOutcome::posted;
}

void run_queued_closure(ChatBackend& backend, QueuedBackendUpdate closure) { closure.run(backend); }

}  // namespace quorvel::app
