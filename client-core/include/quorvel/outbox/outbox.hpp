#pragma once
// Delivery of outgoing events: sealing one copy per recipient device into an outbox item,
// and flushing due items to the server with POST /v2/events.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/records/trust.hpp"

namespace quorvel::outbox {

inline constexpr std::uint32_t kFlushBatch = 32;
inline constexpr std::size_t kMaxRecipients = 3;

struct OutboxFlushResult {
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    bool authorization_failed = false;
};

// Claims up to 32 due items and sends them one after another. A failure of one item is
// recorded on that item (with back-off) and the flush goes on; 401/403 stops it. Each
// claim's lease is extended past the request time-out right before its request, so a slow
// reply never lets another flush send the same item meanwhile. Errors end the flush only
// for store failures and a missing local account.
boost::asio::awaitable<Result<OutboxFlushResult>> flush_outbox(const api::ApiClient& client,
                                                               std::int64_t now_ms);

// Seals `plaintext` once per recipient device (1..=3, in the given order) and stores the
// item, the sender's own copy and the new crypto snapshot in one transaction. Nothing is
// written when any step fails. No network traffic.
Status enqueue_v2_delivery(const api::DeviceApiClient& client, const Uuid& conversation_id,
                           const Uuid& client_event_id, std::string_view content_kind,
                           std::span<const std::uint8_t> plaintext,
                           const std::vector<records::V2EventRoster>& rosters,
                           const std::vector<records::DeliveryDevice>& recipients,
                           std::int64_t now_ms);

// One outgoing content before sealing.
struct OutgoingContent {
    Uuid conversation_id;
    Uuid client_event_id;
    std::string content_kind;
    std::vector<std::uint8_t> body;
    std::int64_t created_at_ms = 0;
};

// A verified delivery roster reduced to what sending needs: the trust boundary of every
// recipient account, and every device entry.
struct VerifiedDelivery {
    std::vector<records::V2EventRoster> rosters;
    std::vector<records::DeliveryDevice> devices;
};

// Fetches and verifies the delivery roster of one conversation.
using DeliveryRosterFetcher = std::function<boost::asio::awaitable<Result<VerifiedDelivery>>(
    const api::DeviceApiClient&, const Uuid& conversation_id)>;

// The recipient devices of a verified roster: every device but this one.
std::vector<records::DeliveryDevice> recipients_of(const VerifiedDelivery& delivery,
                                                   const Uuid& own_device_id);

// Direct chat: the peer must be a device of the verified roster ("selected peer is absent
// from the verified delivery roster"), then the content is queued for the roster's devices.
boost::asio::awaitable<Status> select_peer_devices(const api::DeviceApiClient& client,
                                                   const OutgoingContent& content,
                                                   const Uuid& peer_device_id,
                                                   const DeliveryRosterFetcher& fetch_roster);

// Group: every locally stored member other than this device must be a device of the
// verified roster ("local group membership contradicts the verified delivery roster").
boost::asio::awaitable<Status> check_group_membership(const api::DeviceApiClient& client,
                                                      const OutgoingContent& content,
                                                      const std::vector<Uuid>& member_device_ids,
                                                      const DeliveryRosterFetcher& fetch_roster);

}  // namespace quorvel::outbox
