/*
 * Builds the request bodies for sending events, acknowledging a page and recovering a cursor, and
 * turns received events into the sealed bytes for one device. On the way in,
 * decode_sync_event_ciphertexts undoes the base64url text of a whole page;
 * sealed_message_for_device then takes one decoded event and either returns it whole or picks the
 * device's entry from a group envelope. Decoding has to come first because a group envelope is
 * JSON inside the decoded bytes. Nothing is kept between calls.
 */
#include "quorvel/base/base64.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::json {

using namespace quorvel::records;

// The name ciphertext covers two forms. In SyncV2Event it is base64url text that still has to be
// decoded, while in GroupOlmEntry it is a byte vector as soon as the envelope has been read.
QUORVEL_JSON_RECORD(SyncV2Event, field<&SyncV2Event::event_order>("event_order"),
                    field<&SyncV2Event::conversation_id>("conversation_id"),
                    field<&SyncV2Event::sender_device_id>("sender_device_id"),
                    field<&SyncV2Event::client_event_id>("client_event_id"),
                    field<&SyncV2Event::event_kind>("event_kind"),
                    field<&SyncV2Event::created_at>("created_at"),
                    field<&SyncV2Event::ciphertext>("ciphertext"))

QUORVEL_JSON_RECORD(SyncV2Response, field<&SyncV2Response::events>("events"),
                    field<&SyncV2Response::next_cursor>("next_cursor"),
                    field<&SyncV2Response::has_more>("has_more"))

QUORVEL_JSON_RECORD(SyncErrorResponse, field<&SyncErrorResponse::code>("code"),
                    field<&SyncErrorResponse::message>("message"),
                    field<&SyncErrorResponse::retryable>("retryable"))

QUORVEL_JSON_RECORD(
    RecoverCursorResponse, field<&RecoverCursorResponse::cursor>("cursor"),
    field<&RecoverCursorResponse::acknowledged_event_order>("acknowledged_event_order"))

QUORVEL_JSON_RECORD(V2EventRoster, field<&V2EventRoster::account_id>("account_id"),
                    field<&V2EventRoster::sequence>("sequence"),
                    field<&V2EventRoster::head_hash>("head_hash"),
                    field<&V2EventRoster::revocation_epoch>("revocation_epoch"))

QUORVEL_JSON_RECORD(V2EventEnvelope,
                    field<&V2EventEnvelope::recipient_device_id>("recipient_device_id"),
                    field<&V2EventEnvelope::ciphertext>("ciphertext"))

QUORVEL_JSON_RECORD(V2OutboxPayload, field<&V2OutboxPayload::rosters>("rosters"),
                    field<&V2OutboxPayload::envelopes>("envelopes"))

QUORVEL_JSON_RECORD(SendV2EventResponse, field<&SendV2EventResponse::event_order>("event_order"),
                    field<&SendV2EventResponse::duplicate>("duplicate"),
                    field<&SendV2EventResponse::rosters>("rosters"))

QUORVEL_JSON_RECORD(GroupOlmEntry,
                    field<&GroupOlmEntry::recipient_device_id>("recipient_device_id"),
                    field<&GroupOlmEntry::ciphertext>("ciphertext"))

QUORVEL_JSON_RECORD(GroupOlmEnvelope, field<&GroupOlmEnvelope::version>("version"),
                    field<&GroupOlmEnvelope::conversation_id>("conversation_id"),
                    field<&GroupOlmEnvelope::client_event_id>("client_event_id"),
                    field<&GroupOlmEnvelope::entries>("entries"))

}  // namespace quorvel::json

QUORVEL_JSON_CODEC(quorvel::records::SyncV2Event)
QUORVEL_JSON_CODEC(quorvel::records::SyncV2Response)
QUORVEL_JSON_CODEC(quorvel::records::SyncErrorResponse)
QUORVEL_JSON_CODEC(quorvel::records::RecoverCursorResponse)
QUORVEL_JSON_CODEC(quorvel::records::V2EventRoster)
QUORVEL_JSON_CODEC(quorvel::records::V2EventEnvelope)
QUORVEL_JSON_CODEC(quorvel::records::V2OutboxPayload)
QUORVEL_JSON_CODEC(quorvel::records::SendV2EventResponse)
QUORVEL_JSON_CODEC(quorvel::records::GroupOlmEntry)
QUORVEL_JSON_CODEC(quorvel::records::GroupOlmEnvelope)

namespace quorvel::records {

std::string write_sync_ack_request(std::string_view cursor) {
    json::Value body = json::Value::object();
    body.set("cursor", cursor);
    return body.write();
}

// The body is an empty JSON object, not empty text; the recovery test expects exactly {}.
std::string write_recover_cursor_request() { return json::Value::object().write(); }

// The two ids are separate arguments because the payload holds only rosters and envelopes. The
// event kind is fixed to kEventKindOlm, so this function cannot produce a group event.
std::string write_send_v2_event_request(const Uuid& client_event_id, const Uuid& conversation_id,
                                        const V2OutboxPayload& payload) {
    json::Value rosters = json::Value::array();
    for (const auto& r : payload.rosters) {
        json::Value roster = json::Value::object();
        roster.set("account_id", r.account_id.to_string());
        roster.set("sequence", r.sequence);
        roster.set("head_hash", r.head_hash);
        roster.set("revocation_epoch", r.revocation_epoch);
        rosters.push(std::move(roster));
    }
    json::Value envelopes = json::Value::array();
    for (const auto& e : payload.envelopes) {
        json::Value envelope = json::Value::object();
        envelope.set("recipient_device_id", e.recipient_device_id.to_string());
        envelope.set("ciphertext", e.ciphertext);
        envelopes.push(std::move(envelope));
    }
    json::Value body = json::Value::object();
    body.set("client_event_id", client_event_id.to_string());
    body.set("conversation_id", conversation_id.to_string());
    // The array is moved into the body and must not be used afterwards; the same holds for rosters
    // below.
    body.set("envelopes", std::move(envelopes));
    body.set("event_kind", kEventKindOlm);
    body.set("rosters", std::move(rosters));
    return body.write();
}

// All or nothing: the first event that fails to decode ends the call, and the results before it
// are dropped. On success out[i] belongs to page.events[i], so callers can pair the two by index.
// A page without events gives an empty list, not an error.
Result<std::vector<std::vector<std::uint8_t>>> decode_sync_event_ciphertexts(
    const SyncV2Response& page) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(page.events.size());
    for (const auto& event : page.events) {
        auto bytes = decode_base64url(event.ciphertext);
        if (!bytes.ok()) return std::move(bytes).error().context("decode v2 event envelope");
        out.push_back(std::move(*bytes));
    }
    return out;
}

// The returned pointer leads into envelope, so it is valid only while the envelope lives and its
// entries stay unchanged. If a device is listed twice the first entry wins; null means it is not
// listed.
const std::vector<std::uint8_t>* find_group_entry_for_device(const GroupOlmEnvelope& envelope,
                                                             const Uuid& device_id) {
    for (const auto& entry : envelope.entries) {
        if (entry.recipient_device_id == device_id) return &entry.ciphertext;
    }
    return nullptr;
}

// The conversation and client event ids are those of the event that carried the bytes. They are
// compared only with a group envelope, which repeats them inside.
Result<std::vector<std::uint8_t>> sealed_message_for_device(
    std::string_view event_kind, const Uuid& conversation_id, const Uuid& client_event_id,
    std::span<const std::uint8_t> decoded_ciphertext, const Uuid& device_id) {
    // Here the decoded bytes are the message itself, so the ids and device_id play no part and the
    // caller gets a copy.
    if (event_kind == kEventKindOlm) {
        return std::vector<std::uint8_t>(decoded_ciphertext.begin(), decoded_ciphertext.end());
    }
    if (event_kind != kEventKindOlmGroup) return Error("unsupported v2 event kind");
    // A view, not a copy: the caller's bytes have to stay alive until the read below is done.
    const std::string_view text(reinterpret_cast<const char*>(decoded_ciphertext.data()),
                                decoded_ciphertext.size());
    auto envelope = json::read<GroupOlmEnvelope>(text);
    if (!envelope.ok()) return std::move(envelope).error().context("decode group envelope");
    // An envelope counts only inside the event it names. Without the id checks, an envelope made
    // for conversation A but carried by an event of conversation B would still yield an entry.
    if (envelope->version != 1 || envelope->conversation_id != conversation_id ||
        envelope->client_event_id != client_event_id) {
        return Error("group envelope binding mismatch");
    }
    const auto* entry = find_group_entry_for_device(*envelope, device_id);
    if (entry == nullptr) return Error("group envelope has no entry for this device");
    // Returns a copy, since entry points into the local envelope, which is destroyed when this
    // function ends.
    return *entry;
}

}  // namespace quorvel::records
