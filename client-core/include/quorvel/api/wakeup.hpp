#pragma once
// A notifier for one single-threaded runtime that keeps at most one pending wake-up: a
// notify while nobody waits makes the next wait end at once; further notifies before that
// wait add nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace quorvel::api {

class WakeupNotifier {
  public:
    explicit WakeupNotifier(const boost::asio::any_io_executor& executor);
    ~WakeupNotifier();
    WakeupNotifier(const WakeupNotifier&) = delete;
    WakeupNotifier& operator=(const WakeupNotifier&) = delete;

    // Wakes the current waiter, or stores the one pending wake-up.
    void notify();
    bool has_pending() const;

    // Waits for a wake-up or until `timeout` passes; true when woken.
    boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds timeout);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::api
