#include "quorvel/multi_device/delivery.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/trust/canonical.hpp"

namespace quorvel::multi_device {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRejected = "verified delivery roster rejected";
constexpr std::string_view kDecode = "decode verified delivery roster";
constexpr std::string_view kBinding = "verified delivery roster binding mismatch";
constexpr std::string_view kDecodeHead = "decode delivery trust head";
constexpr std::string_view kHeadLength = "delivery trust head has invalid length";
constexpr std::string_view kOwnBoundary =
    "delivery roster own account does not match pinned trust state";
constexpr std::string_view kOwnDevice = "delivery roster lists an unverified own device";
constexpr std::string_view kDecodeBundle = "decode verified delivery key bundle";
constexpr std::string_view kBundleBinding = "delivery key bundle device binding mismatch";
constexpr std::string_view kPeerAbsent = kPeerAbsentText;
constexpr std::string_view kGroupContradiction = kGroupContradictionText;

Error fail(std::string_view text) { return Error(std::string(text)); }

// A device of the own account (or one that carries the id of a verified device) must be
// exactly what this device verified: active, with the same keys.
Status check_verified_device(const records::DeliveryDevice& entry,
                             const trust::VerifiedRoster& pinned) {
    auto raw = decode_base64url(entry.key_bundle);
    if (!raw) return std::move(raw).error().context(std::string(kDecodeBundle));
    auto bundle = trust::parse_delivery_key_bundle(*raw);
    if (!bundle) return std::move(bundle).error();
    if (bundle->device_id != entry.device_id) return fail(kBundleBinding);
    auto verified = pinned.devices.find(entry.device_id);
    if (verified == pinned.devices.end() || verified->second.state != trust::DeviceState::active ||
        verified->second.signing_key != bundle->signing_key ||
        verified->second.olm_key != bundle->identity_key) {
        return fail(kOwnDevice);
    }
    return {};
}

// True when the roster names, for the own account, a head beyond the pinned one: a higher
// sequence at an epoch not below the pinned epoch. Only such a head can be an extension
// of the pin; any other difference is a rollback or a fork and stays refused.
bool names_own_head_beyond(const records::DeliveryRoster& roster,
                           const trust::TrustCheckpoint& pin) {
    for (const auto& account : roster.accounts) {
        if (account.account_id != pin.account_id) continue;
        return account.boundary.sequence > pin.sequence &&
               account.boundary.revocation_epoch >= pin.revocation_epoch;
    }
    return false;
}

// Moves the pin forward: fetches the transitions after it with the account's device list,
// verifies them as an extension of the pinned roster and stores the new head
// (fetch_account_trust). When another task moved the pin meanwhile, its verified state is
// taken instead. The pinned roster afterwards, or the fetch's error.
asio::awaitable<Result<trust::VerifiedRoster>> extend_pin(const api::DeviceApiClient& client,
                                                          const trust::TrustCheckpoint& pin) {
    auto context = check_multi_device_origin(client, client.device_id);
    if (!context) co_return std::move(context).error();
    auto fetched = co_await fetch_account_trust(std::move(*context));
    if (fetched) co_return std::move(fetched->roster);
    auto reloaded = load_pinned_roster(client.store_path);
    if (reloaded && *reloaded && !((*reloaded)->checkpoint == pin)) {
        co_return std::move(**reloaded);
    }
    co_return std::move(fetched).error();
}

bool listed(const VerifiedDeliveryRoster& roster, const Uuid& device_id) {
    return std::any_of(
        roster.devices.begin(), roster.devices.end(),
        [&](const records::DeliveryDevice& device) { return device.device_id == device_id; });
}

}  // namespace

Result<VerifiedDeliveryRoster> verify_delivery_roster(const records::DeliveryRoster& roster,
                                                      const Uuid& conversation_id,
                                                      const Uuid& own_device_id,
                                                      const trust::VerifiedRoster& pinned) {
    if (roster.conversation_id != conversation_id || roster.accounts.empty()) {
        return fail(kBinding);
    }
    const trust::TrustCheckpoint& own = pinned.checkpoint;
    VerifiedDeliveryRoster out;
    bool own_listed = false;
    for (const auto& account : roster.accounts) {
        auto head = decode_base64url(account.boundary.head_hash);
        if (!head) return std::move(head).error().context(std::string(kDecodeHead));
        if (head->size() != 32) return fail(kHeadLength);
        const bool is_own = account.account_id == own.account_id;
        if (is_own) {
            own_listed = true;
            if (account.boundary.sequence != own.sequence ||
                account.boundary.revocation_epoch != own.revocation_epoch ||
                !std::equal(head->begin(), head->end(), own.head_hash.begin())) {
                return fail(kOwnBoundary);
            }
        }
        out.boundaries.push_back({account.account_id, account.boundary.sequence,
                                  account.boundary.head_hash, account.boundary.revocation_epoch});
        for (const auto& device : account.devices) {
            // The server may not slip a device of this account past the verified chain,
            // nor pass off a verified device id with other keys under another account.
            if (is_own || pinned.devices.count(device.device_id) != 0) {
                auto checked = check_verified_device(device, pinned);
                if (!checked) return std::move(checked).error();
            }
            if (device.device_id != own_device_id) out.devices.push_back(device);
        }
    }
    if (!own_listed) return fail(kOwnBoundary);
    std::stable_sort(out.devices.begin(), out.devices.end(),
                     [](const records::DeliveryDevice& a, const records::DeliveryDevice& b) {
                         return a.device_id < b.device_id;
                     });
    out.devices.erase(
        std::unique(out.devices.begin(), out.devices.end(),
                    [](const records::DeliveryDevice& a, const records::DeliveryDevice& b) {
                        return a.device_id == b.device_id;
                    }),
        out.devices.end());
    return out;
}

asio::awaitable<Result<VerifiedDeliveryRoster>> fetch_delivery_roster(api::DeviceApiClient client,
                                                                      Uuid conversation_id) {
    auto pinned = load_pinned_roster(client.store_path);
    if (!pinned) co_return std::move(pinned).error();
    if (!*pinned) co_return fail(kRosterUnavailable);

    api::HttpReply reply = co_await api::api_get(
        client, "/v2/conversations/" + conversation_id.to_string() + "/delivery-roster");
    if (!reply.received()) co_return reply.transport_error();
    if (!reply.success()) co_return reply.status_error().context(std::string(kRejected));
    auto roster = json::read<records::DeliveryRoster>(reply.body);
    if (!roster) co_return std::move(roster).error().context(std::string(kDecode));
    auto verified = verify_delivery_roster(*roster, conversation_id, client.device_id, **pinned);
    if (verified || verified.error().message() != kOwnBoundary ||
        !names_own_head_beyond(*roster, (*pinned)->checkpoint)) {
        co_return verified;
    }
    // The own account's chain went on elsewhere (a device linked or revoked): move the pin
    // to the verified extension and check this roster once more against it.
    auto extended = co_await extend_pin(client, (*pinned)->checkpoint);
    if (!extended) co_return std::move(extended).error().context(std::string(kOwnBoundary));
    co_return verify_delivery_roster(*roster, conversation_id, client.device_id, *extended);
}

Status verify_peer_in_roster(const VerifiedDeliveryRoster& roster, const Uuid& peer_device_id) {
    if (!listed(roster, peer_device_id)) return fail(kPeerAbsent);
    return {};
}

Status verify_group_members(const VerifiedDeliveryRoster& roster,
                            std::span<const Uuid> member_device_ids, const Uuid& own_device_id) {
    for (const auto& member : member_device_ids) {
        if (member == own_device_id) continue;
        if (!listed(roster, member)) return fail(kGroupContradiction);
    }
    return {};
}

}  // namespace quorvel::multi_device
