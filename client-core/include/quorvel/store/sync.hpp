#pragma once
// The sync stream's storage: cached server events with the conversation summaries kept
// up to date, undecrypted events, the decryption batch, the notification feed, and the
// one-line preview of an event.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/datetime.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/crypto_state.hpp"

namespace quorvel::store {

// RFC 3339 in UTC as the store keeps it: four-digit year, seconds, a fraction only when
// the nanoseconds are not zero (3, 6 or 9 digits), offset "+00:00".
std::string format_event_time(const DateTime& time);
// Milliseconds since the epoch, rounded down and saturated to the 64-bit range.
std::int64_t event_time_ms(const DateTime& time);

// One server event of the sync stream, as stored.
struct SyncEvent {
    std::uint64_t event_order = 0;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid client_event_id;
    std::string event_kind;
    Bytes ciphertext;
    DateTime created_at;
};

struct UndecryptedEvent {
    Uuid client_event_id;
    Uuid conversation_id;
    Uuid sender_device_id;
    std::string event_kind;
    Bytes ciphertext;
    std::int64_t server_sequence = 0;

    friend bool operator==(const UndecryptedEvent&, const UndecryptedEvent&) = default;
};

// What one look for events to decrypt found, read in one transaction: the events, oldest
// first, and the highest server sequence cached at that moment (0 when none is).
struct UndecryptedScan {
    std::vector<UndecryptedEvent> events;
    std::int64_t highest_sequence = 0;
};

// The content kind under which the sync loop records an event it could not decrypt (the
// failure text as plaintext): the event is not tried again, so one broken event does not
// hold back the ones after it, and it previews as a failed message.
inline constexpr std::string_view kUndecryptableContentKind = "undecryptable";

struct DecryptedMessage {
    Uuid client_event_id;
    std::string content_kind;
    Bytes plaintext;  // not empty
};

struct NotificationEntry {
    Uuid client_event_id;
    std::string title;
    std::string content_kind;
    std::string body;  // plaintext as UTF-8, invalid sequences replaced by U+FFFD

    friend bool operator==(const NotificationEntry&, const NotificationEntry&) = default;
};

// Stores one page of events and its cursor in one transaction. The cursor must hold
// 1..=1024 bytes: "v2 sync cursor has invalid length".
Status store_sync_page(const ClientStore& store, const std::vector<SyncEvent>& events,
                       std::string_view next_cursor);

// Cached events of the kind without decrypted content, oldest first.
Result<std::vector<UndecryptedEvent>> load_undecrypted_events(const ClientStore& store,
                                                              std::string_view event_kind);
Result<std::vector<UndecryptedEvent>> load_undecrypted_events(Connection& connection,
                                                              std::string_view event_kind);
// Cached events of any of the kinds without decrypted content, oldest first.
Result<std::vector<UndecryptedEvent>> load_undecrypted_events(
    Connection& connection, std::span<const std::string_view> event_kinds);
// The same restricted to the events whose server sequence is above `after_sequence` (-1:
// every event) or one of `also_sequences`. Its cost follows the rows above the mark and the
// listed ones, not the size of the store.
Result<UndecryptedScan> scan_undecrypted_events(Connection& connection,
                                                std::span<const std::string_view> event_kinds,
                                                std::int64_t after_sequence,
                                                std::span<const std::int64_t> also_sequences = {});

// Stores the decrypted contents together with the new crypto snapshot, in one
// transaction, only while the stored snapshot still equals `expected_snapshot` (absent:
// no snapshot stored). Empty batch, snapshot or plaintext: "decryption batch and crypto
// snapshot cannot be empty".
Result<SnapshotCommit> commit_decryption_batch(const ClientStore& store,
                                               const std::vector<DecryptedMessage>& messages,
                                               ByteView snapshot,
                                               const std::optional<Bytes>& expected_snapshot);

// Hands out, once each, decrypted events of other devices that were not notified yet,
// oldest first; the limit is clamped to 1..=100.
Result<std::vector<NotificationEntry>> load_notification_feed(const ClientStore& store,
                                                              const Uuid& own_device_id,
                                                              std::uint32_t limit);

// Row routines run inside the caller's transaction.
// Stores one server event (a second copy of a known event is ignored) and keeps its
// conversation and the conversation's summary up to date.
Status cache_server_event(Connection& connection, const SyncEvent& event);
// Stores (or replaces) one decrypted content and corrects the unread count and summary.
Status store_decrypted_message(Connection& connection, const Uuid& client_event_id,
                               std::string_view content_kind, ByteView plaintext);
// The same for a batch of contents whose events belong to `conversations`, with each
// conversation's summary corrected once after the whole batch.
Status store_decrypted_batch(Connection& connection, const std::vector<DecryptedMessage>& messages,
                             std::span<const Uuid> conversations);

// The one-line preview of an event.
std::string event_preview_text(std::string_view event_kind, std::string_view content_kind,
                               ByteView body, bool decrypted);

// True when the content kind counts toward the unread count.
bool content_kind_counts_as_unread(std::string_view content_kind);

}  // namespace quorvel::store
