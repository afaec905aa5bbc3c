#pragma once
// Delivery of outgoing events: sealing one copy per recipient device into an outbox item,
// and flushing due items to the server with POST /v2/events.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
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
#include "quorvel/store/outbox.hpp"

namespace quorvel::outbox {

inline constexpr std::uint32_t kFlushBatch = 32;
inline constexpr std::size_t kMaxRecipients = 3;

struct OutboxFlushResult {
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    bool authorization_failed = false;
};

// What became of an item the server refused as it was sealed.
struct ResealOutcome {
    enum class Kind {
        rosters_current,  // its roster boundaries are still the current ones
        resealed,         // sealed anew for the current roster; `payload` is stored
        cannot_reseal,    // the current roster cannot take it; `failure` tells why
    };
    Kind kind = Kind::rosters_current;
    std::optional<records::V2OutboxPayload> payload;
    std::string failure;
};

// Called by the flush for a claimed item the server refused (a 4xx other than 401, 408 and
// 429) together with the payload it sent. An error is a passing failure (the item is
// retried after its back-off; after a 403 the refusal counts as one of the session's).
using OutboxResealer = std::function<boost::asio::awaitable<Result<ResealOutcome>>(
    const store::OutboxItem&, const records::V2OutboxPayload&)>;

// Claims up to 32 due items and sends them one after another. A failure of one item (a
// legacy stored item, a transport failure, a refusing status) is recorded on that item
// (with back-off) and the flush goes on; a damaged stored item, which can never be sent, is
// set aside (store::park_outbox_item); 401/403 stops it. Items of one conversation go out
// in the order they were queued, messages and call records each on their own: once an item
// was not delivered, the later items of its conversation and kind in this batch are given
// back unsent (store::release_outbox_claim) and wait for it. Each claim's lease is
// extended past the request time-out right before its request, so a slow reply never lets
// another flush send the same item meanwhile. The flush ends with an error on a store
// failure, a missing local account, and a success reply that cannot be read or that
// acknowledges the send without roster boundaries; the item then stays claimed until its
// lease runs out and is sent again after it.
//
// An item is never sent unchanged once its roster boundaries are known to be out of date:
// with `reseal`, a refused item whose boundaries the current roster no longer names is
// sealed anew and sent once more in this flush; one that cannot be sealed anew is set
// aside with the reason (store::park_outbox_item). An item the server refuses for good
// (400, 404, 409, 410, 413, 422) with current boundaries, or after it was sealed anew, is set aside
// with the refusal, so that it holds nothing back. So is one refused with 403 when the
// roster check, made with the same session, shows that the session itself is accepted;
// otherwise a 403 stops the flush as a refused authorization. Without `reseal` nothing can
// tell a refusal of stale boundaries from one of the event, and every refusal is retried
// after its back-off.
boost::asio::awaitable<Result<OutboxFlushResult>> flush_outbox(const api::ApiClient& client,
                                                               std::int64_t now_ms,
                                                               const OutboxResealer& reseal = {});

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

// Seals a refused item anew when the conversation's verified delivery roster names other
// boundaries than the ones it was sealed for: the recipients are chosen as for a new send
// (the conversation's stored peer must be in the roster, or every stored group member
// but this device), and the sender's stored copy is sealed for them under the same
// client event id. The client is kept by the resealer.
OutboxResealer resealer_for(const api::DeviceApiClient& client, DeliveryRosterFetcher fetch_roster);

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
