#pragma once
// Attachments: the file is sealed under a fresh key with XChaCha20-Poly1305 and
// uploaded as a blob; the key, nonce and metadata travel end to end in an
// attachment record whose fields are bound into the authenticated data.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/content_records.hpp"

namespace quorvel::crypto {

inline constexpr std::uint64_t kMaxAttachmentBytes = 25165824;  // 24 MiB

// The result of sealing, kept until the blob is uploaded. Wipes its key and nonce.
struct SealedAttachment {
    std::vector<std::uint8_t> ciphertext;
    std::string file_name;
    std::string mime;
    std::string ciphertext_sha256;
    Uuid conversation_id;
    Uuid client_event_id;
    std::uint64_t plaintext_size = 0;
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> nonce{};

    SealedAttachment() = default;
    SealedAttachment(SealedAttachment&&) = default;
    SealedAttachment& operator=(SealedAttachment&&) = default;
    ~SealedAttachment();
};

Result<std::string> normalize_attachment_file_name(std::string_view name);
Result<std::string> normalize_attachment_mime(std::string_view mime);

std::string encode_attachment_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                                  std::string_view file_name, std::string_view mime,
                                  std::uint64_t plaintext_size);

Result<SealedAttachment> encrypt_attachment(std::span<const std::uint8_t> file,
                                            const Uuid& conversation_id,
                                            const Uuid& client_event_id, std::string_view file_name,
                                            std::string_view mime);

AttachmentContent attachment_content_from_sealed(SealedAttachment sealed, const Uuid& blob_id);

// Checks the record against the message it came in and the downloaded blob, then
// decrypts.
Result<std::vector<std::uint8_t>> decrypt_attachment(const AttachmentContent& content,
                                                     std::span<const std::uint8_t> blob,
                                                     const Uuid& expected_conversation_id,
                                                     const Uuid& expected_client_event_id);

}  // namespace quorvel::crypto
