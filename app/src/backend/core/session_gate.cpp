#include "backend/core/session_gate.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvel/api/session_owner.hpp"
#include "quorvel/sync/sync_loop.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

// How often a waiting operation looks again; the sync loop learns the owner with one request.
constexpr std::chrono::milliseconds kOwnerPoll{50};

}  // namespace

asio::awaitable<std::optional<std::string>> wait_for_own_session(
    std::string_view access_token, const Uuid& device_id,
    std::chrono::steady_clock::time_point deadline) {
    std::optional<asio::steady_timer> pause;
    while (true) {
        const api::SessionOwnerKnowledge known = api::known_session_owner(access_token);
        if (known.owner) {
            if (*known.owner == device_id) co_return std::nullopt;
            co_return std::string(sync::kStatusSessionElsewhere);
        }
        // The loop asks again only after its cycle's wait: no use waiting for that here.
        if (known.unanswered || std::chrono::steady_clock::now() >= deadline) {
            co_return std::string(sync::kStatusSessionUnchecked);
        }
        if (!pause) pause.emplace(co_await asio::this_coro::executor);
        pause->expires_after(kOwnerPoll);
        co_await pause->async_wait(asio::use_awaitable);
    }
}

}  // namespace quorvel::app
