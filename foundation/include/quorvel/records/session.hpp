#pragma once
// Activation, device session, conversation creation, blob upload and key-bundle
// upload records. Read with json::read<T>(text), written with json::write(record).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/datetime.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"

namespace quorvel::records {

// Body of POST /v1/activate.
struct ActivateRequest {
    std::string invite_token;
    std::string display_name;
    std::vector<std::uint8_t> device_public_key;  // 32 bytes: a fresh v4 UUID's 16 bytes, twice

    friend bool operator==(const ActivateRequest&, const ActivateRequest&) = default;
};

// A request with a newly generated device_public_key.
ActivateRequest make_activate_request(std::string invite_token, std::string display_name);
// 32 bytes: the 16 bytes of a fresh random version-4 UUID followed by the same 16 again.
std::vector<std::uint8_t> new_activation_device_key();

struct ActivateResponse {
    Uuid user_id;
    Uuid device_id;
    std::string access_token;

    friend bool operator==(const ActivateResponse&, const ActivateResponse&) = default;
};

// Body of POST /v2/sessions/refresh: {"refresh_token":...}.
std::string write_session_refresh_request(std::string_view refresh_token);

struct RefreshedSession {
    std::string access_token;
    std::string refresh_token;
    std::string access_expires_at;   // kept exactly as received
    std::string refresh_expires_at;  // kept exactly as received

    friend bool operator==(const RefreshedSession&, const RefreshedSession&) = default;
};

// The text of the secret-store entry "default-session".
struct StoredSession {
    std::uint8_t version = 0;  // written as 1, any value read
    std::string access_token;
    std::string refresh_token;                      // defaults to empty
    std::optional<std::string> access_expires_at;   // defaults to absent
    std::optional<std::string> refresh_expires_at;  // defaults to absent

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// Reads the entry's text; a text that is not a StoredSession is a bare access
// token (version 0, empty refresh token, no expiries). Never fails.
StoredSession read_stored_session_entry(std::string_view text);
StoredSession stored_session_after_activation(std::string access_token);
StoredSession stored_session_after_refresh(const RefreshedSession& refreshed);

struct Conversation {
    Uuid id;
    ConversationKind kind = ConversationKind::direct;
    std::vector<Uuid> member_device_ids;
    DateTime created_at;

    friend bool operator==(const Conversation&, const Conversation&) = default;
};

// Body of POST /v1/conversations.
struct CreateConversationRequest {
    ConversationKind kind = ConversationKind::direct;
    std::vector<Uuid> member_device_ids;

    friend bool operator==(const CreateConversationRequest&,
                           const CreateConversationRequest&) = default;
};

struct CreateConversationResponse {
    Conversation conversation;

    friend bool operator==(const CreateConversationResponse&,
                           const CreateConversationResponse&) = default;
};

// Body of POST /v1/blobs; ciphertext is the whole encrypted blob in standard
// base64 with padding.
struct UploadBlobRequest {
    Uuid conversation_id;
    std::string ciphertext;

    friend bool operator==(const UploadBlobRequest&, const UploadBlobRequest&) = default;
};

UploadBlobRequest make_upload_blob_request(const Uuid& conversation_id,
                                           std::span<const std::uint8_t> blob);

struct UploadBlobResponse {
    Uuid blob_id;
    std::uint64_t ciphertext_size = 0;

    friend bool operator==(const UploadBlobResponse&, const UploadBlobResponse&) = default;
};

// Body of PUT /v1/devices/{device_id}/keys: the DeviceKeyBundle JSON text's bytes.
struct KeyBundleUpload {
    std::vector<std::uint8_t> key_bundle;

    friend bool operator==(const KeyBundleUpload&, const KeyBundleUpload&) = default;
};

}  // namespace quorvel::records
