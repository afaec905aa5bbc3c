#pragma once
// The sync loop's and the senders' trust services, backed by the multi-device code.

#include "quorvel/outbox/outbox.hpp"
#include "quorvel/sync/sync_loop.hpp"

namespace quorvel::sync {

// Fetches and verifies a conversation's delivery roster against the pinned trust state.
outbox::DeliveryRosterFetcher verified_roster_fetcher();

// Sending to a direct chat's peer or to a group's locally stored members, with the
// conversation's verified delivery roster (see outbox::select_peer_devices and
// outbox::check_group_membership for the checks and texts).
boost::asio::awaitable<Status> select_peer_devices(const api::DeviceApiClient& client,
                                                   const outbox::OutgoingContent& content,
                                                   const Uuid& peer_device_id);
boost::asio::awaitable<Status> check_group_membership(const api::DeviceApiClient& client,
                                                      const outbox::OutgoingContent& content,
                                                      const std::vector<Uuid>& member_device_ids);

// The trust step, the roster fetcher and the session check of a normal run. The trust step
// reads only the stored checkpoint when one is pinned; otherwise it fetches the account's
// trust chain, creating the genesis (platform "windows") when the server has no chain yet.
// The session check asks the account's device list which device the session is.
SyncServices default_sync_services();

}  // namespace quorvel::sync
