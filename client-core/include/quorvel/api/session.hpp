#pragma once
// The stored session in the secret-store entry "default-session" and its refresh through
// POST /v2/sessions/refresh. All failures are plain user-facing texts.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/records/session.hpp"

namespace quorvel::api {

using records::StoredSession;

// Reaches the Secret Service for the session entry ("Windows Credential Manager недоступен").
Result<void> open_session_store_entry();
// The stored session; a text that is not a session record is a bare access token.
Result<StoredSession> load_stored_session();
// Replaces the entry with the session's compact JSON text.
Result<void> save_stored_session(const StoredSession& session);

struct RefreshOptions {
    HttpTimeouts timeouts{std::nullopt, std::chrono::seconds(10)};
    // A refreshed session is the only copy of the new tokens (the old refresh token is spent),
    // so a failed save is tried again before the refresh gives up.
    int save_attempts = 4;
    std::chrono::milliseconds save_retry_delay{250};
    // Replaces save_stored_session (tests provoke save failures through it).
    std::function<Result<void>(const StoredSession&)> save;
};

// Exchanges the refresh token for a new session, serialised process-wide: while one caller
// refreshes, the others wait without blocking their thread, and a caller whose token was
// already exchanged by another gets the newer stored session without a request. Runs on a
// worker's single-threaded runtime (the secret-store calls block that thread briefly).
boost::asio::awaitable<Result<StoredSession>> refresh_device_session(StoredSession current,
                                                                     std::string base_url,
                                                                     RefreshOptions options = {});

}  // namespace quorvel::api
