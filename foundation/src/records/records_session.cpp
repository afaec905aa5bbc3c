/*
 * Maps activation, session, conversation and upload records to JSON and builds the values used
 * along the way. Activation starts from a request with a new device key; the access token it
 * yields becomes a stored session without refresh data, and a later refresh produces a complete
 * one. Reading a stored entry also accepts plain token text, which comes back as version 0 where
 * the two builders set 1. No state is kept between calls.
 */
#include "quorvel/base/base64.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::json {

using namespace quorvel::records;

// In StoredSession the refresh token and the two expiry times are marked defaulted, which fits a
// session saved straight after activation, when none of them is known. version and access_token
// are unmarked, so text without them does not read as a StoredSession.
QUORVEL_JSON_RECORD(ActivateRequest, field<&ActivateRequest::invite_token>("invite_token"),
                    field<&ActivateRequest::display_name>("display_name"),
                    field<&ActivateRequest::device_public_key>("device_public_key"))

QUORVEL_JSON_RECORD(ActivateResponse, field<&ActivateResponse::user_id>("user_id"),
                    field<&ActivateResponse::device_id>("device_id"),
                    field<&ActivateResponse::access_token>("access_token"))

QUORVEL_JSON_RECORD(RefreshedSession, field<&RefreshedSession::access_token>("access_token"),
                    field<&RefreshedSession::refresh_token>("refresh_token"),
                    field<&RefreshedSession::access_expires_at>("access_expires_at"),
                    field<&RefreshedSession::refresh_expires_at>("refresh_expires_at"))

QUORVEL_JSON_RECORD(StoredSession, field<&StoredSession::version>("version"),
                    field<&StoredSession::access_token>("access_token"),
                    field<&StoredSession::refresh_token>("refresh_token", defaulted),
                    field<&StoredSession::access_expires_at>("access_expires_at", defaulted),
                    field<&StoredSession::refresh_expires_at>("refresh_expires_at", defaulted))

QUORVEL_JSON_RECORD(Conversation, field<&Conversation::id>("id"),
                    field<&Conversation::kind>("kind"),
                    field<&Conversation::member_device_ids>("member_device_ids"),
                    field<&Conversation::created_at>("created_at"))

QUORVEL_JSON_RECORD(CreateConversationRequest, field<&CreateConversationRequest::kind>("kind"),
                    field<&CreateConversationRequest::member_device_ids>("member_device_ids"))

QUORVEL_JSON_RECORD(CreateConversationResponse,
                    field<&CreateConversationResponse::conversation>("conversation"))

QUORVEL_JSON_RECORD(UploadBlobRequest,
                    field<&UploadBlobRequest::conversation_id>("conversation_id"),
                    field<&UploadBlobRequest::ciphertext>("ciphertext"))

QUORVEL_JSON_RECORD(UploadBlobResponse, field<&UploadBlobResponse::blob_id>("blob_id"),
                    field<&UploadBlobResponse::ciphertext_size>("ciphertext_size"))

QUORVEL_JSON_RECORD(KeyBundleUpload, field<&KeyBundleUpload::key_bundle>("key_bundle"))

}  // namespace quorvel::json

QUORVEL_JSON_CODEC(quorvel::records::ActivateRequest)
QUORVEL_JSON_CODEC(quorvel::records::ActivateResponse)
QUORVEL_JSON_CODEC(quorvel::records::RefreshedSession)
QUORVEL_JSON_CODEC(quorvel::records::StoredSession)
QUORVEL_JSON_CODEC(quorvel::records::Conversation)
QUORVEL_JSON_CODEC(quorvel::records::CreateConversationRequest)
QUORVEL_JSON_CODEC(quorvel::records::CreateConversationResponse)
QUORVEL_JSON_CODEC(quorvel::records::UploadBlobRequest)
QUORVEL_JSON_CODEC(quorvel::records::UploadBlobResponse)
QUORVEL_JSON_CODEC(quorvel::records::KeyBundleUpload)

namespace quorvel::records {

// One v4 UUID fills both halves, so key[0] equals key[16] and key[15] equals key[31]. The
// activation test checks this layout.
std::vector<std::uint8_t> new_activation_device_key() {
    const Uuid id = Uuid::new_v4();
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < 16; ++i) {
        key[i] = id.bytes[i];
        key[i + 16] = id.bytes[i];
    }
    return key;
}

// Both strings are passed on as given, outer spaces included. The device key is new on each call,
// so a caller that wants to repeat a request with the same key has to keep the returned object.
ActivateRequest make_activate_request(std::string invite_token, std::string display_name) {
    return ActivateRequest{std::move(invite_token), std::move(display_name),
                           new_activation_device_key()};
}

std::string write_session_refresh_request(std::string_view refresh_token) {
    json::Value body = json::Value::object();
    body.set("refresh_token", refresh_token);
    return body.write();
}

// Has no error return: whatever fails to read as a StoredSession is taken whole as an access
// token. The text abc comes back with version 0 and access_token abc, and empty text gives an
// empty token.
StoredSession read_stored_session_entry(std::string_view text) {
    auto session = json::read<StoredSession>(text);
    if (session.ok()) return std::move(session).value();
    StoredSession bare;
    bare.version = 0;
    bare.access_token.assign(text);
    return bare;
}

// Activation supplies no refresh token or expiry times, so those members keep their defaults.
StoredSession stored_session_after_activation(std::string access_token) {
    StoredSession s;
    s.version = 1;
    s.access_token = std::move(access_token);
    return s;
}

// Both tokens and both expiry times come from the reply, so nothing of the earlier session is
// carried over.
StoredSession stored_session_after_refresh(const RefreshedSession& refreshed) {
    StoredSession s;
    s.version = 1;
    s.access_token = refreshed.access_token;
    s.refresh_token = refreshed.refresh_token;
    s.access_expires_at = refreshed.access_expires_at;
    s.refresh_expires_at = refreshed.refresh_expires_at;
    return s;
}

UploadBlobRequest make_upload_blob_request(const Uuid& conversation_id,
                                           std::span<const std::uint8_t> blob) {
    // Padded base64 grows the data by about a third: 100000 bytes make 33334 groups of 4, or
    // 133336 characters.
    return UploadBlobRequest{conversation_id, encode_base64_padded(blob)};
}

}  // namespace quorvel::records
