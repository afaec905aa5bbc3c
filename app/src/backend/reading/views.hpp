#pragma once
// The list rebuild: what the window shows of the conversation list and of the selected
// conversation's message window, read from the store on the GUI thread, filtered by the
// two searches, with the selection, the counts and revisions, the selected conversation's
// title, peer and safety code, and the unanswered incoming call offer. The Markdown of the
// new rows is rendered on a thread of its own afterwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backend/core/state.hpp"

class ChatBackend;

namespace quorvel::app {

// Conversation rows read per rebuild, and the most stored events of a message window.
inline constexpr std::uint32_t kConversationRowsLoaded = 200;
inline constexpr std::uint64_t kMessageRowsLoaded = 500;
// How far `load_older_messages` widens the window.
inline constexpr std::uint64_t kMessagePageStep = 50;
// An offer may claim to be issued this far in the future (clocks disagree) ...
inline constexpr std::int64_t kOfferClockSkewMs = 5000;
// ... and may live at most this long.
inline constexpr std::int64_t kOfferLongestLifetimeMs = 60000;
// The detail line shown when an incoming offer is found.
inline constexpr const char* kIncomingCallDetail = "Ключ звонка получен через E2EE-канал";

// Rebuilds everything the window shows (GUI thread). Without a store it does nothing.
void refresh_views(ChatBackend& backend);

// The newest offer from another device in `rows` that is still valid at `now_ms` and that
// no later row answers, rejects or hangs up; its index in `rows`.
// `settled` names offers this device has already answered or declined; they are skipped.
std::optional<std::size_t> find_incoming_call_offer(
    const std::vector<MessageRow>& rows, std::int64_t now_ms,
    const std::function<bool(const Uuid&)>& settled = {});

}  // namespace quorvel::app
