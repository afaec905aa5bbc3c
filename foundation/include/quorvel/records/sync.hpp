#pragma once
// Records of the v2 message path: sync pages, acknowledgement, cursor
// recovery, the outbox payload and the send reply, and group envelopes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/datetime.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"

namespace quorvel::records {

inline constexpr std::string_view kEventKindOlm = "message.olm.v1";
inline constexpr std::string_view kEventKindOlmGroup = "message.olm.group.v1";
inline constexpr std::string_view kEventKindOutbox = "m.olm.v2.outbox";

struct SyncV2Event {
    std::uint64_t event_order = 0;
    Uuid conversation_id;
    Uuid sender_device_id;
    Uuid client_event_id;
    std::string event_kind;
    DateTime created_at;
    std::string ciphertext;  // URL-safe base64 without padding, decoded by the sync loop

    friend bool operator==(const SyncV2Event&, const SyncV2Event&) = default;
};

// One page of GET /v2/sync.
struct SyncV2Response {
    std::vector<SyncV2Event> events;
    std::string next_cursor;
    bool has_more = false;

    friend bool operator==(const SyncV2Response&, const SyncV2Response&) = default;
};

// Body of a 409 reply to GET /v2/sync.
struct SyncErrorResponse {
    std::string code;
    std::string message;
    bool retryable = false;

    friend bool operator==(const SyncErrorResponse&, const SyncErrorResponse&) = default;
};

struct RecoverCursorResponse {
    std::string cursor;
    std::uint64_t acknowledged_event_order = 0;

    friend bool operator==(const RecoverCursorResponse&, const RecoverCursorResponse&) = default;
};

// Body of POST /v2/sync/ack: {"cursor":...}.
std::string write_sync_ack_request(std::string_view cursor);
// Body of POST /v2/sync/cursor/recover: {}.
std::string write_recover_cursor_request();

struct V2EventRoster {
    Uuid account_id;
    std::uint64_t sequence = 0;
    std::string head_hash;
    std::uint64_t revocation_epoch = 0;

    friend bool operator==(const V2EventRoster&, const V2EventRoster&) = default;
};

struct V2EventEnvelope {
    Uuid recipient_device_id;
    std::string ciphertext;  // URL-safe base64 without padding of the OlmEnvelope JSON text

    friend bool operator==(const V2EventEnvelope&, const V2EventEnvelope&) = default;
};

// Stored as the payload of an outbox item of kind "m.olm.v2.outbox".
struct V2OutboxPayload {
    std::vector<V2EventRoster> rosters;
    std::vector<V2EventEnvelope> envelopes;

    friend bool operator==(const V2OutboxPayload&, const V2OutboxPayload&) = default;
};

// Body of POST /v2/events, a generic object with its keys in ascending order
// (client_event_id, conversation_id, envelopes, event_kind "message.olm.v1",
// rosters), the nested objects likewise.
std::string write_send_v2_event_request(const Uuid& client_event_id, const Uuid& conversation_id,
                                        const V2OutboxPayload& payload);

struct SendV2EventResponse {
    std::uint64_t event_order = 0;
    bool duplicate = false;
    std::vector<V2EventRoster> rosters;

    friend bool operator==(const SendV2EventResponse&, const SendV2EventResponse&) = default;
};

struct GroupOlmEntry {
    Uuid recipient_device_id;
    std::vector<std::uint8_t> ciphertext;  // the OlmEnvelope JSON text's bytes

    friend bool operator==(const GroupOlmEntry&, const GroupOlmEntry&) = default;
};

// The decoded ciphertext of a "message.olm.group.v1" event (read only).
struct GroupOlmEnvelope {
    std::uint8_t version = 0;
    Uuid conversation_id;
    Uuid client_event_id;
    std::vector<GroupOlmEntry> entries;

    friend bool operator==(const GroupOlmEnvelope&, const GroupOlmEnvelope&) = default;
};

// Decodes the URL-safe base64 ciphertext of every event of a page, in page
// order. One text that does not decode fails the whole page with the context
// "decode v2 event envelope" before the decoder's text.
Result<std::vector<std::vector<std::uint8_t>>> decode_sync_event_ciphertexts(
    const SyncV2Response& page);

// The ciphertext of the first entry, in list order, sealed for the device, or
// nullptr when no entry names it.
const std::vector<std::uint8_t>* find_group_entry_for_device(const GroupOlmEnvelope& envelope,
                                                             const Uuid& device_id);

// The JSON text of the OlmEnvelope sealed for this device inside one event of
// `event_kind`, from the event's decoded ciphertext: the bytes themselves for
// "message.olm.v1"; for "message.olm.group.v1" this device's entry of the
// GroupOlmEnvelope they hold, which must name the event's conversation and client
// event id. Failures: "decode group envelope" (with the reader's text), "group
// envelope binding mismatch" (version other than 1, or another conversation or
// client event id), "group envelope has no entry for this device", and
// "unsupported v2 event kind" for any other kind.
Result<std::vector<std::uint8_t>> sealed_message_for_device(
    std::string_view event_kind, const Uuid& conversation_id, const Uuid& client_event_id,
    std::span<const std::uint8_t> decoded_ciphertext, const Uuid& device_id);

}  // namespace quorvel::records
