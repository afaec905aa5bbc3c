#pragma once
// Delivery rosters: which devices may receive what is sent to a conversation, as the
// server lists them, held to what this device has verified. Fetched afresh for every
// send and for the senders of received events; never cached.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/chain.hpp"

namespace quorvel::multi_device {

struct VerifiedDeliveryRoster {
    // One boundary per account, in the server's order; sent unchanged with the event.
    std::vector<records::V2EventRoster> boundaries;
    // Every listed device but this one, ascending by device-id bytes, each id once.
    std::vector<records::DeliveryDevice> devices;
};

// GET /v2/conversations/{id}/delivery-roster, then verify_delivery_roster against the
// pinned trust state of client.store_path. When the roster names an own-account head
// beyond the pin, the pin is first moved forward (fetch_account_trust: the transitions
// after the pin, verified as its extension) and the roster is verified once more against
// the new pin; when that fetch fails, "delivery roster own account does not match pinned
// trust state" with the fetch's error as cause, and the pin stays. Errors: the transport
// error, "verified delivery roster rejected", "decode verified delivery roster", and those
// of verify_delivery_roster.
boost::asio::awaitable<Result<VerifiedDeliveryRoster>> fetch_delivery_roster(
    api::DeviceApiClient client, Uuid conversation_id);

// The checks of a decoded roster:
// - it names `conversation_id` and lists at least one account, else "verified delivery
//   roster binding mismatch";
// - every boundary head hash is unpadded base64url ("decode delivery trust head") of 32
//   bytes ("delivery trust head has invalid length");
// - the own account (that of `pinned`) is listed, its boundary equals the pinned
//   checkpoint ("delivery roster own account does not match pinned trust state"), and
//   each of its devices is active in `pinned` with the same keys ("delivery roster lists
//   an unverified own device"; a key bundle that does not decode or parse fails with its
//   own text).
Result<VerifiedDeliveryRoster> verify_delivery_roster(const records::DeliveryRoster& roster,
                                                      const Uuid& conversation_id,
                                                      const Uuid& own_device_id,
                                                      const trust::VerifiedRoster& pinned);

inline constexpr std::string_view kPeerAbsentText =
    "selected peer is absent from the verified delivery roster";
inline constexpr std::string_view kGroupContradictionText =
    "local group membership contradicts the verified delivery roster";

// kPeerAbsentText unless `peer_device_id` is one of the roster's devices.
Status verify_peer_in_roster(const VerifiedDeliveryRoster& roster, const Uuid& peer_device_id);

// kGroupContradictionText unless every member but `own_device_id` is one of the roster's
// devices. Listed devices that are not
// members are fine.
Status verify_group_members(const VerifiedDeliveryRoster& roster,
                            std::span<const Uuid> member_device_ids, const Uuid& own_device_id);

}  // namespace quorvel::multi_device
