#pragma once
// The check every operation that sends with the stored session makes before it flushes the
// outbox: only a session the server named as this device's is used. Another device's would
// send as that device (its peers could not open what this device sealed); one whose owner
// is not known yet waits for the sync loop, which asks the server before it uses the
// session for anything. What was queued stays in the outbox either way, and the loop sends
// it once it knows.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/uuid.hpp"

namespace quorvel::app {

// How long an operation waits at most for the sync loop to learn whose session it holds.
inline constexpr std::chrono::milliseconds kOwnSessionWait{30'000};

// Absent when `access_token`'s session is known to be `device_id`'s, or becomes known so
// before `deadline`; otherwise the status text that says why nothing is sent (the session
// is another device's, or whose it is could not be learnt: the server could not say when
// last asked, or nobody asked before the deadline).
boost::asio::awaitable<std::optional<std::string>> wait_for_own_session(
    std::string_view access_token, const Uuid& device_id,
    std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::app
