// Attachments, voice notes and call frames: limits, normalization, the binding of
// every record field, the waveform arithmetic and the call-frame sequence rules.

#include <gtest/gtest.h>

#include <limits>

#include "codec.hpp"
#include "quorvel/crypto/attachment.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/voice_note.hpp"
#include "seal_hash.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;

// Seals payloads with the attachment, voice-note and call-frame functions, then opens them again
// intact or with one thing altered, and compares exact error texts. Because those texts differ by
// stage, a table row also pins which check answers first: field decoding, metadata binding or
// authentication. Sealing returns a record plus ciphertext, and opening needs both along with the
// ids the caller expects. Call frames also depend on order: the sender's last sequence is
// remembered per call id, so tests take fresh secrets and count upwards.
const Uuid kConversation = uuid("c0000000-0000-4000-8000-00000000000c");
const Uuid kEvent = uuid("e0000000-0000-4000-8000-00000000000e");
const Uuid kBlob = uuid("b10b0000-0000-4000-8000-0000000000b1");
// Besides naming devices, these two ids serve in the tamper tables as a well-formed but wrong
// conversation, event or call id, so a refusal comes from the mismatch and not from a malformed
// id.
const Uuid kAlice = uuid("a11ce000-0000-4000-8000-000000000001");
const Uuid kBob = uuid("b0b00000-0000-4000-8000-000000000002");

// ---------------------------------------------------------------- attachments

TEST(AttachmentNames, NormalizationTable) {
    // Shared by the name table and the MIME table below. An empty `out` can stand for refusal
    // because no accepted input normalizes to an empty string.
    struct Case {
        std::string in;
        std::string out;  // empty: refused
    };
    // Trimming happens before the other checks: " .. " is refused just like "..", and "   " just
    // like "". Unicode spaces and separators are trimmed at the ends as well, while an inner space
    // survives. The length limit sits between 255 and 256 bytes, and separators, control
    // characters and invalid UTF-8 are refused rather than replaced.
    const Case names[] = {
        {"  notes.txt ", "notes.txt"},
        {"my notes.txt", "my notes.txt"},
        {"\u00a0\u3000отчёт.pdf\u2028", "отчёт.pdf"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), ""},
        {"", ""},
        {"   ", ""},
        {".", ""},
        {"..", ""},
        {" .. ", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {"a\tb", ""},
        {"a\x7f", ""},
        {"a\u0085b", ""},
        {"bad\xff", ""},
    };
    for (const auto& c : names) {
        auto got = normalize_attachment_file_name(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(got.ok()) << c.in;
            EXPECT_EQ(got.error().message(), "invalid attachment file name") << c.in;
        } else {
            ASSERT_TRUE(got.ok()) << c.in;
            EXPECT_EQ(*got, c.out);
        }
    }
    // Types are trimmed and lower-cased, unlike names, which keep their case. "application/" is 12
    // characters, so 115 more makes 127, the longest accepted, and 116 makes 128, which is
    // refused. A slash is required, and whitespace inside the type is refused even when it is not
    // ASCII.
    const Case types[] = {
        {" Image/PNG ", "image/png"},
        {"application/" + std::string(115, 'x'), "application/" + std::string(115, 'x')},
        {"application/" + std::string(116, 'x'), ""},
        {"", ""},
        {"text", ""},
        {"text/ plain", ""},
        {"text/\u00a0plain", ""},
        {"text/pl\x01in", ""},
    };
    for (const auto& c : types) {
        auto got = normalize_attachment_mime(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(got.ok()) << c.in;
            EXPECT_EQ(got.error().message(), "invalid attachment MIME type") << c.in;
        } else {
            ASSERT_TRUE(got.ok()) << c.in;
            EXPECT_EQ(*got, c.out);
        }
    }
}

TEST(AttachmentSealing, SizeLimits) {
    // The limit in the text is 24 * 1024 * 1024 = 25165824 bytes. Changing kMaxAttachmentBytes
    // means changing this string too.
    const std::string text = "attachment must contain 1..=25165824 bytes";
    EXPECT_EQ(encrypt_attachment({}, kConversation, kEvent, "a", "a/b").error().message(), text);
    // One byte over the limit. The same buffer is shortened below to land exactly on the limit,
    // which must still seal.
    std::vector<std::uint8_t> big(kMaxAttachmentBytes + 1, 0x5a);
    EXPECT_EQ(encrypt_attachment(big, kConversation, kEvent, "a", "a/b").error().message(), text);
    big.pop_back();
    auto sealed = encrypt_attachment(big, kConversation, kEvent, "big.bin", "application/x");
    ASSERT_TRUE(sealed.ok());
    // The ciphertext is as long as the plaintext plus a 16-byte authentication tag.
    EXPECT_EQ(sealed->ciphertext.size(), big.size() + 16);
}

// Large blobs are sealed in chunks while another thread hashes them: the bytes and the digest
// must be exactly libsodium's one-shot sealing and a plain SHA-256 of its output, at the
// size where chunking starts, across chunk and block edges, and for any padding of the
// authenticated data.
TEST(AttachmentSealing, ChunkedSealingEqualsTheOneShotConstruction) {
    // Key and nonce are fixed so that both sealing paths get identical input; with random ones the
    // outputs could not be compared byte for byte.
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> nonce{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(200 - i);
    const std::size_t mib = 1u << 20;
    // One byte either side of 1 MiB picks out the switch to chunking. The +63 and +64 KiB+17 sizes
    // leave short, unaligned tails after the first MiB, and 3 MiB+5 runs through several full MiB
    // before a 5-byte tail.
    const std::size_t sizes[] = {1,          mib - 1, mib, mib + 1, mib + 63, mib + 64 * 1024 + 17,
                                 3 * mib + 5};
    // Lengths 0, 3, 16 and 33 need 0, 13, 0 and 15 bytes of padding to reach a 16-byte boundary,
    // so the empty, partial, exact and multi-block cases are each covered.
    const std::string aads[] = {"", "[1]", std::string(16, 'a'), std::string(33, 'b')};
    for (std::size_t size : sizes) {
        Bytes plain(size);
        // The multiplier is odd, so the bytes run through all 256 values before repeating.
        // Neighbouring bytes differ, which makes a chunk written at a shifted offset visible.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 3);
        for (const std::string& aad : aads) {
            SCOPED_TRACE("size " + std::to_string(size) + ", aad " + std::to_string(aad.size()));
            Bytes expected(size + detail::kAeadTagBytes);
            ASSERT_TRUE(detail::aead_seal(key, nonce, as_bytes(aad), plain, expected.data()));
            // Filled with 0xee while `expected` starts as zeros, so a byte the chunked path
            // forgets to write does not match by accident.
            Bytes sealed(size + detail::kAeadTagBytes, 0xee);
            auto digest =
                detail::aead_seal_and_hash(key, nonce, as_bytes(aad), plain, sealed.data());
            ASSERT_TRUE(digest) << digest.error().full();
            EXPECT_TRUE(sealed == expected);
            // The digest covers ciphertext and tag together, not the plaintext. It has to equal
            // the hash of the whole one-shot output, so a tag left out of the running hash would
            // show here.
            EXPECT_EQ(*digest, detail::sha256(expected));
        }
    }
}

TEST(AttachmentSealing, AadIsTheCompactArray) {
    // The authenticated data is rebuilt from the record when opening, so it must come out byte for
    // byte the same: this field order, no spaces, and the size as a bare number. Any change in the
    // format makes existing attachments fail authentication.
    EXPECT_EQ(
        encode_attachment_aad(kConversation, kEvent, "report.pdf", "application/pdf", 2048),
        "[1,\"c0000000-0000-4000-8000-00000000000c\",\"e0000000-0000-4000-8000-00000000000e\","
        "\"report.pdf\",\"application/pdf\",2048]");
    // A quote in the file name is escaped as in JSON, so a name cannot end its own string and run
    // into the next field.
    EXPECT_EQ(
        encode_attachment_aad(kConversation, kEvent, "a\"b", "x/y", 1),
        "[1,\"c0000000-0000-4000-8000-00000000000c\",\"e0000000-0000-4000-8000-00000000000e\","
        "\"a\\\"b\",\"x/y\",1]");
}

// Seals one small file before each test and keeps the plaintext, the ciphertext and the finished
// record, so that tests can alter copies. If sealing fails, the fatal assertion in SetUp keeps the
// test body from running.
class AttachmentRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = bytes_of("%PDF-1.7 a small report");
        // Name and type are passed untidied on purpose: the record test then shows that sealing
        // stores the normalized forms.
        auto sealed =
            encrypt_attachment(file_, kConversation, kEvent, "  report.pdf ", " Application/PDF ");
        ASSERT_TRUE(sealed.ok());
        // The copy has to come first, because the next line moves the sealed object away.
        blob_ = sealed->ciphertext;
        // The blob id is supplied only after sealing, so it cannot be part of the authenticated
        // data.
        content_ = attachment_content_from_sealed(std::move(*sealed), kBlob);
    }
    std::vector<std::uint8_t> file_;
    std::vector<std::uint8_t> blob_;
    AttachmentContent content_;
};

TEST_F(AttachmentRecordTest, RecordCarriesNormalizedMetadataAndOpens) {
    EXPECT_EQ(content_.version, 1);
    EXPECT_EQ(content_.blob_id, kBlob);
    EXPECT_EQ(content_.file_name, "report.pdf");
    EXPECT_EQ(content_.mime, "application/pdf");
    EXPECT_EQ(content_.plaintext_size, file_.size());
    EXPECT_EQ(content_.ciphertext_size, blob_.size());
    // Computed over the ciphertext, so a stored blob can be checked against the record without the
    // key.
    EXPECT_EQ(content_.ciphertext_sha256, detail::sha256_hex(blob_));
    // Base64 without padding: 32 bytes are 256 bits, which take 43 characters of 6 bits. The
    // 24-byte nonce is 192 bits and fits exactly into 32 characters.
    EXPECT_EQ(content_.key.size(), 43u);
    EXPECT_EQ(content_.nonce.size(), 32u);
    auto opened = decrypt_attachment(content_, blob_, kConversation, kEvent);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(*opened, file_);
}

TEST_F(AttachmentRecordTest, TamperTable) {
    // One row is one change to a copy of the good record or blob, plus the error it must give.
    // `mutate` is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        std::string name;
        void (*mutate)(AttachmentContent&, std::vector<std::uint8_t>&);
        std::string error;  // empty: opens
    };
    // A binding mismatch is found by comparing record, blob and the caller's ids. An
    // authentication failure means those comparisons passed and the cipher rejected the data.
    const std::string kBinding = "attachment metadata binding mismatch";
    const std::string kAuth = "attachment authentication failed";
    // Opening normalizes name and type again before rebuilding the authenticated data, which is
    // why added spaces or capitals still open while a real rename does not. A plaintext size of 0
    // or above the limit fails the range check, but a size that is merely one too large stays in
    // range and is caught only by authentication.
    const std::vector<Case> cases = {
        {"outer spaces on the name",
         [](AttachmentContent& c, auto&) { c.file_name = "  " + c.file_name + " "; }, ""},
        {"upper-case type", [](AttachmentContent& c, auto&) { c.mime = "APPLICATION/PDF"; }, ""},
        {"renamed", [](AttachmentContent& c, auto&) { c.file_name = "invoice.pdf"; }, kAuth},
        {"retyped", [](AttachmentContent& c, auto&) { c.mime = "text/plain"; }, kAuth},
        {"bad name", [](AttachmentContent& c, auto&) { c.file_name = ".."; },
         "invalid attachment file name"},
        {"bad type", [](AttachmentContent& c, auto&) { c.mime = "pdf"; },
         "invalid attachment MIME type"},
        {"version 2", [](AttachmentContent& c, auto&) { c.version = 2; }, kBinding},
        {"other conversation", [](AttachmentContent& c, auto&) { c.conversation_id = kAlice; },
         kBinding},
        {"other event", [](AttachmentContent& c, auto&) { c.client_event_id = kAlice; }, kBinding},
        {"plaintext size 0", [](AttachmentContent& c, auto&) { c.plaintext_size = 0; }, kBinding},
        {"plaintext size too big",
         [](AttachmentContent& c, auto&) { c.plaintext_size = kMaxAttachmentBytes + 1; }, kBinding},
        {"plaintext size changed", [](AttachmentContent& c, auto&) { c.plaintext_size += 1; },
         kAuth},
        {"ciphertext size", [](AttachmentContent& c, auto&) { c.ciphertext_size -= 1; }, kBinding},
        {"digest upper case",
         [](AttachmentContent& c, auto&) {
             // The digest is compared as text in lower case, so the same hash value in capitals is
             // a mismatch.
             for (auto& ch : c.ciphertext_sha256) ch = static_cast<char>(std::toupper(ch));
         },
         kBinding},
        {"blob flipped", [](AttachmentContent&, std::vector<std::uint8_t>& b) { b[3] ^= 1; },
         kBinding},
        {"blob truncated", [](AttachmentContent&, std::vector<std::uint8_t>& b) { b.pop_back(); },
         kBinding},
        {"blob flipped with matching digest",
         [](AttachmentContent& c, std::vector<std::uint8_t>& b) {
             // Flipping the blob alone stops at the digest. Recomputing the digest here gets past
             // that check and shows that the tag still rejects the change.
             b[3] ^= 1;
             c.ciphertext_sha256 = detail::sha256_hex(b);
         },
         kAuth},
        {"padded key", [](AttachmentContent& c, auto&) { c.key += "="; }, "decode attachment key"},
        {"url-safe key", [](AttachmentContent& c, auto&) { c.key = "-_" + c.key.substr(2); },
         "decode attachment key"},
        {"short key",
         [](AttachmentContent& c, auto&) {
             // 31 bytes encode to valid base64, so decoding succeeds and the separate length check
             // has to answer. The padded and URL-safe rows fail one step earlier, in decoding.
             c.key = encode_base64_unpadded(std::vector<std::uint8_t>(31, 1));
         },
         "attachment key must contain exactly 32 bytes"},
        {"padded nonce", [](AttachmentContent& c, auto&) { c.nonce += "=="; },
         "decode attachment nonce"},
        {"long nonce",
         [](AttachmentContent& c, auto&) {
             c.nonce = encode_base64_unpadded(std::vector<std::uint8_t>(25, 1));
         },
         "attachment nonce must contain exactly 24 bytes"},
        {"other key",
         [](AttachmentContent& c, auto&) {
             // Right alphabet and right length, so only the cipher can tell that the key is wrong.
             c.key = encode_base64_unpadded(std::vector<std::uint8_t>(32, 1));
         },
         kAuth},
    };
    for (const auto& c : cases) {
        // Fresh copies per row keep one mutation from leaking into the next.
        AttachmentContent record = content_;
        std::vector<std::uint8_t> blob = blob_;
        c.mutate(record, blob);
        auto opened = decrypt_attachment(record, blob, kConversation, kEvent);
        if (c.error.empty()) {
            ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().full();
            EXPECT_EQ(*opened, file_);
        } else {
            ASSERT_FALSE(opened.ok()) << c.name;
            EXPECT_EQ(opened.error().message(), c.error) << c.name;
        }
    }
    // Here the record is untouched and the caller's conversation differs. The ids are checked
    // against what the caller expects, not just for agreement within the record.
    EXPECT_EQ(decrypt_attachment(content_, blob_, kAlice, kEvent).error().message(), kBinding);
    // An empty blob takes the ordinary size and digest mismatch path instead of reaching the
    // cipher.
    EXPECT_EQ(decrypt_attachment(content_, {}, kConversation, kEvent).error().message(), kBinding);
}

// ---------------------------------------------------------------- voice notes

std::vector<std::uint8_t> wav_of(const std::vector<std::int16_t>& samples, bool odd_tail = false) {
    // 44 zero bytes stand in for the WAV header. The waveform code skips that many bytes without
    // needing valid header fields, so the tests can leave them blank.
    std::vector<std::uint8_t> wav(44, 0);
    for (auto s : samples) {
        // The unsigned cast gives the two's complement bits, written low byte first: -2 becomes
        // 0xfffe and is stored as fe ff.
        auto u = static_cast<std::uint16_t>(s);
        wav.push_back(static_cast<std::uint8_t>(u & 0xff));
        wav.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    // Adds half a sample. Were it counted, the loud-looking 0x7f would disturb an otherwise silent
    // recording.
    if (odd_tail) wav.push_back(0x7f);
    return wav;
}

TEST(Waveform, LevelsTable) {
    // A bare header, a header plus half a sample, and no data at all yield an empty waveform
    // instead of 48 floor levels.
    EXPECT_TRUE(voice_note_waveform(std::vector<std::uint8_t>(44, 1)).empty());
    EXPECT_TRUE(voice_note_waveform(std::vector<std::uint8_t>(45, 1)).empty());
    EXPECT_TRUE(voice_note_waveform({}).empty());

    // With fewer samples than buckets, each bucket still reads a sample, so a single one fills all
    // 48 bars.
    auto one = voice_note_waveform(wav_of({-20000}));
    ASSERT_EQ(one.size(), 48u);
    for (auto level : one) EXPECT_EQ(level, one[0]);
    // A level is 2 plus the peak magnitude scaled to 0..29 with integer division: 20000 * 29 /
    // 32767 = 17, giving 19. The sign is dropped.
    EXPECT_EQ(one[0], 2 + 20000 * 29 / 32767);

    auto silent = voice_note_waveform(wav_of(std::vector<std::int16_t>(1000, 0), true));
    // Silence gives 2 rather than 0, the lowest level a bar can have.
    EXPECT_EQ(silent, std::vector<std::uint8_t>(48, 2));

    // 480 samples over 48 buckets make 10 per bucket, so index 5 falls in bucket 0, 15 in bucket 1
    // and so on. One non-zero sample among zeros sets the level, which shows that the peak counts
    // and not the average.
    std::vector<std::int16_t> samples(480, 0);
    samples[5] = 32767;    // bucket 0
    samples[15] = -32768;  // bucket 1
    // The first step above the floor: 1130 * 29 = 32770 just reaches 32767 and gives level 3,
    // while 1129 * 29 = 32741 divides to 0 and stays at 2.
    samples[25] = 1130;    // bucket 2
    samples[35] = -1130;   // bucket 3
    samples[45] = 1129;    // bucket 4
    auto levels = voice_note_waveform(wav_of(samples));
    ASSERT_EQ(levels.size(), 48u);
    EXPECT_EQ(levels[0], 31);
    // Magnitude 32768 is one above the divisor, yet 32768 * 29 / 32767 still rounds down to 29, so
    // the level stays at 31.
    EXPECT_EQ(levels[1], 31);
    EXPECT_EQ(levels[2], 3);
    EXPECT_EQ(levels[3], 3);
    EXPECT_EQ(levels[4], 2);
    EXPECT_EQ(levels[5], 2);

    // This helper takes bare sample data with no header. 00 80 is -32768, whose magnitude does not
    // fit in 16 signed bits, hence the wider result type; ff ff is -1, and the odd last byte is
    // dropped.
    EXPECT_EQ(waveform_samples(std::vector<std::uint8_t>{0x00, 0x80, 0xff, 0xff, 0x01}),
              (std::vector<std::uint32_t>{32768, 1}));
}

TEST(Waveform, BucketBoundariesWithAHundredSamples) {
    // 100 does not divide by 48, so buckets differ in size. Bucket k starts at floor(k * 100 /
    // 48), and the values are placed right at the edges to expose an off-by-one.
    std::vector<std::uint32_t> magnitudes(100, 0);
    magnitudes[1] = 32767;   // only in bucket 0 (samples 0 and 1)
    magnitudes[2] = 16000;   // bucket 1 starts at floor(100/48) = 2
    magnitudes[97] = 32767;  // bucket 47 covers 97..99
    auto levels = waveform_levels(magnitudes, 48);
    EXPECT_EQ(levels[0], 31);
    EXPECT_EQ(levels[1], 2 + 16000 * 29 / 32767);
    // Bucket 46 starts at floor(4600 / 48) = 95 and ends before 97, so the loud sample at 97 must
    // not spill into it.
    EXPECT_EQ(levels[46], 2);
    EXPECT_EQ(levels[47], 31);
}

TEST(VoiceNotes, LimitsAndRoundTrip) {
    const auto wav = wav_of({1, -2, 3, 30000});
    EXPECT_EQ(encrypt_voice_note({}, kConversation, kEvent, 5000).error().message(),
              "voice note cannot be empty");
    // Both the data and the duration are invalid here; the emptiness check answers first.
    EXPECT_EQ(encrypt_voice_note({}, kConversation, kEvent, 5).error().message(),
              "voice note cannot be empty");
    EXPECT_EQ(encrypt_voice_note(wav, kConversation, kEvent, 999).error().message(),
              "voice note duration must be at least 1000 ms");
    auto sealed = encrypt_voice_note(wav, kConversation, kEvent, 1000);
    ASSERT_TRUE(sealed.ok());
    // Taken before the move on the next line, since opening needs the ciphertext next to the
    // record.
    const auto blob = sealed->ciphertext;
    const auto content = prepare_voice_note(std::move(*sealed), kBlob);
    EXPECT_EQ(content.mime, "audio/wav;codec=pcm_s16le");
    EXPECT_EQ(content.duration_ms, 1000u);
    EXPECT_EQ(content.waveform.size(), 48u);
    EXPECT_EQ(content.plaintext_size, wav.size());
    // 44 header bytes and 4 samples make 52 bytes of plaintext, and the 16-byte tag brings the
    // ciphertext to 68.
    EXPECT_EQ(content.ciphertext_size, wav.size() + 16);
    EXPECT_EQ(content.key.size(), 43u);
    EXPECT_EQ(content.nonce.size(), 32u);
    EXPECT_EQ(*decrypt_voice_note(content, blob, kConversation, kEvent), wav);
}

TEST(VoiceNotes, TamperTable) {
    const auto wav = wav_of(std::vector<std::int16_t>(100, 1234));
    auto sealed = encrypt_voice_note(wav, kConversation, kEvent, 4000);
    const auto blob = sealed->ciphertext;
    const auto good = prepare_voice_note(std::move(*sealed), kBlob);
    const std::string kBinding = "voice-note metadata binding mismatch";
    const std::string kAuth = "voice-note authentication failed";
    struct Case {
        std::string name;
        void (*mutate)(VoiceNoteContent&);
        std::string error;
    };
    // Unlike for attachments, the type is compared exactly, so a change of case or an extra space
    // is a mismatch. A duration of 4001 ms is valid by itself and fails only because it is
    // authenticated. The waveform is outside the authenticated data, so a record with other levels
    // still opens.
    const std::vector<Case> cases = {
        {"mime case", [](VoiceNoteContent& c) { c.mime = "audio/WAV;codec=pcm_s16le"; }, kBinding},
        {"mime space", [](VoiceNoteContent& c) { c.mime = "audio/wav; codec=pcm_s16le"; },
         kBinding},
        {"digest upper case",
         [](VoiceNoteContent& c) {
             for (auto& ch : c.ciphertext_sha256) ch = static_cast<char>(std::toupper(ch));
         },
         kBinding},
        {"version 2", [](VoiceNoteContent& c) { c.version = 2; }, kBinding},
        {"other event", [](VoiceNoteContent& c) { c.client_event_id = kAlice; }, kBinding},
        {"ciphertext size", [](VoiceNoteContent& c) { c.ciphertext_size += 1; }, kBinding},
        {"duration changed", [](VoiceNoteContent& c) { c.duration_ms += 1; }, kAuth},
        {"plaintext size changed", [](VoiceNoteContent& c) { c.plaintext_size -= 1; }, kAuth},
        {"waveform changed (not bound)", [](VoiceNoteContent& c) { c.waveform.assign(48, 31); },
         ""},
        {"padded key", [](VoiceNoteContent& c) { c.key += "="; }, "decode voice-note key"},
        {"short key",
         [](VoiceNoteContent& c) {
             c.key = encode_base64_unpadded(std::vector<std::uint8_t>(31, 1));
         },
         "invalid voice-note key length"},
        {"padded nonce", [](VoiceNoteContent& c) { c.nonce += "=="; }, "decode voice-note nonce"},
        {"short nonce",
         [](VoiceNoteContent& c) {
             c.nonce = encode_base64_unpadded(std::vector<std::uint8_t>(23, 1));
         },
         "invalid voice-note nonce length"},
    };
    for (const auto& c : cases) {
        VoiceNoteContent record = good;
        c.mutate(record);
        auto opened = decrypt_voice_note(record, blob, kConversation, kEvent);
        if (c.error.empty()) {
            ASSERT_TRUE(opened.ok()) << c.name;
        } else {
            ASSERT_FALSE(opened.ok()) << c.name;
            EXPECT_EQ(opened.error().message(), c.error) << c.name;
        }
    }
}

TEST(VoiceNotes, AadIsTheCompactObject) {
    // An object with named fields here, where attachments use an array. Key order and spacing
    // matter, since opening must reproduce the same bytes. The waveform does not appear in it.
    EXPECT_EQ(
        encode_voice_note_aad(kConversation, kEvent, 1500, 3044),
        "{\"version\":1,\"conversation_id\":\"c0000000-0000-4000-8000-00000000000c\","
        "\"client_event_id\":\"e0000000-0000-4000-8000-00000000000e\","
        "\"mime\":\"audio/wav;codec=pcm_s16le\",\"duration_ms\":1500,\"plaintext_size\":3044}");
}

// ---------------------------------------------------------------- call frames

CallSecret fresh_secret() { return *new_call_secret(kConversation); }

TEST(CallSecrets, FreshSecretsAndTheSaturatingExpiry) {
    auto a = fresh_secret();
    auto b = fresh_secret();
    EXPECT_EQ(a.version, 1);
    EXPECT_EQ(a.conversation_id, kConversation);
    EXPECT_EQ(a.key.size(), 43u);
    EXPECT_NE(a.key, b.key);
    EXPECT_NE(a.call_id, b.call_id);
    // The high half of byte 6 holds the UUID version; 4 marks a random UUID.
    EXPECT_EQ(a.call_id.bytes[6] >> 4, 4);
    EXPECT_EQ(a.expires_at_ms - a.issued_at_ms, 60000);

    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // Adding 60000 would pass the largest 64-bit value by one, so the expiry is held at the
    // maximum instead of wrapping to a negative time. The next line reaches the maximum exactly,
    // and the one after stays one below it.
    EXPECT_EQ(new_call_secret_at(kConversation, max - 59999)->expires_at_ms, max);
    EXPECT_EQ(new_call_secret_at(kConversation, max - 60000)->expires_at_ms, max);
    EXPECT_EQ(new_call_secret_at(kConversation, max - 60001)->expires_at_ms, max - 1);
    EXPECT_EQ(new_call_secret_at(kConversation, 0)->expires_at_ms, 60000);
}

TEST(CallFrames, PayloadLengthsAndTheMinimumFrame) {
    auto secret = fresh_secret();
    const std::string text = "call PCM frame must contain 2..=32768 aligned bytes";
    std::uint64_t seq = 1;
    // Covers empty, odd and oversized payloads. The sequence number still advances on each
    // attempt, which is harmless because sequences may have gaps.
    for (std::size_t n : {0, 1, 3, 32767, 32769, 40000}) {
        auto frame = encrypt_call_frame(secret, kAlice, seq++, std::vector<std::uint8_t>(n, 1));
        ASSERT_FALSE(frame.ok()) << n;
        EXPECT_EQ(frame.error().message(), text) << n;
    }
    for (std::size_t n : {2, 32768}) {
        auto frame = encrypt_call_frame(secret, kAlice, seq++, std::vector<std::uint8_t>(n, 1));
        ASSERT_TRUE(frame.ok()) << n;
        // The 24 extra bytes are 8 in front of the ciphertext, which carry the sequence, and a
        // 16-byte tag behind it. The smallest frame is therefore 8 + 2 + 16 = 26 bytes.
        EXPECT_EQ(frame->size(), n + 24);
    }
    auto two = *encrypt_call_frame(secret, kAlice, seq++, std::vector<std::uint8_t>{7, 8});
    ASSERT_EQ(two.size(), 26u);
    auto opened = decrypt_call_frame(secret, kAlice, two);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->payload, (std::vector<std::uint8_t>{7, 8}));
    // The receiver reads the sequence from the frame itself; `seq` has already moved on by one.
    EXPECT_EQ(opened->sequence, seq - 1);

    // 25 bytes: refused before the key is looked at.
    CallSecret broken = secret;
    // With a key that cannot be decoded, getting the length error proves the order of the two
    // checks.
    broken.key = "not a key";
    two.pop_back();
    EXPECT_EQ(decrypt_call_frame(broken, kAlice, two).error().message(),
              "unsupported or truncated call frame");
}

TEST(CallFrames, TamperTable) {
    auto secret = fresh_secret();
    const auto frame = *encrypt_call_frame(secret, kAlice, 5, bytes_of("offer sdp ...."));
    const std::string kAuth = "authenticate call frame";
    // Each row holds its own secret, sender and frame, because a change to any of the three must
    // be noticed.
    struct Case {
        std::string name;
        CallSecret secret;
        Uuid sender;
        std::vector<std::uint8_t> frame;
        std::string error;
    };
    // Both helpers alter a copy and return it, so rows stay independent of each other and of the
    // good originals.
    auto edit = [&](auto f) {
        auto copy = frame;
        f(copy);
        return copy;
    };
    auto secret_with = [&](auto f) {
        CallSecret s = secret;
        f(s);
        return s;
    };
    // Sender, conversation and call id are not compared one by one: they go into the authenticated
    // data, so a wrong one surfaces as an authentication failure. Byte 7 belongs to the sequence
    // and byte 9 to the ciphertext. The truncated frame keeps 37 bytes, above the minimum of 26,
    // so the tag rejects it and not the length check.
    const std::vector<Case> cases = {
        {"other sender", secret, kBob, frame, kAuth},
        {"other conversation", secret_with([](CallSecret& s) { s.conversation_id = kBob; }), kAlice,
         frame, kAuth},
        {"other call", secret_with([](CallSecret& s) { s.call_id = kBob; }), kAlice, frame, kAuth},
        {"sequence changed", secret, kAlice, edit([](auto& f) { f[7] ^= 1; }), kAuth},
        {"ciphertext flipped", secret, kAlice, edit([](auto& f) { f[9] ^= 1; }), kAuth},
        {"tag flipped", secret, kAlice, edit([](auto& f) { f.back() ^= 1; }), kAuth},
        {"truncated", secret, kAlice, edit([](auto& f) { f.pop_back(); }), kAuth},
        {"version 2", secret_with([](CallSecret& s) { s.version = 2; }), kAlice, frame,
         "unsupported or truncated call frame"},
        {"padded key", secret_with([](CallSecret& s) { s.key += "="; }), kAlice, frame,
         "decode call key"},
        {"url-safe key", secret_with([](CallSecret& s) { s.key = "-_" + s.key.substr(2); }), kAlice,
         frame, "decode call key"},
        {"31-byte key", secret_with([](CallSecret& s) {
             s.key = encode_base64_unpadded(std::vector<std::uint8_t>(31, 1));
         }),
         kAlice, frame, "call key must contain exactly 32 bytes"},
        {"33-byte key", secret_with([](CallSecret& s) {
             s.key = encode_base64_unpadded(std::vector<std::uint8_t>(33, 1));
         }),
         kAlice, frame, "call key must contain exactly 32 bytes"},
        {"empty", secret, kAlice, {}, "unsupported or truncated call frame"},
    };
    for (const auto& c : cases) {
        auto opened = decrypt_call_frame(c.secret, c.sender, c.frame);
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error().message(), c.error) << c.name;
    }
    // Sealing reports the key errors with the same texts.
    EXPECT_EQ(encrypt_call_frame(secret_with([](CallSecret& s) { s.key += "="; }), kAlice, 9,
                                 bytes_of("ab"))
                  .error()
                  .message(),
              "decode call key");
}

TEST(CallFrames, AVersion2SecretSealsButNothingOpensUnderIt) {
    // Sealing does not check the version but does write it into the authenticated data; opening
    // accepts only version 1. Setting the version back to 1 passes that check and then fails on
    // the tag.
    auto secret = fresh_secret();
    secret.version = 2;
    auto frame = encrypt_call_frame(secret, kAlice, 1, bytes_of("ab"));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(decrypt_call_frame(secret, kAlice, *frame).error().message(),
              "unsupported or truncated call frame");
    secret.version = 1;  // the authenticated data said 2
    EXPECT_EQ(decrypt_call_frame(secret, kAlice, *frame).error().message(),
              "authenticate call frame");
}

TEST(CallFrames, SequenceNumbersAreNeverReusedUnderOneCallKey) {
    auto secret = fresh_secret();
    auto first = encrypt_call_frame(secret, kAlice, 1, bytes_of("ab"));
    ASSERT_TRUE(first.ok());
    auto second = encrypt_call_frame(secret, kAlice, 2, bytes_of("ab"));
    ASSERT_TRUE(second.ok());
    // Equal plaintexts must encrypt differently under different sequences. The first 8 bytes are
    // left out because they hold the sequence and would differ anyway.
    EXPECT_NE(std::vector<std::uint8_t>(first->begin() + 8, first->end()),
              std::vector<std::uint8_t>(second->begin() + 8, second->end()));
    // Both numbers are refused although the last one sealed is 2: a new number must lie above the
    // highest used, not merely differ from it.
    for (std::uint64_t reused : {1, 2}) {
        auto again = encrypt_call_frame(secret, kAlice, reused, bytes_of("cd"));
        ASSERT_FALSE(again.ok()) << reused;
    }
    // A failed seal (bad payload) does not spend the number.
    ASSERT_FALSE(encrypt_call_frame(secret, kAlice, 3, bytes_of("odd")).ok());
    EXPECT_TRUE(encrypt_call_frame(secret, kAlice, 3, bytes_of("ok")).ok());
    // The count is looked up by call id alone, so it lives outside the secret and copying a secret
    // does not restart it.
    EXPECT_EQ(last_sealed_call_frame_sequence(secret.call_id), 3u);
    // Another call keeps its own count.
    auto other = fresh_secret();
    // 0 means that nothing has been sealed for this call yet.
    EXPECT_EQ(last_sealed_call_frame_sequence(other.call_id), 0u);
    EXPECT_TRUE(encrypt_call_frame(other, kAlice, 1, bytes_of("ab")).ok());
}

TEST(CallFrames, ReceiverDropsStaleAndReplayedFrames) {
    auto secret = fresh_secret();
    std::vector<std::vector<std::uint8_t>> frames;
    // Sealed in rising order because the sender refuses to go back; the disorder is created on the
    // receiving side. The indexes 0 to 3 hold sequences 1, 2, 3 and 5.
    for (std::uint64_t seq : {1, 2, 3, 5}) {
        frames.push_back(*encrypt_call_frame(secret, kAlice, seq, bytes_of("pp")));
    }
    InboundCallFrames inbound(secret, kAlice);
    EXPECT_TRUE(inbound.open(frames[0]).ok());
    EXPECT_TRUE(inbound.open(frames[2]).ok());  // 3: a gap is fine
    // Sequence 2 was never delivered, yet it is refused once 3 has been accepted: late frames are
    // dropped, not reordered.
    EXPECT_EQ(inbound.open(frames[1]).error().message(), "stale or replayed call frame");  // 2
    EXPECT_EQ(inbound.open(frames[2]).error().message(),
              "stale or replayed call frame");  // 3 again
    auto tampered = frames[3];
    // A two-byte payload ends at byte 9, so byte 10 is the first byte of the tag.
    tampered[10] ^= 1;
    EXPECT_EQ(inbound.open(tampered).error().message(), "authenticate call frame");
    // A frame that fails authentication must not move the counter. Otherwise a forged sequence 5
    // would make the genuine frame below look stale.
    EXPECT_EQ(*inbound.last_accepted(), 3u);
    EXPECT_TRUE(inbound.open(frames[3]).ok());
    EXPECT_EQ(*inbound.last_accepted(), 5u);
}

TEST(CallFrames, AadIsTheCompactObject) {
    // The call, conversation and sender ids are all different here, so swapping two arguments or
    // fields would change the text.
    EXPECT_EQ(encode_call_frame_aad(1, kBob, kConversation, kAlice, 42),
              "{\"version\":1,\"call_id\":\"b0b00000-0000-4000-8000-000000000002\","
              "\"conversation_id\":\"c0000000-0000-4000-8000-00000000000c\","
              "\"sender_device_id\":\"a11ce000-0000-4000-8000-000000000001\",\"sequence\":42}");
}

}  // namespace
}  // namespace quorvel::crypto
