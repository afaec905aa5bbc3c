#pragma once
// Waiting in the call tests: for the event a check needs, never for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::test {

// Polls every `step` until the condition holds; the bound only guards against a hang.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(40),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quorvel::test
