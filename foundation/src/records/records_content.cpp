/*
 * Turns four message content records into JSON bytes at the end of a caller's buffer. Field lists
 * tie struct members to JSON names, codec registrations follow at global scope, and the serialize
 * functions then share one template that writes a record as text and appends it. Nothing is
 * checked or filled in on the way, so the caller sets version and the ids before the call.
 */
#include "quorvel/records/schema.hpp"

namespace quorvel::json {

using namespace quorvel::records;

// The quoted strings are the names used in the JSON, so renaming a struct member changes nothing
// there as long as its string stays. An unmarked field has to be present when a record is read;
// waveform is the one field here marked defaulted.
QUORVEL_JSON_RECORD(CallOfferContent, field<&CallOfferContent::version>("version"),
                    field<&CallOfferContent::call_id>("call_id"),
                    field<&CallOfferContent::conversation_id>("conversation_id"),
                    field<&CallOfferContent::key>("key"),
                    field<&CallOfferContent::issued_at_ms>("issued_at_ms"),
                    field<&CallOfferContent::expires_at_ms>("expires_at_ms"))

QUORVEL_JSON_RECORD(CallControlContent, field<&CallControlContent::version>("version"),
                    field<&CallControlContent::call_id>("call_id"),
                    field<&CallControlContent::conversation_id>("conversation_id"),
                    field<&CallControlContent::action>("action"))

QUORVEL_JSON_RECORD(VoiceNoteContent, field<&VoiceNoteContent::version>("version"),
                    field<&VoiceNoteContent::blob_id>("blob_id"),
                    field<&VoiceNoteContent::conversation_id>("conversation_id"),
                    field<&VoiceNoteContent::client_event_id>("client_event_id"),
                    field<&VoiceNoteContent::mime>("mime"),
                    field<&VoiceNoteContent::duration_ms>("duration_ms"),
                    field<&VoiceNoteContent::waveform>("waveform", defaulted),
                    field<&VoiceNoteContent::plaintext_size>("plaintext_size"),
                    field<&VoiceNoteContent::ciphertext_size>("ciphertext_size"),
                    field<&VoiceNoteContent::ciphertext_sha256>("ciphertext_sha256"),
                    field<&VoiceNoteContent::key>("key"), field<&VoiceNoteContent::nonce>("nonce"))

QUORVEL_JSON_RECORD(AttachmentContent, field<&AttachmentContent::version>("version"),
                    field<&AttachmentContent::blob_id>("blob_id"),
                    field<&AttachmentContent::conversation_id>("conversation_id"),
                    field<&AttachmentContent::client_event_id>("client_event_id"),
                    field<&AttachmentContent::file_name>("file_name"),
                    field<&AttachmentContent::mime>("mime"),
                    field<&AttachmentContent::plaintext_size>("plaintext_size"),
                    field<&AttachmentContent::ciphertext_size>("ciphertext_size"),
                    field<&AttachmentContent::ciphertext_sha256>("ciphertext_sha256"),
                    field<&AttachmentContent::key>("key"),
                    field<&AttachmentContent::nonce>("nonce"))

}  // namespace quorvel::json

QUORVEL_JSON_CODEC(quorvel::records::CallOfferContent)
QUORVEL_JSON_CODEC(quorvel::records::CallControlContent)
QUORVEL_JSON_CODEC(quorvel::records::VoiceNoteContent)
QUORVEL_JSON_CODEC(quorvel::records::AttachmentContent)

namespace quorvel::records {
namespace {

// Appends rather than replaces, so bytes already in out stay in front. The detour through a string
// is needed because the writer fills text while callers hold byte vectors.
template <class T>
void append_record(const T& record, std::vector<std::uint8_t>& out) {
    std::string text;
    // Only a starting capacity: a longer record still fits, at the price of a reallocation.
    text.reserve(128);
    json::write_to(record, text);
    // No length, separator or terminator is added: 3 bytes already in out and 200 bytes of text
    // make 203.
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

void serialize_call_offer_content(const CallOfferContent& content, std::vector<std::uint8_t>& out) {
    append_record(content, out);
}
void serialize_call_control_content(const CallControlContent& content,
                                    std::vector<std::uint8_t>& out) {
    append_record(content, out);
}
// The blob itself is not in the output: the record refers to it by blob_id and carries its sizes,
// hash, key and nonce.
void serialize_voice_note_content(const VoiceNoteContent& content, std::vector<std::uint8_t>& out) {
    append_record(content, out);
}
void serialize_attachment_content(const AttachmentContent& content,
                                  std::vector<std::uint8_t>& out) {
    append_record(content, out);
}

}  // namespace quorvel::records
