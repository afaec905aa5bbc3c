/*
 * Seals a file for one conversation event and opens it again. Sealing normalises the file name and
 * MIME type, draws a fresh key and nonce, and authenticates both names, both ids and the size as
 * associated data next to the ciphertext. The sealed result is then turned into a content record
 * holding the key, nonce, hash and sizes, while the ciphertext travels separately as a blob.
 * Opening takes that record and the blob, repeats the normalisation, checks the record against the
 * expected ids and the blob, and rebuilds the same associated data before decrypting.
 */
#include "quorvel/crypto/attachment.hpp"

#include <sodium.h>

#include "codec.hpp"
#include "json_text.hpp"
#include "quorvel/base/utf8.hpp"
#include "seal_hash.hpp"
#include "secret.hpp"
#include "text_rules.hpp"

namespace quorvel::crypto {
namespace {

// Decodes unpadded base64 that must give exactly N bytes; `out` is written only on success. The
// decoded vector is wiped on both the success and the wrong-length path, since it may hold key
// material.
template <std::size_t N>
Status decode_fixed(std::string_view text, std::string_view label, detail::Secret<N>& out) {
    auto raw = decode_base64_unpadded(text);
    if (!raw) return std::move(raw).error().context("decode " + std::string(label));
    if (raw->size() != N) {
        sodium_memzero(raw->data(), raw->size());
        return Error(std::string(label) + " must contain exactly " + std::to_string(N) + " bytes");
    }
    std::copy(raw->begin(), raw->end(), out.bytes);
    sodium_memzero(raw->data(), raw->size());
    return {};
}

}  // namespace

// The raw key and nonce are wiped here, but base64 copies made by attachment_content_from_sealed
// live on in the record.
SealedAttachment::~SealedAttachment() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce.data(), nonce.size());
}

// Returns the name without surrounding white space. The limit of 255 counts UTF-8 bytes after
// trimming, so 128 two-byte letters (256 bytes) are refused. Separators, "." and ".." are refused
// so that the name cannot act as a path.
Result<std::string> normalize_attachment_file_name(std::string_view name) {
    auto trimmed = trim_white_space(name);
    if (!trimmed || trimmed->empty() || trimmed->size() > 255 || *trimmed == "." ||
        *trimmed == ".." || trimmed->find('/') != std::string_view::npos ||
        trimmed->find('\\') != std::string_view::npos || detail::has_control_character(*trimmed)) {
        return Error("invalid attachment file name");
    }
    return std::string(*trimmed);
}

Result<std::string> normalize_attachment_mime(std::string_view mime) {
    auto trimmed = trim_white_space(mime);
    if (!trimmed) return Error("invalid attachment MIME type");
    std::string out(*trimmed);
    for (char& c : out) {
        // Only ASCII letters are folded, independent of locale: "Image/PNG" becomes "image/png".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // White space inside the type is refused too, so "text/plain; charset=utf-8" fails while the
    // form without the space passes.
    if (out.empty() || out.size() > 127 || out.find('/') == std::string::npos ||
        detail::has_control_character(out) || detail::has_white_space(out)) {
        return Error("invalid attachment MIME type");
    }
    return out;
}

// Builds a compact JSON array such as [1,conversation,event,"a.txt","text/plain",5], with the ids
// as strings. Sealer and opener must produce identical bytes, so changing the order, spacing or
// escaping makes blobs sealed earlier impossible to open.
std::string encode_attachment_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                                  std::string_view file_name, std::string_view mime,
                                  std::uint64_t plaintext_size) {
    std::string out = "[1,";
    json::append_string(out, conversation_id.to_string());
    out.push_back(',');
    json::append_string(out, client_event_id.to_string());
    out.push_back(',');
    json::append_string(out, file_name);
    out.push_back(',');
    json::append_string(out, mime);
    out.push_back(',');
    out.append(std::to_string(plaintext_size));
    out.push_back(']');
    return out;
}

Result<SealedAttachment> encrypt_attachment(std::span<const std::uint8_t> file,
                                            const Uuid& conversation_id,
                                            const Uuid& client_event_id, std::string_view file_name,
                                            std::string_view mime) {
    if (file.empty() || file.size() > kMaxAttachmentBytes) {
        return Error("attachment must contain 1..=" + std::to_string(kMaxAttachmentBytes) +
                     " bytes");
    }
    auto name = normalize_attachment_file_name(file_name);
    if (!name) return std::move(name).error();
    auto type = normalize_attachment_mime(mime);
    if (!type) return std::move(type).error();

    detail::ensure_sodium();
    SealedAttachment sealed;
    if (auto st = detail::fill_random(sealed.key); !st) {
        return Error("generate attachment key: " + st.error().message());
    }
    if (auto st = detail::fill_random(sealed.nonce); !st) {
        return Error("generate attachment nonce: " + st.error().message());
    }
    // Uses the normalised name and type, because decrypt_attachment normalises the record's values
    // before it rebuilds these bytes.
    const std::string aad =
        encode_attachment_aad(conversation_id, client_event_id, *name, *type, file.size());

    detail::Secret<32> key;
    std::copy(sealed.key.begin(), sealed.key.end(), key.bytes);
    // The seal call writes through a bare pointer, so the buffer must already have room for the
    // file plus the tag.
    sealed.ciphertext.resize(file.size() + detail::kAeadTagBytes);
    auto digest = detail::aead_seal_and_hash(key.view(), sealed.nonce, as_bytes(aad), file,
                                             sealed.ciphertext.data());
    // Wiped before the result is checked, so the failure path clears this copy as well.
    sodium_memzero(key.bytes, sizeof key.bytes);
    if (!digest) return std::move(digest).error().context("encrypt attachment");

    sealed.ciphertext_sha256 = detail::hex_lower(*digest);
    sealed.file_name = std::move(*name);
    sealed.mime = std::move(*type);
    sealed.conversation_id = conversation_id;
    sealed.client_event_id = client_event_id;
    sealed.plaintext_size = file.size();
    return sealed;
}

// The ciphertext must still be inside `sealed`, because its length is recorded here. The record
// does not carry the bytes themselves, so the caller has to keep or store the blob separately.
AttachmentContent attachment_content_from_sealed(SealedAttachment sealed, const Uuid& blob_id) {
    AttachmentContent content;
    content.version = 1;
    content.blob_id = blob_id;
    content.conversation_id = sealed.conversation_id;
    content.client_event_id = sealed.client_event_id;
    content.file_name = std::move(sealed.file_name);
    content.mime = std::move(sealed.mime);
    content.plaintext_size = sealed.plaintext_size;
    content.ciphertext_size = sealed.ciphertext.size();
    content.ciphertext_sha256 = std::move(sealed.ciphertext_sha256);
    content.key = encode_base64_unpadded(sealed.key);
    content.nonce = encode_base64_unpadded(sealed.nonce);
    return content;
}

Result<std::vector<std::uint8_t>> decrypt_attachment(const AttachmentContent& content,
                                                     std::span<const std::uint8_t> blob,
                                                     const Uuid& expected_conversation_id,
                                                     const Uuid& expected_client_event_id) {
    auto name = normalize_attachment_file_name(content.file_name);
    if (!name) return std::move(name).error();
    auto type = normalize_attachment_mime(content.mime);
    if (!type) return std::move(type).error();

    // The hash comes last, so it is computed only once the cheaper comparisons, including the blob
    // length, have passed. Every mismatch gives the same error text.
    if (content.version != 1 || content.conversation_id != expected_conversation_id ||
        content.client_event_id != expected_client_event_id || content.plaintext_size == 0 ||
        content.plaintext_size > kMaxAttachmentBytes || content.ciphertext_size != blob.size() ||
        detail::sha256_hex(blob) != content.ciphertext_sha256) {
        return Error("attachment metadata binding mismatch");
    }

    detail::Secret<32> key;
    if (auto st = decode_fixed(content.key, "attachment key", key); !st) {
        return std::move(st).error();
    }
    detail::Secret<24> nonce;
    if (auto st = decode_fixed(content.nonce, "attachment nonce", nonce); !st) {
        return std::move(st).error();
    }
    const std::string aad = encode_attachment_aad(content.conversation_id, content.client_event_id,
                                                  *name, *type, content.plaintext_size);
    // The size passed here was limited to 1..kMaxAttachmentBytes above and is also part of the
    // associated data, so a record with an altered size does not authenticate.
    auto plain = detail::open_sized_blob(key.view(), nonce.view(), as_bytes(aad), blob,
                                         content.plaintext_size, "attachment");
    sodium_memzero(key.bytes, sizeof key.bytes);
    return plain;
}

}  // namespace quorvel::crypto
