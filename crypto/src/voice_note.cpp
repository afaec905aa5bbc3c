/*
 * Seals a recorded voice note with a fresh key and nonce, turns the result into message content,
 * and opens the downloaded blob again. Encryption returns a SealedVoiceNote that holds the
 * ciphertext, its hash, the waveform and the secrets; prepare_voice_note then moves these into a
 * VoiceNoteContent once a blob id exists. Decryption takes that content and the blob, compares
 * ids, size and hash, and only then decodes the key. Both directions build the associated data
 * with encode_voice_note_aad, so its bytes must be the same on each side.
 */
#include "quorvel/crypto/voice_note.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "codec.hpp"
#include "json_text.hpp"
#include "secret.hpp"

namespace quorvel::crypto {
namespace {

// Fixed offset at which the samples are taken to start; the header fields themselves are never
// read.
constexpr std::size_t kWavHeader = 44;

// Decodes a base64 text into exactly N bytes of `out`. The temporary buffer holds secret bytes, so
// it is wiped both when the length is wrong and after the copy. The two message arguments let the
// caller tell bad text from a wrong length.
template <std::size_t N>
Status decode_fixed(std::string_view text, const char* decode_text, const char* length_text,
                    detail::Secret<N>& out) {
    auto raw = decode_base64_unpadded(text);
    if (!raw) return std::move(raw).error().context(decode_text);
    if (raw->size() != N) {
        sodium_memzero(raw->data(), raw->size());
        return Error(length_text);
    }
    std::copy(raw->begin(), raw->end(), out.bytes);
    sodium_memzero(raw->data(), raw->size());
    return {};
}

}  // namespace

// Wipes the key and nonce on every exit, including the error returns of encrypt_voice_note, where
// `sealed` is a local.
SealedVoiceNote::~SealedVoiceNote() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce.data(), nonce.size());
}

// Reads little-endian 16-bit samples and returns their magnitudes. An odd last byte is dropped.
std::vector<std::uint32_t> waveform_samples(std::span<const std::uint8_t> sample_data) {
    std::vector<std::uint32_t> out;
    out.reserve(sample_data.size() / 2);
    for (std::size_t i = 0; i + 1 < sample_data.size(); i += 2) {
        const auto raw = static_cast<std::uint16_t>(sample_data[i] | (sample_data[i + 1] << 8));
        const auto sample = static_cast<std::int16_t>(raw);
        // Widened before negation because 32768 does not fit in 16 bits: bytes 00 80 read as
        // -32768 and give 32768.
        const std::int32_t wide = sample;
        out.push_back(static_cast<std::uint32_t>(wide < 0 ? -wide : wide));
    }
    return out;
}

// Gives one level from 2 to 31 per bucket, taken from the loudest sample in the bucket's share of
// the input. No samples or no buckets gives an empty result.
std::vector<std::uint8_t> waveform_levels(std::span<const std::uint32_t> magnitudes,
                                          std::size_t buckets) {
    std::vector<std::uint8_t> levels;
    const std::size_t n = magnitudes.size();
    if (n == 0 || buckets == 0) return levels;
    levels.reserve(buckets);
    for (std::size_t q = 0; q < buckets; ++q) {
        // 128-bit products keep q * n exact for any realistic length.
        const auto s = static_cast<std::size_t>((unsigned __int128)q * n / buckets);
        const auto e_raw = static_cast<std::size_t>((unsigned __int128)(q + 1) * n / buckets);
        // Each bucket covers at least one sample, even with more buckets than samples. With n = 2
        // and 4 buckets the ranges are [0,1), [0,1), [1,2) and [1,2), so samples repeat instead of
        // leaving gaps.
        const std::size_t e = std::min(n, std::max(e_raw, s + 1));
        std::uint32_t peak = 0;
        for (std::size_t i = s; i < e; ++i) peak = std::max(peak, magnitudes[i]);
        // Multiplied in 64 bits and then clamped, since a caller may pass any 32-bit magnitude. A
        // peak of 16384 gives 475136 / 32767 = 14, so level 16; 32767 and 32768 both give 29, so
        // level 31.
        const std::uint64_t product = std::uint64_t(peak) * 29u;
        const std::uint32_t scaled = product > std::numeric_limits<std::uint32_t>::max()
                                         ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(product);
        levels.push_back(
            static_cast<std::uint8_t>(2 + std::min<std::uint32_t>(29, scaled / 32767)));
    }
    return levels;
}

// Input of 44 bytes or fewer has no samples and gives an empty waveform, not an error.
std::vector<std::uint8_t> voice_note_waveform(std::span<const std::uint8_t> wav) {
    if (wav.size() <= kWavHeader) return {};
    auto samples = waveform_samples(wav.subspan(kWavHeader));
    return waveform_levels(samples, kWaveformBuckets);
}

// Member order, names and number format are all part of the authenticated bytes. Changing any of
// them makes notes sealed earlier fail to open.
std::string encode_voice_note_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                                  std::uint32_t duration_ms, std::uint64_t plaintext_size) {
    std::string out = "{";
    detail::append_json_member(out, "version", std::uint64_t{1});
    detail::append_json_member(out, "conversation_id", conversation_id.to_string());
    detail::append_json_member(out, "client_event_id", client_event_id.to_string());
    detail::append_json_member(out, "mime", kVoiceNoteMime);
    detail::append_json_member(out, "duration_ms", std::uint64_t{duration_ms});
    detail::append_json_member(out, "plaintext_size", plaintext_size);
    out.push_back('}');
    return out;
}

// The duration comes from the caller and is not measured from the audio; 999 is refused and 1000
// accepted. The input need not be longer than a WAV header, in which case the note is sealed with
// an empty waveform.
Result<SealedVoiceNote> encrypt_voice_note(std::span<const std::uint8_t> wav,
                                           const Uuid& conversation_id, const Uuid& client_event_id,
                                           std::uint32_t duration_ms) {
    if (wav.empty()) return Error("voice note cannot be empty");
    if (duration_ms < 1000) return Error("voice note duration must be at least 1000 ms");

    detail::ensure_sodium();
    SealedVoiceNote sealed;
    if (auto st = detail::fill_random(sealed.key); !st) {
        return Error("generate voice-note content key: " + st.error().message());
    }
    if (auto st = detail::fill_random(sealed.nonce); !st) {
        return Error("generate voice-note nonce: " + st.error().message());
    }
    const std::string aad =
        encode_voice_note_aad(conversation_id, client_event_id, duration_ms, wav.size());

    detail::Secret<32> key;
    std::copy(sealed.key.begin(), sealed.key.end(), key.bytes);
    // The buffer is sized with the public constant while the seal call writes the tag, so the two
    // sizes must agree or the write would not match the buffer.
    static_assert(kVoiceNoteSealOverhead == detail::kAeadTagBytes);
    sealed.ciphertext.resize(wav.size() + kVoiceNoteSealOverhead);
    auto st =
        detail::aead_seal(key.view(), sealed.nonce, as_bytes(aad), wav, sealed.ciphertext.data());
    // Wiped before the status is looked at, so success and failure both clear this copy. The
    // caller still gets the key in `sealed.key`.
    sodium_memzero(key.bytes, sizeof key.bytes);
    if (!st) return std::move(st).error().context("encrypt voice note");

    sealed.ciphertext_sha256 = detail::sha256_hex(sealed.ciphertext);
    sealed.waveform = voice_note_waveform(wav);
    sealed.conversation_id = conversation_id;
    sealed.client_event_id = client_event_id;
    sealed.plaintext_size = wav.size();
    sealed.duration_ms = duration_ms;
    return sealed;
}

// Call this with the ciphertext still inside `sealed`: its size is recorded here, and
// decrypt_voice_note compares it with the blob. The returned content carries the key as text, so
// it must be handled as a secret.
VoiceNoteContent prepare_voice_note(SealedVoiceNote sealed, const Uuid& blob_id) {
    VoiceNoteContent content;
    content.version = 1;
    content.blob_id = blob_id;
    content.conversation_id = sealed.conversation_id;
    content.client_event_id = sealed.client_event_id;
    content.mime = std::string(kVoiceNoteMime);
    content.duration_ms = sealed.duration_ms;
    content.waveform = std::move(sealed.waveform);
    content.plaintext_size = sealed.plaintext_size;
    content.ciphertext_size = sealed.ciphertext.size();
    content.ciphertext_sha256 = std::move(sealed.ciphertext_sha256);
    content.key = encode_base64_unpadded(sealed.key);
    content.nonce = encode_base64_unpadded(sealed.nonce);
    return content;
}

Result<std::vector<std::uint8_t>> decrypt_voice_note(const VoiceNoteContent& content,
                                                     std::span<const std::uint8_t> blob,
                                                     const Uuid& expected_conversation_id,
                                                     const Uuid& expected_client_event_id) {
    // Cheap comparisons come first and the hash of the whole blob last. One message covers every
    // mismatch, and no key is decoded until all of them pass.
    if (content.version != 1 || content.conversation_id != expected_conversation_id ||
        content.client_event_id != expected_client_event_id || content.mime != kVoiceNoteMime ||
        content.ciphertext_size != blob.size() ||
        detail::sha256_hex(blob) != content.ciphertext_sha256) {
        return Error("voice-note metadata binding mismatch");
    }
    detail::Secret<32> key;
    if (auto st = decode_fixed(content.key, "decode voice-note key",
                               "invalid voice-note key length", key);
        !st) {
        return std::move(st).error();
    }
    detail::Secret<24> nonce;
    if (auto st = decode_fixed(content.nonce, "decode voice-note nonce",
                               "invalid voice-note nonce length", nonce);
        !st) {
        return std::move(st).error();
    }
    // Rebuilt from the content's own duration and size, so a value that differs from the sealed
    // one changes the associated data and authentication fails.
    const std::string aad = encode_voice_note_aad(content.conversation_id, content.client_event_id,
                                                  content.duration_ms, content.plaintext_size);
    auto plain = detail::open_sized_blob(key.view(), nonce.view(), as_bytes(aad), blob,
                                         content.plaintext_size, "voice-note");
    sodium_memzero(key.bytes, sizeof key.bytes);
    return plain;
}

}  // namespace quorvel::crypto
