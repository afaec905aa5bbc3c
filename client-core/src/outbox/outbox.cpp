#include "quorvel/outbox/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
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

// A refusal of the request as it was sealed: the same bytes would be refused again.
bool refused_as_sealed(unsigned status) {
    return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 &&
           status != 429;
}

// A refusal of the event itself, which no later attempt of the same event changes: among
// them an event too large (413) or well formed but unacceptable (422), which the same bytes
// meet every time.
bool refused_for_good(unsigned status) {
    return status == 400 || status == 404 || status == 409 || status == 410 || status == 413 ||
           status == 422;
}

}  // namespace

boost::asio::awaitable<Result<OutboxFlushResult>> flush_outbox(const api::ApiClient& client,
                                                               std::int64_t now_ms,
                                                               const OutboxResealer& reseal) {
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
    auto park = [&](const store::OutboxItem& item, std::string_view text) -> Status {
        auto parked = store::park_outbox_item(store, item, text);
        if (!parked) return std::move(parked).error();
        if (*parked) ++result.failed;
        return {};
    };
    // Conversations whose earlier item this flush did not deliver, with the kind of that
    // item (message or call record): their later items of that kind wait for it, so that a
    // conversation reaches the server in the order it was queued.
    std::set<std::pair<Uuid, bool>> held_back;

    for (const auto& item : *claimed) {
        if (item.event_kind != records::kEventKindOutbox) {
            if (auto s = fail(item, kLegacyBlocked); !s) co_return std::move(s).error();
            continue;
        }
        const auto lane = std::make_pair(item.conversation_id, item.call_record);
        if (held_back.contains(lane)) {
            auto released = store::release_outbox_claim(store, item);
            if (!released) co_return std::move(released).error();
            continue;
        }
        auto payload = json::read<records::V2OutboxPayload>(as_text(item.ciphertext));
        if (!payload) {
            // A damaged item can never be sent: it is marked and set aside, and neither the
            // flush nor its conversation waits for it.
            auto error = std::move(payload).error().context("decode v2 outbox payload");
            if (auto s = park(item, error.full()); !s) co_return std::move(s).error();
            continue;
        }
        records::V2OutboxPayload sending = std::move(*payload);
        bool resealed = false;
        bool parked = false;
        std::optional<api::EventSendOutcome> accepted;
        while (true) {
            auto held =
                store::renew_outbox_lease(store, item, saturating_add(flush_now(), lease_ms));
            if (!held) co_return std::move(held).error();
            if (!*held) break;  // another flush owns this item now

            auto outcome = co_await api::send_v2_event(
                client, records::write_send_v2_event_request(item.client_event_id,
                                                             item.conversation_id, sending));
            // A success reply that cannot be read ends the flush: the server may hold the
            // event, so the item stays claimed and is sent again (as the same event) after
            // its lease, rather than marked as failed.
            if (!outcome) co_return std::move(outcome).error();
            if (outcome->status == api::EventSendStatus::accepted) {
                accepted = std::move(*outcome);
                break;
            }
            // A 403 may be about the session or about this event. The roster check below
            // asks the server with the same session: when it answers, the session is good and
            // the refusal is the event's.
            const bool forbidden = outcome->http_status == 403 && reseal;
            const auto refuse_authorization = [&]() -> Status {
                if (auto s = fail(item, "authorization failed"); !s) return s;
                result.authorization_failed = true;
                return {};
            };
            if (outcome->status == api::EventSendStatus::unauthorized && !forbidden) {
                if (auto s = refuse_authorization(); !s) co_return std::move(s).error();
                break;
            }
            const std::string refusal = forbidden ? "server returned HTTP 403" : outcome->failure;
            // Refused as sealed. Once the roster boundaries it carries are out of date the
            // same bytes are never sent again: the item is sealed anew for the current roster
            // (once per flush) or set aside with the reason. A refusal for good with current
            // boundaries sets the item aside as it is: it would be refused on every attempt,
            // and it must not hold its conversation back.
            if (reseal && (forbidden || refused_as_sealed(outcome->http_status))) {
                if (!resealed) {
                    auto again = co_await reseal(item, sending);
                    if (!again) {
                        if (forbidden) {
                            if (auto s = refuse_authorization(); !s) {
                                co_return std::move(s).error();
                            }
                            break;
                        }
                        std::string text =
                            refusal + "; delivery roster check failed: " + again.error().full();
                        if (auto s = fail(item, text); !s) co_return std::move(s).error();
                        break;
                    }
                    if (again->kind == ResealOutcome::Kind::resealed && again->payload) {
                        sending = std::move(*again->payload);
                        resealed = true;
                        continue;
                    }
                    if (again->kind == ResealOutcome::Kind::cannot_reseal) {
                        std::string text = refusal +
                                           "; delivery roster changed and the item cannot be "
                                           "sealed again: " +
                                           again->failure;
                        if (auto s = park(item, text); !s) co_return std::move(s).error();
                        parked = true;
                        break;
                    }
                }
                if (forbidden || refused_for_good(outcome->http_status)) {
                    if (auto s = park(item, refusal); !s) co_return std::move(s).error();
                    parked = true;
                    break;
                }
            }
            if (auto s = fail(item, refusal); !s) co_return std::move(s).error();
            break;
        }
        if (result.authorization_failed) break;
        if (!accepted) {
            if (!parked) held_back.insert(lane);
            continue;
        }
        const auto& reply = *accepted->response;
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
        if (resealed) {
            const std::string written = json::write(sending);
            event.ciphertext.assign(written.begin(), written.end());
        } else {
            event.ciphertext = item.ciphertext;
        }
        if (auto s = store::mark_outbox_sent(store, item.client_event_id, event); !s) {
            co_return std::move(s).error();
        }
        ++result.sent;
    }
    co_return result;
}

namespace {

// The key bundles of the recipient devices (1..=3), after the checks of an item: run before
// any sealing, so a bad item never costs Olm state.
Result<std::vector<trust::DeliveryKeyBundle>> recipient_bundles(
    const std::vector<records::DeliveryDevice>& recipients, std::string_view content_kind,
    std::span<const std::uint8_t> plaintext) {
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
        return std::move(s).error();
    }
    return bundles;
}

// Seals the plaintext once per recipient device, in the given order, into a V2OutboxPayload
// and hands its JSON to `write` inside the crypto transaction that stores the new Olm state.
Result<std::string> seal_v2_payload(
    const api::DeviceApiClient& client, const Uuid& conversation_id, const Uuid& client_event_id,
    std::string_view content_kind, std::span<const std::uint8_t> plaintext,
    const std::vector<records::V2EventRoster>& rosters,
    const std::vector<records::DeliveryDevice>& recipients,
    const std::vector<trust::DeliveryKeyBundle>& bundles,
    const std::function<Status(store::Connection&, const std::string&)>& write) {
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
    return crypto_state::run_crypto_transaction<std::string>(store, key, seal, write);
}

}  // namespace

Status enqueue_v2_delivery(const api::DeviceApiClient& client, const Uuid& conversation_id,
                           const Uuid& client_event_id, std::string_view content_kind,
                           std::span<const std::uint8_t> plaintext,
                           const std::vector<records::V2EventRoster>& rosters,
                           const std::vector<records::DeliveryDevice>& recipients,
                           std::int64_t now_ms) {
    std::function<Status(store::Connection&, const std::string&)> write =
        [&](store::Connection& connection, const std::string& payload) -> Status {
        return store::insert_outbox_item_in(connection, client_event_id, conversation_id,
                                            records::kEventKindOutbox, as_bytes(payload),
                                            content_kind, plaintext, now_ms);
    };
    auto bundles = recipient_bundles(recipients, content_kind, plaintext);
    if (!bundles) return std::move(bundles).error();
    auto done = seal_v2_payload(client, conversation_id, client_event_id, content_kind, plaintext,
                                rosters, recipients, *bundles, write);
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

namespace {

bool same_boundaries(const std::vector<records::V2EventRoster>& a,
                     const std::vector<records::V2EventRoster>& b) {
    auto key = [](const records::V2EventRoster& r) {
        return std::tie(r.account_id, r.sequence, r.head_hash, r.revocation_epoch);
    };
    auto sorted = [&](std::vector<records::V2EventRoster> list) {
        std::sort(list.begin(), list.end(),
                  [&](const auto& x, const auto& y) { return key(x) < key(y); });
        return list;
    };
    auto left = sorted(a);
    auto right = sorted(b);
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [&](const auto& x, const auto& y) { return key(x) == key(y); });
}

// The check a new send to this conversation makes, with the same checks and texts: its
// stored peer device must be in the roster, or else every stored member but this device.
// The outer error is a store failure; the inner one the refusal.
Result<Status> check_recipients_again(const store::ClientStore& store, const Uuid& own_device_id,
                                      const Uuid& conversation_id,
                                      const multi_device::VerifiedDeliveryRoster& roster) {
    auto peer = store::load_conversation_peer_device(store, conversation_id);
    if (!peer) return std::move(peer).error();
    if (*peer) return multi_device::verify_peer_in_roster(roster, **peer);
    auto members = store::load_conversation_members(store, conversation_id);
    if (!members) return std::move(members).error();
    if (members->empty()) return Status(Error("conversation has no stored peer or members"));
    std::vector<Uuid> ids;
    ids.reserve(members->size());
    for (const auto& text : *members) {
        auto member = Uuid::parse(text);
        if (!member) return std::move(member).error();
        ids.push_back(*member);
    }
    return multi_device::verify_group_members(roster, ids, own_device_id);
}

}  // namespace

OutboxResealer resealer_for(const api::DeviceApiClient& client,
                            DeliveryRosterFetcher fetch_roster) {
    return [client, fetch_roster = std::move(fetch_roster)](const store::OutboxItem& item,
                                                            const records::V2OutboxPayload& sent)
               -> boost::asio::awaitable<Result<ResealOutcome>> {
        using Kind = ResealOutcome::Kind;
        auto delivery = co_await fetch_roster(client, item.conversation_id);
        if (!delivery) co_return std::move(delivery).error();
        if (same_boundaries(delivery->boundaries, sent.rosters)) {
            co_return ResealOutcome{Kind::rosters_current, std::nullopt, {}};
        }
        const store::ClientStore store{client.store_path};
        auto checked =
            check_recipients_again(store, client.device_id, item.conversation_id, *delivery);
        if (!checked) co_return std::move(checked).error();
        if (!*checked) {
            co_return ResealOutcome{Kind::cannot_reseal, std::nullopt, checked->error().message()};
        }
        auto content = store::load_outbox_content(store, item.client_event_id);
        if (!content) co_return std::move(content).error();
        if (!*content) {
            co_return ResealOutcome{Kind::cannot_reseal, std::nullopt,
                                    "the sender's copy of the event is not stored"};
        }

        const auto& recipients = delivery->devices;
        const std::string& content_kind = (*content)->content_kind;
        const Bytes& plaintext = (*content)->plaintext;
        auto bundles = recipient_bundles(recipients, content_kind, plaintext);
        if (!bundles) {
            co_return ResealOutcome{Kind::cannot_reseal, std::nullopt, bundles.error().full()};
        }

        std::function<Status(store::Connection&, const std::string&)> write =
            [&](store::Connection& connection, const std::string& payload) -> Status {
            auto replaced = store::replace_outbox_payload_in(connection, item, as_bytes(payload));
            if (!replaced) return std::move(replaced).error();
            // A lost claim must not advance the Olm state: the transaction rolls back.
            if (!*replaced) return Error("outbox claim was lost");
            return {};
        };
        auto sealed =
            seal_v2_payload(client, item.conversation_id, item.client_event_id, content_kind,
                            plaintext, delivery->boundaries, recipients, *bundles, write);
        if (!sealed) co_return std::move(sealed).error();
        auto payload = json::read<records::V2OutboxPayload>(*sealed);
        if (!payload) co_return std::move(payload).error().context("decode v2 outbox payload");
        co_return ResealOutcome{Kind::resealed, std::move(*payload), {}};
    };
}

}  // namespace quorvel::outbox
