#pragma once
// Records carried as the body of end-to-end encrypted content: call offer,
// call control, voice note and attachment. The body is exactly the record's
// compact JSON text in UTF-8.

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/base/uuid.hpp"
#include "quorvel/records/common.hpp"

namespace quorvel::records {

// Content kind "call_offer".
struct CallOfferContent {
    std::uint8_t version = 0;
    Uuid call_id;
    Uuid conversation_id;
    std::string key;  // 32 bytes, standard base64 without padding
    std::int64_t issued_at_ms = 0;
    std::int64_t expires_at_ms = 0;

    friend bool operator==(const CallOfferContent&, const CallOfferContent&) = default;
};

// Content kinds "call_answer", "call_reject", "call_hangup" (content_kind_of).
struct CallControlContent {
    std::uint8_t version = 0;
    Uuid call_id;
    Uuid conversation_id;
    CallAction action = CallAction::answer;

    friend bool operator==(const CallControlContent&, const CallControlContent&) = default;
};

// Content kind "voice". A missing waveform reads as empty.
struct VoiceNoteContent {
    std::uint8_t version = 0;
    Uuid blob_id;
    Uuid conversation_id;
    Uuid client_event_id;
    std::string mime;
    std::uint32_t duration_ms = 0;
    std::vector<std::uint8_t> waveform;
    std::uint64_t plaintext_size = 0;
    std::uint64_t ciphertext_size = 0;
    std::string ciphertext_sha256;
    std::string key;
    std::string nonce;

    friend bool operator==(const VoiceNoteContent&, const VoiceNoteContent&) = default;
};

// Content kind "attachment".
struct AttachmentContent {
    std::uint8_t version = 0;
    Uuid blob_id;
    Uuid conversation_id;
    Uuid client_event_id;
    std::string file_name;
    std::string mime;
    std::uint64_t plaintext_size = 0;
    std::uint64_t ciphertext_size = 0;
    std::string ciphertext_sha256;
    std::string key;
    std::string nonce;

    friend bool operator==(const AttachmentContent&, const AttachmentContent&) = default;
};

// Append the record's compact JSON text to a content body buffer.
void serialize_call_offer_content(const CallOfferContent& content, std::vector<std::uint8_t>& out);
void serialize_call_control_content(const CallControlContent& content,
                                    std::vector<std::uint8_t>& out);
void serialize_voice_note_content(const VoiceNoteContent& content, std::vector<std::uint8_t>& out);
void serialize_attachment_content(const AttachmentContent& content, std::vector<std::uint8_t>& out);

}  // namespace quorvel::records
