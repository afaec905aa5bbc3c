#pragma once
// Voice notes: a WAV recording sealed like an attachment, with its duration and a
// 48-level waveform carried in the voice-note record.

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

inline constexpr std::string_view kVoiceNoteMime = "audio/wav;codec=pcm_s16le";
inline constexpr std::size_t kWaveformBuckets = 48;
// The blob of a sealed voice note is its WAV file and this many bytes more (the AEAD tag).
inline constexpr std::size_t kVoiceNoteSealOverhead = 16;

struct SealedVoiceNote {
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> waveform;
    std::string ciphertext_sha256;
    Uuid conversation_id;
    Uuid client_event_id;
    std::uint64_t plaintext_size = 0;
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> nonce{};
    std::uint32_t duration_ms = 0;

    SealedVoiceNote() = default;
    SealedVoiceNote(SealedVoiceNote&&) = default;
    SealedVoiceNote& operator=(SealedVoiceNote&&) = default;
    ~SealedVoiceNote();
};

Result<SealedVoiceNote> encrypt_voice_note(std::span<const std::uint8_t> wav,
                                           const Uuid& conversation_id, const Uuid& client_event_id,
                                           std::uint32_t duration_ms);
VoiceNoteContent prepare_voice_note(SealedVoiceNote sealed, const Uuid& blob_id);
Result<std::vector<std::uint8_t>> decrypt_voice_note(const VoiceNoteContent& content,
                                                     std::span<const std::uint8_t> blob,
                                                     const Uuid& expected_conversation_id,
                                                     const Uuid& expected_client_event_id);
std::string encode_voice_note_aad(const Uuid& conversation_id, const Uuid& client_event_id,
                                  std::uint32_t duration_ms, std::uint64_t plaintext_size);

// The magnitude of each signed 16-bit little-endian sample (a last odd byte is ignored).
std::vector<std::uint32_t> waveform_samples(std::span<const std::uint8_t> sample_data);
// Peak levels 2..31 of `buckets` buckets; empty when there are no samples.
std::vector<std::uint8_t> waveform_levels(std::span<const std::uint32_t> magnitudes,
                                          std::size_t buckets = kWaveformBuckets);
// The waveform of a whole WAV file with the canonical 44-byte header.
std::vector<std::uint8_t> voice_note_waveform(std::span<const std::uint8_t> wav);

}  // namespace quorvel::crypto
