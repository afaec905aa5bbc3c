#include "quorvel/outbox/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/trust/canonical.hpp"

namespace quorvel::outbox {
namespace {

constexpr std::string_view kLegacyBlocked =
    "legacy outbox payload blocked: v2 re-encryption required";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return a + b;
}

}  // namespace

boost::asio::awaitable<Result<OutboxFlushResult>> flush_outbox(const api::ApiClient& client,
                                                               std::int64_t now_ms) {
    const store::ClientStore store{client.store_path};
    const auto started = std::chrono::steady_clock::now();
    // The flush's own clock: the caller's start time plus the time spent since.
    auto flush_now = [&] {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
        return saturating_add(now_ms, spent);
    };
    // The lease must outlive the request, or a slow reply lets another flush claim the item.
    const std::int64_t lease_ms =
        saturating_add(client.http.timeouts().request.count(), store::kOutboxLeaseMs);

    OutboxFlushResult result;
    auto claimed = store::claim_outbox_batch(store, now_ms, kFlushBatch);
    if (!claimed) co_return std::move(claimed).error();

    std::optional<Uuid> local_device;
    auto fail = [&](const store::OutboxItem& item, std::string_view text) -> Status {
        auto recorded = store::record_outbox_failure(store, item, flush_now(), text);
        if (!recorded) return std::move(recorded).error();
        if (*recorded) ++result.failed;
        return {};
    };

    for (const auto& item : *claimed) {
        if (item.event_kind != records::kEventKindOutbox) {
            if (auto s = fail(item, kLegacyBlocked); !s) co_return std::move(s).error();
            continue;
        }
        auto payload = json::read<records::V2OutboxPayload>(as_text(item.ciphertext));
        if (!payload) {
            // A damaged item is marked and skipped; the others still go out.
            auto error = std::move(payload).error().context("decode v2 outbox payload");
            if (auto s = fail(item, error.full()); !s) co_return std::move(s).error();
            continue;
        }
        auto held = store::renew_outbox_lease(store, item, saturating_add(flush_now(), lease_ms));
        if (!held) co_return std::move(held).error();
        if (!*held) continue;  // another flush owns this item now

        auto outcome = co_await api::send_v2_event(
            client, records::write_send_v2_event_request(item.client_event_id, item.conversation_id,
                                                         *payload));
        // A success reply that cannot be read ends the flush: the server may hold the
        // event, so the item stays claimed and is sent again (as the same event) after
        // its lease, rather than marked as failed.
        if (!outcome) co_return std::move(outcome).error();
        if (outcome->status == api::EventSendStatus::unauthorized) {
            if (auto s = fail(item, "authorization failed"); !s) co_return std::move(s).error();
            result.authorization_failed = true;
            break;
        }
        if (outcome->status == api::EventSendStatus::failed) {
            if (auto s = fail(item, outcome->failure); !s) co_return std::move(s).error();
            continue;
        }
        const auto& reply = *outcome->response;
        if (reply.rosters.empty()) {
            co_return Error("v2 send acknowledgement omitted roster boundaries");
        }
        if (!local_device) {
            auto account = store::load_local_account(store);
            if (!account) co_return std::move(account).error();
            if (!*account) co_return Error("local account is unavailable");
            local_device = (*account)->device_id;
        }
        store::SyncEvent event;
        event.event_order = reply.event_order;
        event.conversation_id = item.conversation_id;
        event.sender_device_id = *local_device;
        event.client_event_id = item.client_event_id;
        event.event_kind = std::string(records::kEventKindOlm);
        event.created_at = DateTime::from_unix_ms(now_unix_ms());
        event.ciphertext = item.ciphertext;
        if (auto s = store::mark_outbox_sent(store, item.client_event_id, event); !s) {
            co_return std::move(s).error();
        }
        ++result.sent;
    }
    co_return result;
}

Status enqueue_v2_delivery(const api::DeviceApiClient& client, const Uuid& conversation_id,
                           const Uuid& client_event_id, std::string_view content_kind,
                           std::span<const std::uint8_t> plaintext,
                           const std::vector<records::V2EventRoster>& rosters,
                           const std::vector<records::DeliveryDevice>& recipients,
                           std::int64_t now_ms) {
    if (recipients.empty() || recipients.size() > kMaxRecipients) {
        return Error("verified delivery roster has invalid recipient count");
    }
    std::vector<trust::DeliveryKeyBundle> bundles;
    for (const auto& recipient : recipients) {
        auto bytes = decode_base64url(recipient.key_bundle);
        if (!bytes) return std::move(bytes).error().context("decode verified delivery key bundle");
        auto bundle = trust::parse_delivery_key_bundle(*bytes);
        if (!bundle) return std::move(bundle).error();
        if (bundle->device_id != recipient.device_id) {
            return Error("delivery key bundle device binding mismatch");
        }
        bundles.push_back(*bundle);
    }
    // Checked before any sealing, so a bad item never costs Olm state.
    if (auto s = store::check_outbox_item(records::kEventKindOutbox, as_bytes("x"), content_kind,
                                          plaintext);
        !s) {
        return s;
    }

    const store::ClientStore store{client.store_path};
    const crypto::PickleKey key(client.e2ee_store_key);
    std::function<Result<std::string>(crypto::E2eeIdentity&)> seal =
        [&](crypto::E2eeIdentity& identity) -> Result<std::string> {
        records::V2OutboxPayload payload;
        payload.rosters = rosters;
        for (std::size_t i = 0; i < bundles.size(); ++i) {
            auto sealed = crypto::seal_trusted_device_content(
                identity, bundles[i], conversation_id, client_event_id, content_kind, plaintext);
            if (!sealed) return std::move(sealed).error();
            payload.envelopes.push_back(records::V2EventEnvelope{
                recipients[i].device_id, encode_base64url(as_bytes(*sealed))});
        }
        std::string written = json::write(payload);
        if (written.empty() || written.size() > store::kOutboxMaxBytes) {
            return Error("ciphertext must contain 1..=262144 bytes");
        }
        return written;
    };
    std::function<Status(store::Connection&, const std::string&)> write =
        [&](store::Connection& connection, const std::string& payload) -> Status {
        return store::insert_outbox_item_in(connection, client_event_id, conversation_id,
                                            records::kEventKindOutbox, as_bytes(payload),
                                            content_kind, plaintext, now_ms);
    };
    auto done = crypto_state::run_crypto_transaction<std::string>(store, key, seal, write);
    if (!done) return std::move(done).error();
    return {};
}

namespace {

// The roster's devices are the recipients: its verification already left this device out.
Status enqueue_for(const api::DeviceApiClient& client, const OutgoingContent& content,
                   const multi_device::VerifiedDeliveryRoster& roster) {
    return enqueue_v2_delivery(client, content.conversation_id, content.client_event_id,
                               content.content_kind, content.body, roster.boundaries,
                               roster.devices, content.created_at_ms);
}

}  // namespace

boost::asio::awaitable<Status> select_peer_devices(const api::DeviceApiClient& client,
                                                   const OutgoingContent& content,
                                                   const Uuid& peer_device_id,
                                                   const DeliveryRosterFetcher& fetch_roster) {
    auto roster = co_await fetch_roster(client, content.conversation_id);
    if (!roster) co_return std::move(roster).error();
    if (auto s = multi_device::verify_peer_in_roster(*roster, peer_device_id); !s) co_return s;
    co_return enqueue_for(client, content, *roster);
}

boost::asio::awaitable<Status> check_group_membership(const api::DeviceApiClient& client,
                                                      const OutgoingContent& content,
                                                      const std::vector<Uuid>& member_device_ids,
                                                      const DeliveryRosterFetcher& fetch_roster) {
    auto roster = co_await fetch_roster(client, content.conversation_id);
    if (!roster) co_return std::move(roster).error();
    if (auto s = multi_device::verify_group_members(*roster, member_device_ids, client.device_id);
        !s) {
        co_return s;
    }
    co_return enqueue_for(client, content, *roster);
}

}  // namespace quorvel::outbox
