/*
 * A waiter sleeps on a timer that either runs out or is cancelled by notify, and the woken flag,
 * not the timer's error code, tells the two apart. A notify with nobody waiting leaves one pending
 * flag, so several before a wait make a single wake-up. The flags are unguarded, so calls must not
 * overlap across threads.
 */
#include "quorvel/api/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::api {

struct WakeupNotifier::Impl {
    explicit Impl(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool pending = false;
    bool waiting = false;
    bool woken = false;
};

WakeupNotifier::WakeupNotifier(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

WakeupNotifier::~WakeupNotifier() = default;

void WakeupNotifier::notify() {
    if (impl_->waiting) {
        // The waiter is taken off at once, so a later notify before its next wait is kept.
        impl_->waiting = false;
        // Because the result is read from here, a notify that comes after the timer expired but
        // before the waiter resumes still counts as a wake-up.
        impl_->woken = true;
        impl_->timer.cancel();
    } else {
        impl_->pending = true;
    }
}

bool WakeupNotifier::has_pending() const { return impl_->pending; }

boost::asio::awaitable<bool> WakeupNotifier::wait_for(std::chrono::milliseconds timeout) {
    if (impl_->pending) {
        impl_->pending = false;
        co_return true;
    }
    impl_->woken = false;
    impl_->waiting = true;
    impl_->timer.expires_after(timeout);
    co_await impl_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    impl_->waiting = false;
    bool woken = impl_->woken;
    impl_->woken = false;
    co_return woken;
}

}  // namespace quorvel::api
