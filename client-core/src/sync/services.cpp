/*
 * Connects the sync code to the outbox, the trust store and the multi-device calls. One roster
 * fetcher serves both the outbox checks and the service set, whose other two callbacks establish
 * account trust and look up the session's device.
 */
#include "quorvel/sync/services.hpp"

#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/multi_device/delivery.hpp"
#include "quorvel/store/trust.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;

outbox::DeliveryRosterFetcher verified_roster_fetcher() {
    return [](const api::DeviceApiClient& client, const Uuid& conversation_id) {
        return multi_device::fetch_delivery_roster(client, conversation_id);
    };
}

asio::awaitable<Status> select_peer_devices(const api::DeviceApiClient& client,
                                            const outbox::OutgoingContent& content,
                                            const Uuid& peer_device_id) {
    // Awaiting here keeps the temporary fetcher alive until the outbox call has finished. The
    // reference parameters are the caller's to keep alive for just as long.
    co_return co_await outbox::select_peer_devices(client, content, peer_device_id,
                                                   verified_roster_fetcher());
}

asio::awaitable<Status> check_group_membership(const api::DeviceApiClient& client,
                                               const outbox::OutgoingContent& content,
                                               const std::vector<Uuid>& member_device_ids) {
    co_return co_await outbox::check_group_membership(client, content, member_device_ids,
                                                      verified_roster_fetcher());
}

namespace {

// Inputs and token are taken by value because the coroutine frame must own them: references could
// dangle once it suspends.
asio::awaitable<Status> trust_step(SyncInputs inputs, std::string token) {
    const store::ClientStore store{inputs.store_path};
    auto checkpoint = store::load_trust_checkpoint(store);
    if (!checkpoint) co_return std::move(checkpoint).error();
    // A stored pin ends the step with success before the origin check and any fetch, so repeated
    // calls are cheap and do not refresh the pin.
    if (*checkpoint) co_return Status{};

    auto context = multi_device::check_multi_device_origin(inputs.store_path, inputs.base_url,
                                                           token, inputs.device_id);
    if (!context) co_return std::move(context).error();
    // The fetch comes first; the local account and the identity are read (the identity
    // created) only when the account's chain has to be founded.
    auto established = co_await multi_device::establish_account_trust(
        std::move(*context), inputs.e2ee_store_key, "windows");
    if (!established) co_return std::move(established).error();
    co_return Status{};
}

// A failed origin check returns its error before the session's device is fetched.
asio::awaitable<Result<std::optional<Uuid>>> session_owner(SyncInputs inputs, std::string token) {
    auto context = multi_device::check_multi_device_origin(inputs.store_path, inputs.base_url,
                                                           std::move(token), inputs.device_id);
    if (!context) co_return std::move(context).error();
    co_return co_await multi_device::fetch_session_device(std::move(*context));
}

}  // namespace

SyncServices default_sync_services() {
    SyncServices services;
    services.fetch_roster = verified_roster_fetcher();
    // This lambda is no coroutine itself. It copies `inputs` into trust_step's parameter during
    // the call, so the reference need not outlive the call.
    services.trust_step = [](const SyncInputs& inputs, std::string token) {
        return trust_step(inputs, std::move(token));
    };
    services.session_check = [](const SyncInputs& inputs, std::string token) {
        return session_owner(inputs, std::move(token));
    };
    return services;
}

}  // namespace quorvel::sync
