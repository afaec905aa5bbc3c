#include "quorvel/sync/sync_loop.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <map>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session_owner.hpp"
#include "quorvel/base/datetime.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/blobs/blobs.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;

void SyncSink::apply_session_owner(bool this_device) {
    if (!this_device) apply_sync_status(std::string(kStatusSessionElsewhere));
}

bool SyncSink::apply_session_unchecked() {
    return apply_sync_progress(false, std::string(kStatusSessionUnchecked));
}

std::string sync_counts_status(std::uint64_t sent, std::uint64_t received,
                               std::uint64_t decrypted) {
    return "E2EE sync: отправлено " + std::to_string(sent) + ", получено " +
           std::to_string(received) + ", расшифровано " + std::to_string(decrypted);
}

std::string store_reopened_status(const Error& cause) {
    return std::string(kStatusStoreReopened) + cause.full();
}

bool session_needs_refresh(const api::StoredSession& session, std::int64_t now_ms) {
    if (!session.access_expires_at) return false;
    auto expiry = parse_rfc3339(*session.access_expires_at);
    if (!expiry) return false;
    const std::int64_t limit = now_ms > std::numeric_limits<std::int64_t>::max() - kRefreshMarginMs
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : now_ms + kRefreshMarginMs;
    return expiry->unix_ms() <= limit;
}

// ---------------------------------------------------------------- what is pending

void PendingEventWatermark::note_stored(std::uint64_t event_order) {
    if (!through_) return;  // nothing known yet: the next scan reads everything
    if (event_order > static_cast<std::uint64_t>(*through_)) return;  // above the mark
    waiting_.insert(static_cast<std::int64_t>(event_order));
}

Result<store::UndecryptedScan> PendingEventWatermark::scan(store::Connection& connection) const {
    const std::string_view kinds[] = {records::kEventKindOlm, records::kEventKindOlmGroup};
    const std::vector<std::int64_t> waiting(waiting_.begin(), waiting_.end());
    return store::scan_undecrypted_events(connection, kinds, through_.value_or(-1), waiting);
}

void PendingEventWatermark::advance(std::int64_t highest_scanned,
                                    std::span<const std::int64_t> left_for_later) {
    // Everything at or below the old mark was done or waiting, and the scan read every
    // waiting event and everything above the mark up to the highest sequence it saw.
    through_ = std::max(through_.value_or(0), highest_scanned);
    waiting_ = std::set<std::int64_t>(left_for_later.begin(), left_for_later.end());
}

// ---------------------------------------------------------------- pages

asio::awaitable<Result<std::uint64_t>> pull_sync_pages(const api::ApiClient& client,
                                                       PendingEventWatermark* pending_events) {
    const store::ClientStore store{client.store_path};
    auto stored = store::get_client_metadata(store, store::metadata_key::kSyncCursor);
    if (!stored) co_return std::move(stored).error();
    std::optional<std::string> cursor = *stored;
    std::uint64_t received = 0;
    bool recovery_used = false;

    while (true) {
        auto reply = co_await api::fetch_sync_page(client, cursor);
        if (!reply) co_return std::move(reply).error();
        if (reply->status == 409) {
            auto conflict = json::read<records::SyncErrorResponse>(reply->body);
            if (!conflict) co_return std::move(conflict).error().context("decode v2 sync conflict");
            if (!recovery_used && conflict->code == "cursor_stale") {
                auto recovered = co_await api::recover_sync_cursor(client);
                if (!recovered) co_return std::move(recovered).error();
                if (auto s = store::set_client_metadata(store, store::metadata_key::kSyncCursor,
                                                        recovered->cursor);
                    !s) {
                    co_return std::move(s).error();
                }
                cursor = recovered->cursor;
                recovery_used = true;
                continue;
            }
            co_return Error("v2 sync conflict " + conflict->code + ": " + conflict->message +
                            " (retryable=" + (conflict->retryable ? "true" : "false") + ")");
        }
        if (reply->status >= 400 && reply->status <= 599) co_return Error("v2 sync rejected");
        auto page = json::read<records::SyncV2Response>(reply->body);
        if (!page) co_return std::move(page).error().context("decode v2 sync page");
        auto decoded = records::decode_sync_event_ciphertexts(*page);
        if (!decoded) co_return std::move(decoded).error();
        received += page->events.size();

        std::vector<store::SyncEvent> events;
        events.reserve(page->events.size());
        for (std::size_t i = 0; i < page->events.size(); ++i) {
            const auto& e = page->events[i];
            events.push_back(store::SyncEvent{e.event_order, e.conversation_id, e.sender_device_id,
                                              e.client_event_id, e.event_kind,
                                              std::move((*decoded)[i]), e.created_at});
        }
        if (auto s = store::store_sync_page(store, events, page->next_cursor); !s) {
            co_return std::move(s).error();
        }
        if (pending_events) {
            for (const auto& event : events) pending_events->note_stored(event.event_order);
        }
        if (page->has_more) {
            cursor = page->next_cursor;
            continue;
        }
        auto acked = co_await api::acknowledge_sync(client, page->next_cursor);
        if (!acked) co_return std::move(acked).error();
        co_return received;
    }
}

// ---------------------------------------------------------------- decryption

namespace {

struct ConversationBatch {
    std::vector<store::UndecryptedEvent> events;
    std::map<Uuid, trust::DeliveryKeyBundle> senders;
};

struct OpenedBatch {
    std::vector<store::DecryptedMessage> messages;
    std::uint64_t decrypted = 0;
    std::uint64_t undecryptable = 0;
};

}  // namespace

Result<store::Connection> open_decryption_connection(const std::string& store_path) {
    auto connection = store::open_store_connection(store::ClientStore{store_path});
    if (!connection) return connection;
    // A decryption commit need not reach the disk at once: its events are already stored
    // for good, and losing the commit in a power cut takes the crypto snapshot back with
    // the contents, so the same events are opened again on the next cycle. The next write
    // that does sync (a stored page, a queued message) carries it along.
    if (auto s = connection->execute("PRAGMA synchronous = NORMAL"); !s) {
        return std::move(s).error();
    }
    return connection;
}

asio::awaitable<DecryptionOutcome> decrypt_pending_events(
    const api::DeviceApiClient& client, const outbox::DeliveryRosterFetcher& fetch_roster) {
    auto connection = open_decryption_connection(client.store_path);
    if (!connection) {
        DecryptionOutcome outcome;
        outcome.failure = std::move(connection).error();
        co_return outcome;
    }
    co_return co_await decrypt_pending_events(client, fetch_roster, *connection);
}

asio::awaitable<DecryptionOutcome> decrypt_pending_events(
    const api::DeviceApiClient& client, const outbox::DeliveryRosterFetcher& fetch_roster,
    store::Connection& connection) {
    PendingEventWatermark nothing_known;
    co_return co_await decrypt_pending_events(client, fetch_roster, connection, nothing_known);
}

asio::awaitable<DecryptionOutcome> decrypt_pending_events(
    const api::DeviceApiClient& client, const outbox::DeliveryRosterFetcher& fetch_roster,
    store::Connection& connection, PendingEventWatermark& pending_events) {
    DecryptionOutcome outcome;
    auto scanned = pending_events.scan(connection);
    if (!scanned) {
        outcome.failure = std::move(scanned).error();
        co_return outcome;
    }
    // Whatever this step does not commit is read again by the next one.
    std::vector<std::int64_t> left_for_later;
    auto leave = [&left_for_later](const std::vector<store::UndecryptedEvent>& events) {
        for (const auto& event : events) left_for_later.push_back(event.server_sequence);
    };
    const std::int64_t highest_scanned = scanned->highest_sequence;
    auto finish = [&]() -> DecryptionOutcome {
        pending_events.advance(highest_scanned, left_for_later);
        return std::move(outcome);
    };
    auto* pending = &scanned->events;
    // Conversations in ascending id order; 1:1 events before group events within each.
    std::stable_partition(pending->begin(), pending->end(), [](const auto& event) {
        return event.event_kind == records::kEventKindOlm;
    });
    std::map<Uuid, ConversationBatch> by_conversation;
    for (auto& event : *pending) {
        by_conversation[event.conversation_id].events.push_back(std::move(event));
    }
    if (by_conversation.empty()) co_return finish();

    // Rosters come from the network, so they are all fetched before the crypto lock.
    std::vector<ConversationBatch*> ready;
    for (auto& [conversation_id, batch] : by_conversation) {
        auto roster = co_await fetch_roster(client, conversation_id);
        Status bundles_ok;
        if (roster) {
            for (const auto& device : roster->devices) {
                auto bundle = crypto::decode_sender_delivery_bundle(device);
                if (!bundle) {
                    bundles_ok = std::move(bundle).error();
                    break;
                }
                batch.senders[device.device_id] = *bundle;
            }
        } else {
            bundles_ok = std::move(roster).error();
        }
        if (!bundles_ok) {
            // Left for the next cycle: a roster that cannot be read now may be readable then.
            outcome.deferred += batch.events.size();
            leave(batch.events);
            if (!outcome.failure) outcome.failure = std::move(bundles_ok).error();
            continue;
        }
        ready.push_back(&batch);
    }
    if (ready.empty()) co_return finish();

    std::function<Result<OpenedBatch>(crypto::E2eeIdentity&)> open =
        [&](crypto::E2eeIdentity& identity) -> Result<OpenedBatch> {
        OpenedBatch opened;
        for (const auto* batch : ready) {
            for (const auto& event : batch->events) {
                auto content = [&]() -> Result<crypto::BoundContent> {
                    auto sender = batch->senders.find(event.sender_device_id);
                    if (sender == batch->senders.end()) {
                        return Error("event sender is absent from verified delivery roster");
                    }
                    auto envelope = records::sealed_message_for_device(
                        event.event_kind, event.conversation_id, event.client_event_id,
                        event.ciphertext, client.device_id);
                    if (!envelope) return std::move(envelope).error();
                    auto bound = crypto::open_trusted_device_envelope(
                        identity, sender->second, as_text(*envelope), event.conversation_id,
                        event.client_event_id);
                    if (!bound) return bound;
                    if (bound->body.empty()) return Error("decrypted E2EE content is empty");
                    return bound;
                }();
                if (content) {
                    opened.messages.push_back(store::DecryptedMessage{
                        event.client_event_id, std::move(content->content_kind),
                        std::move(content->body)});
                    ++opened.decrypted;
                } else {
                    // Recorded, not retried: one broken event must not hold back the rest.
                    const std::string reason = content.error().full();
                    opened.messages.push_back(store::DecryptedMessage{
                        event.client_event_id, std::string(store::kUndecryptableContentKind),
                        Bytes(reason.begin(), reason.end())});
                    ++opened.undecryptable;
                }
            }
        }
        return opened;
    };
    std::vector<Uuid> conversations;
    for (const auto* batch : ready) conversations.push_back(batch->events.front().conversation_id);
    std::function<Status(store::Connection&, const OpenedBatch&)> write =
        [&conversations](store::Connection& connection, const OpenedBatch& batch) -> Status {
        return store::store_decrypted_batch(connection, batch.messages, conversations);
    };
    auto committed = crypto_state::run_crypto_transaction<OpenedBatch>(
        connection, crypto::PickleKey(client.e2ee_store_key), open, write);
    if (!committed) {
        for (const auto* batch : ready) {
            outcome.deferred += batch->events.size();
            leave(batch->events);
        }
        if (!outcome.failure) outcome.failure = std::move(committed).error();
        co_return finish();
    }
    outcome.decrypted = committed->decrypted;
    outcome.undecryptable = committed->undecryptable;
    co_return finish();
}

// ---------------------------------------------------------------- the loop

namespace {

void notify_new_messages(const SyncInputs& inputs, SyncSink& sink) {
    auto feed = store::load_notification_feed(store::ClientStore{inputs.store_path},
                                              inputs.device_id, kNotificationsPerCycle);
    if (!feed) return;
    for (const auto& item : *feed) {
        if (!inputs.app_visible || inputs.app_visible->load()) continue;
        // Only what the user can read is announced; an event that could not be decrypted
        // shows as such in its row.
        if (item.content_kind == store::kUndecryptableContentKind) continue;
        const bool call_offer = item.content_kind == "call_offer";
        // The preview, never the raw content record.
        std::string text = store::event_preview_text(records::kEventKindOlm, item.content_kind,
                                                     as_bytes(item.body), true);
        sink.notify(item.title, std::move(text), call_offer);
        sink.play_sound(call_offer ? "call_ring" : "message_in");
    }
}

}  // namespace

asio::awaitable<void> run_sync_loop(SyncInputs inputs, SyncSink& sink, SyncServices services,
                                    SyncOptions options) {
    auto now = [&]() -> std::int64_t { return options.now_ms ? options.now_ms() : now_unix_ms(); };

    api::StoredSession session;
    auto loaded = options.load_session ? options.load_session() : api::load_stored_session();
    if (loaded) {
        session = std::move(*loaded);
    } else {
        session.version = 0;
        session.access_token = inputs.access_token;
    }

    // A refresh before the first cycle: the loop goes on with the new session.
    auto early_refresh = [&]() -> asio::awaitable<bool> {
        auto refreshed =
            co_await api::refresh_device_session(session, inputs.base_url, options.refresh);
        if (!refreshed) {
            sink.apply_sync_status(refreshed.error().message());
            co_return false;
        }
        session = std::move(*refreshed);
        sink.apply_session_token(session.access_token);
        co_return true;
    };
    // A refresh once cycling, or after a refused token: the loop ends and the GUI thread
    // starts a new one with the new token.
    auto cycle_refresh = [&]() -> asio::awaitable<void> {
        auto refreshed =
            co_await api::refresh_device_session(session, inputs.base_url, options.refresh);
        if (refreshed) {
            sink.apply_refreshed_session(refreshed->access_token);
        } else {
            sink.apply_sync_status(refreshed.error().message());
        }
    };

    if (session_needs_refresh(session, now())) {
        const bool refreshed = co_await early_refresh();
        if (!refreshed) co_return;
    }

    auto executor = co_await asio::this_coro::executor;
    // Shared with the realtime task, which may outlive this coroutine until the runtime stops.
    auto wakeup = std::make_shared<api::WakeupNotifier>(executor);

    // A session that is not this device's (another activation of this user replaced the
    // stored one) would sync another device's stream and send as it: the loop stops and
    // says so. Until the server has said whose session it is, nothing is sent, pulled or
    // acknowledged with it: a check the server cannot answer is asked again after a cycle's
    // wait, and the window says why it waits.
    while (services.session_check) {
        auto owner = co_await services.session_check(inputs, session.access_token);
        if (owner && *owner) {
            api::note_session_owner(session.access_token, **owner);
            const bool ours = **owner == inputs.device_id;
            sink.apply_session_owner(ours);
            if (!ours) co_return;
            break;
        }
        api::note_session_owner_unanswered(session.access_token);
        if (owner) {
            // The token was refused: as after a refused send.
            if (!session.refresh_token.empty()) {
                co_await cycle_refresh();
                co_return;
            }
            if (!sink.apply_sync_progress(false, std::string(kStatusRevoked))) co_return;
        } else if (!sink.apply_session_unchecked()) {
            co_return;
        }
        co_await wakeup->wait_for(options.cycle_wait);
        if (session_needs_refresh(session, now())) {
            const bool refreshed = co_await early_refresh();
            if (!refreshed) co_return;
        }
    }
    const std::string token = session.access_token;

    if (!services.trust_step) {
        sink.apply_trust_unavailable();
        co_return;
    }
    if (auto trusted = co_await services.trust_step(inputs, token); !trusted) {
        sink.apply_trust_unavailable();
        co_return;
    }

    auto sync_client =
        api::new_api_client(inputs.store_path, inputs.base_url, token, options.sync_timeouts);
    if (!sync_client) {
        sink.apply_sync_status(sync_client.error().message());
        co_return;
    }
    if (options.start_realtime) {
        asio::co_spawn(
            executor,
            [session = sync_client->session, wakeup,
             realtime = options.realtime]() -> asio::awaitable<void> {
                co_await api::run_realtime_wakeup(session, *wakeup, realtime);
            },
            asio::detached);
    }
    auto core_client =
        api::new_long_api_client(inputs.store_path, inputs.base_url, token, inputs.device_id,
                                 inputs.e2ee_store_key, options.core_timeouts);
    if (!core_client) {
        sink.apply_sync_status(core_client.error().message());
        co_return;
    }
    if (auto published = co_await blobs::ensure_e2ee_identity_published(*core_client); !published) {
        sink.apply_e2ee_failure();
        co_return;
    }
    sink.apply_e2ee_ready();

    // The loop keeps one connection for its decryption steps. Opening one reads the
    // schema, and closing the last connection checkpoints and removes the journal; both
    // cost more than the page of decryptions they would surround. One that cannot be
    // opened is tried again by the next step; one that a step finds broken is closed, and
    // the step runs once more on a new one.
    std::optional<store::Connection> loop_connection;
    // An item the server refuses for out-of-date roster boundaries is sealed anew for the
    // conversation's current roster instead of being sent unchanged again.
    const outbox::OutboxResealer reseal =
        services.fetch_roster ? outbox::resealer_for(*core_client, services.fetch_roster)
                              : outbox::OutboxResealer{};
    // What this loop has learnt of the cached events, so a cycle reads only the new ones.
    PendingEventWatermark pending_events;

    while (true) {
        if (session_needs_refresh(session, now())) {
            co_await cycle_refresh();
            co_return;
        }
        auto flushed = co_await outbox::flush_outbox(*sync_client, now(), reseal);
        auto pulled = co_await pull_sync_pages(*sync_client, &pending_events);
        // After a failed pull nothing is decrypted, and that counts as a decryption that did
        // not fail.
        DecryptionOutcome decryption;
        // What broke the loop's connection in this cycle, which then opened it again.
        std::optional<Error> broken_by;
        for (int attempt = 0; pulled && attempt < 2; ++attempt) {
            if (!loop_connection) {
                auto opened = open_decryption_connection(inputs.store_path);
                if (!opened) {
                    decryption = DecryptionOutcome{};
                    decryption.failure = std::move(opened).error();
                    break;
                }
                loop_connection.emplace(std::move(*opened));
            }
            // A step that failed commits nothing and leaves its events for the next one.
            decryption = co_await decrypt_pending_events(*core_client, services.fetch_roster,
                                                         *loop_connection, pending_events);
            if (!decryption.failure || !store::close_if_broken(loop_connection)) break;
            if (!broken_by) broken_by = *decryption.failure;
        }
        // Notifications only after a decryption that did not fail: the feed hands out each
        // position once, so notifying past events left for the next cycle would skip them
        // for good. They are notified by the next cycle whose decryption succeeds.
        if (!decryption.failure) notify_new_messages(inputs, sink);

        const bool refused = flushed && flushed->authorization_failed;
        if (refused && !session.refresh_token.empty()) {
            co_await cycle_refresh();
            co_return;
        }
        bool online = true;
        std::string status;
        if (refused) {
            online = false;
            status = std::string(kStatusRevoked);
        } else if (!flushed || !pulled) {
            online = false;
            status = std::string(kStatusOffline);
        } else if (broken_by && loop_connection) {
            // The new connection did its step (or failed it without breaking): what happened
            // to the old one is the news. One that could not be opened, or broke again, is
            // a failed decryption as below.
            online = !decryption.failure && decryption.undecryptable == 0;
            status = store_reopened_status(*broken_by);
        } else if (decryption.failure || decryption.undecryptable > 0) {
            online = false;
            status = std::string(kStatusE2eeError);
        } else if (flushed->sent == 0 && *pulled == 0 && decryption.decrypted == 0) {
            status = std::string(kStatusIdle);
        } else {
            status = sync_counts_status(flushed->sent, *pulled, decryption.decrypted);
        }
        if (!sink.apply_sync_progress(online, std::move(status))) co_return;
        co_await wakeup->wait_for(options.cycle_wait);
    }
}

}  // namespace quorvel::sync
