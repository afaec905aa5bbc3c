#pragma once
// Presence of the selected direct peer. refresh_presence (presence.hpp) asks the server
// on a worker thread; the answer comes back to the GUI thread as one closure that sets
// `peer_online` and `peer_presence`. Requests may overlap (the window asks every 10 s and
// on every selection): an answer is shown only for the peer it was asked for while that
// peer is still selected, and never after the answer of a request started later.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/core/worker.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kPresenceUnknownText = "Статус неизвестен";
inline constexpr std::string_view kPresenceUnavailableText = "статус недоступен";
inline constexpr std::string_view kPeerOnlineText = "в сети";
inline constexpr std::string_view kPeerOfflineText = "не в сети";
inline constexpr std::string_view kPeerLastSeenText = "был(а) в сети ";

// Owned copies of what one request needs, taken on the GUI thread.
struct PresenceInputs {
    std::string access_token;
    Uuid peer_device_id;
    std::uint64_t request = 0;  // its number among the requests of this backend
    QtThreadHandle hand_back;
};

// How long ago `last_seen_ms` was, seen at `now_ms` (both ms since the Unix epoch):
// "только что" below a minute (a time in the future included), else whole minutes,
// hours or days with " мин. назад", " ч. назад" or " дн. назад". An age that overflows
// counts as the largest one.
std::string format_last_seen(std::int64_t last_seen_ms, std::int64_t now_ms);
// The same against the system clock (0 when it lies before the epoch).
std::string format_last_seen(std::int64_t last_seen_ms);

// The presence line of an answer, seen at `now_ms`.
std::string presence_text(const api::PresenceReply& reply, std::int64_t now_ms);

// Worker body: builds the runtime, asks the server, posts apply_presence_result.
void presence_worker(PresenceInputs inputs);

// The closure on the GUI thread.
void apply_presence_result(ChatBackend& backend, const Uuid& peer_device_id, std::uint64_t request,
                           Result<api::PresenceReply> reply);

}  // namespace quorvel::app
