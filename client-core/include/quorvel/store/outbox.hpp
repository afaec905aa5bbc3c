#pragma once
// The outbox table: sealed events waiting to be delivered, with leases that keep two
// concurrent flushes from sending the same item at once, and back-off after failures.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::store {

enum class OutboxState { pending, in_flight, sent };

// One claimed row. `attempt_count` is the count after the claim's increment; together
// with the id it names this claim, so a late result of an older claim is recognised.
struct OutboxItem {
    Uuid client_event_id;
    Uuid conversation_id;
    std::string event_kind;
    Bytes ciphertext;
    std::uint32_t attempt_count = 0;
    // A call's offer, answer, rejection or hang-up. Call records and messages are queued
    // apart: neither waits for the other.
    bool call_record = false;
};

inline constexpr std::uint32_t kOutboxMaxClaim = 64;
inline constexpr std::int64_t kOutboxLeaseMs = 30'000;
inline constexpr std::int64_t kOutboxBackoffBaseMs = 500;
inline constexpr std::int64_t kOutboxBackoffMaxMs = 60'000;
inline constexpr std::size_t kOutboxMaxEventKind = 96;
inline constexpr std::size_t kOutboxMaxContentKind = 64;
inline constexpr std::size_t kOutboxMaxBytes = 262'144;
// The due time of an item set aside for good (park_outbox_item): it never falls due.
inline constexpr std::int64_t kOutboxNeverDue = std::numeric_limits<std::int64_t>::max();

// Wait after a failure of the given attempt: 500 ms doubled per earlier attempt, at most
// seven times, capped at 60 s.
std::int64_t outbox_backoff_ms(std::uint32_t attempt_count);

// Checks an item before anything is opened: "event kind must contain 1..=96 bytes",
// "ciphertext must contain 1..=262144 bytes", "content kind must contain 1..=64 bytes",
// "plaintext must contain 1..=262144 bytes", in that order.
Status check_outbox_item(std::string_view event_kind, ByteView ciphertext,
                         std::string_view content_kind, ByteView plaintext);

// Inside the caller's transaction: inserts the pending row (due at once; a known id keeps
// its first row) and stores the sender's own decrypted copy.
Status insert_outbox_item_in(Connection& connection, const Uuid& client_event_id,
                             const Uuid& conversation_id, std::string_view event_kind,
                             ByteView ciphertext, std::string_view content_kind, ByteView plaintext,
                             std::int64_t now_ms);

// Queues one sealed event together with the sender's own decrypted copy and the crypto
// snapshot (upserted), in one immediate transaction; the checks run first, then "encrypted
// crypto snapshot cannot be empty".
Status enqueue_outbox_item(const ClientStore& store, const Uuid& client_event_id,
                           const Uuid& conversation_id, std::string_view event_kind,
                           ByteView ciphertext, std::string_view content_kind, ByteView plaintext,
                           ByteView snapshot, std::int64_t now_ms);

// Returns expired in-flight items to pending, then claims up to `limit` (0 counts as 1,
// at most 64) due items for 30 s, call records first, each kind in queue order: the order
// the items were stored in, whatever the clock said when they were made. Items of one
// conversation go out in queue order, messages and call records each on their own: a due
// item is not claimed while an earlier item of its conversation and kind that can still be
// delivered is claimed by another flush or waits for its back-off. Items that can never be
// delivered (a payload of another event kind than "m.olm.v2.outbox", an item set aside by
// park_outbox_item) hold nothing back.
Result<std::vector<OutboxItem>> claim_outbox_batch(const ClientStore& store, std::int64_t now_ms,
                                                   std::uint32_t limit);

// Gives a claim back unsent, as if it had not been made: pending again, its attempt not
// counted. For an item the flush must not send yet because an earlier item of its
// conversation was not delivered. false when the claim is no longer held.
Result<bool> release_outbox_claim(const ClientStore& store, const OutboxItem& item);

// Whether a flush has the item in hand at `now_ms`: claimed itself under a lease that still
// runs, or pending behind an earlier item of its conversation and kind (message or call
// record) that is. Such an item is sent (or its turn comes) once that flush is done with it.
Result<bool> outbox_item_in_progress(const ClientStore& store, const Uuid& client_event_id,
                                     std::int64_t now_ms);

// Extends the lease of a claim that is still held. false: the claim was lost (the item
// was re-claimed by another flush after its lease ran out, or was already sent).
Result<bool> renew_outbox_lease(const ClientStore& store, const OutboxItem& item,
                                std::int64_t lease_until_ms);

// Records a failed send of this claim: back to pending with back-off, the text on one
// line. A claim that is no longer held changes nothing (false), so a late failure never
// turns a sent or re-claimed item back.
Result<bool> record_outbox_failure(const ClientStore& store, const OutboxItem& item,
                                   std::int64_t now_ms, std::string_view failure);

// Sets an item aside for good: the failure is recorded as by record_outbox_failure, but the
// item never falls due again (it stays listed as unsent, as not delivered). For an item the
// server refused as unacceptable, or that cannot be sealed anew; false when the claim is no
// longer held.
Result<bool> park_outbox_item(const ClientStore& store, const OutboxItem& item,
                              std::string_view failure);

// Sets aside an item no flush holds (pending), as park_outbox_item does a claimed one: for
// an item whose sender gave up on it, which must not go out later. The failure replaces the
// recorded one only when given. false when the item is claimed, sent or unknown.
Result<bool> withdraw_outbox_item(const ClientStore& store, const Uuid& client_event_id,
                                  std::optional<std::string_view> failure);

// Inside the caller's transaction: replaces the sealed payload of this claim. false when
// the claim is no longer held.
Result<bool> replace_outbox_payload_in(Connection& connection, const OutboxItem& item,
                                       ByteView ciphertext);

// The sender's own copy of a queued event (content kind and plaintext), if stored.
Result<std::optional<DecryptedMessage>> load_outbox_content(const ClientStore& store,
                                                            const Uuid& client_event_id);

// Marks the item sent and caches the event the server accepted, in one transaction
// ("outbox item does not exist" when there is no such row).
Status mark_outbox_sent(const ClientStore& store, const Uuid& client_event_id,
                        const SyncEvent& event);

// A row as stored, for inspection.
struct OutboxRow {
    Uuid client_event_id;
    Uuid conversation_id;
    std::string event_kind;
    OutboxState state = OutboxState::pending;
    std::uint32_t attempt_count = 0;
    std::int64_t next_attempt_at_ms = 0;
    std::optional<std::int64_t> lease_until_ms;
    std::optional<std::int64_t> server_sequence;
    std::optional<std::string> last_error;
    std::int64_t created_at_ms = 0;
};
Result<std::optional<OutboxRow>> load_outbox_row(const ClientStore& store,
                                                 const Uuid& client_event_id);

// Whether an unsent row will never be delivered: set aside by park_outbox_item, or a
// payload of an older kind that this client cannot send.
bool outbox_row_set_aside(const OutboxRow& row);

// Gives every claim back (pending, due at once, its attempt still counted). Only for a
// process that holds the data directory for itself and has not flushed yet: every lease
// found then belongs to a process that is gone, and its items need not wait for the lease
// to run out. The number of items given back.
Result<std::uint32_t> release_dead_outbox_claims(const ClientStore& store, std::int64_t now_ms);

}  // namespace quorvel::store
