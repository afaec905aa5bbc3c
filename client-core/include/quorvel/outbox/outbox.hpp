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
#include "quorvel/multi_device/delivery.hpp"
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

// Claims up to 32 due items and sends them one after another. A failure of one item (a
// legacy or damaged stored item, a transport failure, a refusing status) is recorded on
// that item (with back-off) and the flush goes on; 401/403 stops it. Each claim's lease is
// extended past the request time-out right before its request, so a slow reply never lets
// another flush send the same item meanwhile. The flush ends with an error on a store
// failure, a missing local account, and a success reply that cannot be read or that
// acknowledges the send without roster boundaries; the item then stays claimed until its
// lease runs out and is sent again after it.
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

// Fetches and verifies the delivery roster of one conversation (normally
// multi_device::fetch_delivery_roster; its devices are every listed device but this one).
using DeliveryRosterFetcher =
    std::function<boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>>(
        const api::DeviceApiClient&, const Uuid& conversation_id)>;

// Sending to a direct chat: fetches the conversation's verified delivery roster, checks that
// the peer is one of its devices (multi_device::verify_peer_in_roster: "selected peer is
// absent from the verified delivery roster"), then queues the content: enqueue_v2_delivery
// seals it for every device of the roster (not only the peer) and stores the outbox item.
// Nothing is sent here; the next flush sends it. A failed fetch gives the fetch's error.
boost::asio::awaitable<Status> select_peer_devices(const api::DeviceApiClient& client,
                                                   const OutgoingContent& content,
                                                   const Uuid& peer_device_id,
                                                   const DeliveryRosterFetcher& fetch_roster);

// Sending to a group: fetches the verified delivery roster, checks that every locally stored
// member other than this device is one of its devices (multi_device::verify_group_members:
// "local group membership contradicts the verified delivery roster"), then queues the
// content for every device of the roster as select_peer_devices does.
boost::asio::awaitable<Status> check_group_membership(const api::DeviceApiClient& client,
                                                      const OutgoingContent& content,
                                                      const std::vector<Uuid>& member_device_ids,
                                                      const DeliveryRosterFetcher& fetch_roster);

}  // namespace quorvel::outbox
