#pragma once
// The realtime wake-up channel: a websocket on /v2/ws whose every text message wakes the sync
// loop. Its content is never read; pings are answered; after a close or an error it connects
// again after a constant pause, without limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "quorvel/api/client.hpp"
#include "quorvel/api/wakeup.hpp"

namespace quorvel::api {

struct RealtimeOptions {
    std::chrono::milliseconds retry_delay{2000};
    // Bounds TCP connect, TLS and the websocket handshake of one attempt.
    std::chrono::milliseconds handshake_timeout{15000};
};

// "https://" replaced by "wss://" everywhere in the base address, then "/v2/ws".
std::string realtime_url(std::string_view base_url);

// Runs until its runtime shuts down. `wakeup` must outlive the task and belong to the same
// single-threaded runtime.
boost::asio::awaitable<void> run_realtime_wakeup(ServerSession session, WakeupNotifier& wakeup,
                                                 RealtimeOptions options = {});

}  // namespace quorvel::api
