// The new device's side of the device-link handshake against an independent issuer in
// Python (dissononce, hashlib, hmac) that writes the prologue and the issuer hello and
// derives the transcript and the words from the byte layouts alone; and against an
// in-process issuer for the refusals that need exact payloads and times.

#include "quorvel/crypto/link_handshake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "python_peer.hpp"
#include "quorvel/trust/errors.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using testing::from_hex;
using testing::PythonPeer;
using testing::text_member;
using testing::to_hex;
using trust::Hash32;

// Exercises the new device's half of the link handshake end to end. A link code and local keys
// yield message 1, an issuer answers with its hello as the payload of message 2, and reading that
// consumes the handshake and gives message 3, the transcript, the words and a transport. The
// Python issuer checks that both ends agree, while the in-process one encrypts arbitrary payloads
// under matching keys so that refusals past decryption can be reached. Both are built from the
// same test code, because a differing prologue would break message 2 before its hello is looked
// at.
constexpr std::uint64_t kNow = 1'781'000'000'000;

template <class Container>
std::string hex(const Container& c) {
    // The copy into a vector lets ids, hashes and key arrays go through the same formatter as
    // variable-length messages.
    return to_hex(std::vector<std::uint8_t>(c.begin(), c.end()));
}

Hash32 filled(std::uint8_t v) {
    Hash32 h;
    h.fill(v);
    return h;
}

Uuid id_of(std::uint8_t v) {
    Uuid id;
    id.bytes.fill(v);
    return id;
}

// Returns the same code on each call, so the target, the issuer and the default hello can call it
// separately and still agree. The capability bytes run 1, 6, 11 up to 31 * 5 + 1 = 156, all
// distinct and within a byte, so a shifted or reordered copy would give another hash.
trust::ManualLinkCode test_code() {
    trust::ManualLinkCode code;
    code.origin = "https://link.example:8443";
    code.account_id = id_of(0xA1);
    code.link_id = id_of(0x1C);
    for (std::size_t i = 0; i < 32; ++i) code.capability[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return code;
}

// The device id is fixed at 0xD7, which is what the tests pass again when reading message 2, but
// the public keys are random on each call. A test that compares bundle digests must therefore keep
// one returned object and not call this twice.
LocalIdentityKeys test_keys() {
    LocalIdentityKeys keys;
    keys.device_id = id_of(0xD7);
    randombytes_buf(keys.ed25519.data(), 32);
    randombytes_buf(keys.curve25519.data(), 32);
    randombytes_buf(keys.fallback_key.data(), 32);
    return keys;
}

// Derives the capability hash and the origin hash from the code itself, so the caller's binding
// holds by construction. The origin must be one that hash_origin accepts, since its result is
// dereferenced here without a check.
Result<TargetHandshake> start(const trust::ManualLinkCode& code, const LocalIdentityKeys& keys) {
    return start_target_noise_handshake(code, keys, trust::link_capability_hash(code),
                                        *trust::hash_origin(code.origin));
}

// The issuer's hello as its writer lays it out.
struct HelloFields {
    // The defaults describe a hello that the target started from test_code() accepts at kNow; a
    // test changes one value to get one refusal. The expiry of 60000 ms ahead lies inside the
    // accepted window.
    std::uint8_t kind = 1;
    std::uint16_t version = 1;
    Uuid account_id = test_code().account_id;
    Uuid link_id = test_code().link_id;
    Uuid issuer_device_id = id_of(0x15);
    Hash32 issuer_bundle_digest = filled(0xB0);
    std::uint64_t trust_sequence = 7;
    Hash32 trust_head_hash = filled(0xE4);
    std::uint64_t revocation_epoch = 2;
    Hash32 origin_hash = *trust::hash_origin(test_code().origin);
    std::uint64_t expires_at_ms = kNow + 60'000;
};

// Writes the fields back to back with no lengths or padding: 3 bytes of kind and version, three
// 16-byte ids, a 32-byte digest, then 8 + 32 + 8 + 32 + 8, in all 171 bytes. Integers are
// big-endian. The order is part of the format, so moving a line here would make valid hellos fail.
Bytes issuer_hello_bytes(const HelloFields& f) {
    Bytes out;
    auto u64 = [&](std::uint64_t v) {
        // Shifts from 56 down to 0, so the highest byte goes out first: a trust sequence of 7
        // becomes seven zero bytes and then 07.
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    out.push_back(f.kind);
    out.push_back(static_cast<std::uint8_t>(f.version >> 8));
    out.push_back(static_cast<std::uint8_t>(f.version));
    out.insert(out.end(), f.account_id.bytes.begin(), f.account_id.bytes.end());
    out.insert(out.end(), f.link_id.bytes.begin(), f.link_id.bytes.end());
    out.insert(out.end(), f.issuer_device_id.bytes.begin(), f.issuer_device_id.bytes.end());
    out.insert(out.end(), f.issuer_bundle_digest.begin(), f.issuer_bundle_digest.end());
    u64(f.trust_sequence);
    out.insert(out.end(), f.trust_head_hash.begin(), f.trust_head_hash.end());
    u64(f.revocation_epoch);
    out.insert(out.end(), f.origin_hash.begin(), f.origin_hash.end());
    u64(f.expires_at_ms);
    return out;
}

// An in-process issuer: a Noise responder over the link's prologue that answers message 1
// with the given payload.
Bytes issuer_message2(const trust::ManualLinkCode& code, ByteView message1, ByteView payload) {
    // The prologue is hashed into the handshake on both sides, so it must come from the same code
    // as message 1. Message 1 carries no ciphertext, so a wrong prologue would not show in the
    // read below, only when the target decrypts message 2.
    const auto prologue = trust::noise_prologue(code.link_id, trust::link_capability_hash(code),
                                                *trust::hash_origin(code.origin));
    std::array<std::uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    auto noise = NoiseHandshake::create(*parse_noise_protocol(kNoiseProtocolName),
                                        NoiseRole::responder, prologue, s);
    EXPECT_TRUE(noise->read_message(message1).ok());
    return *noise->write_message(payload);
}

// Runs a fresh handshake per call, as reading message 2 consumes the target's state. The payload
// is encrypted correctly whatever it holds, so a refusal comes from its size or contents and not
// from a broken tag.
std::string run_with_payload(ByteView payload, std::uint64_t now = kNow) {
    auto hs = start(test_code(), test_keys());
    const Bytes m2 = issuer_message2(test_code(), hs->message1, payload);
    auto result = read_issuer_noise_message(std::move(*hs), m2, id_of(0xD7), now);
    return result ? std::string("(ok)") : result.error().message();
}

std::string python_issuer_request(const TargetHandshake& hs, const HelloFields& f,
                                  const std::string& extra = "") {
    // Account id, link id and origin come from the test code and not from f, and the kind and
    // version in f are not sent either; changing those fields of f has no effect here. Such
    // changes go through extra, which lands just before the closing brace and so must be empty or
    // start with a comma, as in ,"hello_kind":2.
    const auto code = test_code();
    return R"({"op":"issuer_start","origin":")" + code.origin + R"(","account_id":")" +
           hex(code.account_id.bytes) + R"(","link_id":")" + hex(code.link_id.bytes) +
           R"(","capability":")" + hex(code.capability) + R"(","issuer_device_id":")" +
           hex(f.issuer_device_id.bytes) + R"(","issuer_bundle_digest":")" +
           hex(f.issuer_bundle_digest) + R"(","trust_sequence":)" +
           std::to_string(f.trust_sequence) + R"(,"trust_head_hash":")" + hex(f.trust_head_hash) +
           R"(","revocation_epoch":)" + std::to_string(f.revocation_epoch) +
           R"(,"expires_at_ms":)" + std::to_string(f.expires_at_ms) + R"(,"message1":")" +
           hex(hs.message1) + "\"" + extra + "}";
}

// The words are quoted without escaping, which holds because the list is made of the letters a to
// z alone, as a test below checks.
std::string words_json() {
    std::string out = "[";
    for (std::size_t i = 0; i < kLinkSasWords.size(); ++i) {
        if (i) out += ',';
        out += '"' + std::string(kLinkSasWords[i]) + '"';
    }
    return out + "]";
}

TEST(LinkHandshake, BothDevicesDeriveTheSameWordsAndTransport) {
    PythonPeer issuer("noise_peer.py");
    const auto code = test_code();
    const auto keys = test_keys();
    auto hs = start(code, keys);
    ASSERT_TRUE(hs.ok()) << hs.error().full();
    // Message 1 is the bare ephemeral key: no key has been agreed yet, so there is no tag, and the
    // payload is empty.
    EXPECT_EQ(hs->message1.size(), 32u);
    EXPECT_EQ(hs->bundle_digest, local_bundle_digest(keys));

    HelloFields f;
    auto started = issuer.call(python_issuer_request(*hs, f));
    ASSERT_EQ(text_member(started, "error"), "");
    const auto expected_prologue = trust::noise_prologue(
        code.link_id, trust::link_capability_hash(code), *trust::hash_origin(code.origin));
    // Comparing the prologue first makes a layout difference show up here by name; otherwise it
    // would only appear later as a failed decryption.
    EXPECT_EQ(text_member(started, "prologue"), hex(expected_prologue));

    auto result = read_issuer_noise_message(
        std::move(*hs), from_hex(text_member(started, "message2")), keys.device_id, kNow);
    ASSERT_TRUE(result.ok()) << result.error().full();
    // Of the 163 bytes, 48 are the encrypted static key with its tag and 16 the tag of the
    // payload, which leaves a payload of 99 bytes.
    EXPECT_EQ(result->message3.size(), 163u);

    // The issuer gets the word list from this side, so equal words below prove the derivation of
    // the indices and the format, not that two copies of the list match.
    auto finished = issuer.call(R"({"op":"issuer_finish","message3":")" + hex(result->message3) +
                                R"(","words":)" + words_json() + "}");
    ASSERT_EQ(text_member(finished, "error"), "");
    EXPECT_EQ(result->sas, text_member(finished, "sas"));
    EXPECT_EQ(hex(trust::encode_link_transcript(result->transcript)),
              text_member(finished, "transcript"));
    EXPECT_EQ(text_member(finished, "target_device_id"), hex(keys.device_id.bytes));
    EXPECT_EQ(text_member(finished, "target_bundle_digest"), hex(local_bundle_digest(keys)));
    // The handshake hash covers the prologue and all three messages, so equality here means both
    // ends saw the same exchange.
    EXPECT_EQ(hex(result->transport.handshake_hash()), text_member(finished, "handshake_hash"));

    // The transcript carries the hello's values.
    const auto& t = result->transcript;
    // These compare with the values given to the issuer, so a transcript that both sides filled in
    // the same wrong way would still be caught.
    EXPECT_EQ(t.issuer_device_id, f.issuer_device_id);
    EXPECT_EQ(t.trust_sequence, f.trust_sequence);
    EXPECT_EQ(t.revocation_epoch, f.revocation_epoch);
    EXPECT_EQ(t.expires_at_ms, f.expires_at_ms);
    EXPECT_EQ(t.capability_hash, trust::link_capability_hash(code));

    // "w-w-w-w / w-w-w-w" with words of the list.
    const std::string& sas = result->sas;
    // The separator " / " holds the only two spaces; the words of each half are joined by hyphens.
    ASSERT_EQ(std::count(sas.begin(), sas.end(), ' '), 2);
    EXPECT_NE(sas.find(" / "), std::string::npos);

    // Each direction counts its own nonces from zero, so the second round shows that both counters
    // advance on both sides.
    for (int round = 0; round < 2; ++round) {
        const auto out = testing::bytes_of("target " + std::to_string(round));
        auto ct = result->transport.encrypt(out);
        auto opened = issuer.call(R"({"op":"decrypt","ciphertext":")" + hex(*ct) + "\"}");
        EXPECT_EQ(text_member(opened, "plaintext"), hex(out)) << text_member(opened, "error");
        const auto in = testing::bytes_of("issuer " + std::to_string(round));
        auto sealed = issuer.call(R"({"op":"encrypt","plaintext":")" + hex(in) + "\"}");
        auto pt = result->transport.decrypt(from_hex(text_member(sealed, "ciphertext")));
        ASSERT_TRUE(pt.ok()) << pt.error().full();
        EXPECT_EQ(*pt, in);
    }
}

TEST(LinkHandshake, IssuerHellosThatDoNotBindAreRefused) {
    PythonPeer issuer("noise_peer.py");
    const std::string mismatch = "issuer Noise hello binding mismatch";
    struct Case {
        const char* name;
        std::string extra;
        std::uint64_t expires;
        const char* text;
    };
    // The expiry must lie after now and at most 121000 ms ahead: kNow + 1 passes and kNow does
    // not, kNow + 121000 passes and one more does not. Version 256 is 0x0100, which a reader with
    // swapped bytes would take for 1. The text pointers borrow from the string mismatch, which has
    // to outlive this table.
    const std::vector<Case> cases = {
        {"a valid hello", "", kNow + 1, "(ok)"},
        {"another link id", R"(,"hello_link_id":")" + hex(id_of(0x99).bytes) + "\"", kNow + 1000,
         mismatch.c_str()},
        {"another account id", R"(,"hello_account_id":")" + hex(id_of(0x98).bytes) + "\"",
         kNow + 1000, mismatch.c_str()},
        {"made for another origin", R"(,"hello_origin":"https://other.example")", kNow + 1000,
         mismatch.c_str()},
        {"expiry equal to now", "", kNow, mismatch.c_str()},
        {"expiry in the past", "", kNow - 1, mismatch.c_str()},
        {"expiry 121000 ms ahead", "", kNow + 121'000, "(ok)"},
        {"expiry 121001 ms ahead", "", kNow + 121'001, mismatch.c_str()},
        {"kind 2", R"(,"hello_kind":2)", kNow + 1000, "invalid issuer hello"},
        {"version 2", R"(,"hello_version":2)", kNow + 1000, "invalid issuer hello"},
        {"version 256", R"(,"hello_version":256)", kNow + 1000, "invalid issuer hello"},
    };
    // One Python process serves all the cases; each issuer_start carries a new message 1 and
    // begins another handshake. The extra fields alter the hello only, so the prologues still
    // agree and message 2 decrypts.
    for (const auto& c : cases) {
        auto hs = start(test_code(), test_keys());
        HelloFields f;
        f.expires_at_ms = c.expires;
        auto started = issuer.call(python_issuer_request(*hs, f, c.extra));
        ASSERT_EQ(text_member(started, "error"), "") << c.name;
        auto result = read_issuer_noise_message(
            std::move(*hs), from_hex(text_member(started, "message2")), id_of(0xD7), kNow);
        EXPECT_EQ(result ? std::string("(ok)") : result.error().message(), c.text) << c.name;
    }
}

TEST(LinkHandshake, MessageTwoRefusals) {
    HelloFields f;
    const Bytes hello = issuer_hello_bytes(f);
    Bytes short_hello(hello.begin(), hello.end() - 1);
    Bytes long_hello = hello;
    long_hello.push_back(0);
    EXPECT_EQ(run_with_payload(hello), "(ok)");
    EXPECT_EQ(run_with_payload(short_hello), "issuer Noise payload has invalid length");
    EXPECT_EQ(run_with_payload(Bytes{}), "issuer Noise payload has invalid length");
    // A hello of 172 bytes is stopped by the payload limit given to the Noise reader, while one of
    // 170 decrypts and then fails the exact length check, hence the two different texts.
    EXPECT_EQ(run_with_payload(long_hello), "Noise payload buffer is too small");

    // Saturation: an expiry at the largest time is within the window of a "now" near it.
    f.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
    // Here now plus the window of 121000 ms would pass the largest 64-bit value. A sum that
    // wrapped round would be a small number and refuse this hello; held at the maximum, it accepts
    // it. The next line shows that the expiry must still be later than now.
    EXPECT_EQ(run_with_payload(issuer_hello_bytes(f), f.expires_at_ms - 5), "(ok)");
    EXPECT_EQ(run_with_payload(issuer_hello_bytes(f), f.expires_at_ms),
              "issuer Noise hello binding mismatch");

    auto sized = [](std::size_t n) {
        auto hs = start(test_code(), test_keys());
        auto r = read_issuer_noise_message(std::move(*hs), Bytes(n, 7), id_of(0xD7), kNow);
        return r ? std::string("(ok)") : r.error().message();
    };
    // Two limits meet here. The link reader turns away empty input and anything over 65536 bytes,
    // while the Noise layer stops at 65535, so a length of exactly 65536 gets the Noise text. The
    // lower bound is 32 + 48 + 16 = 96 bytes: ephemeral key, encrypted static key and the tag of
    // an empty payload.
    EXPECT_EQ(sized(0), "invalid issuer Noise message");
    EXPECT_EQ(sized(65537), "invalid issuer Noise message");
    EXPECT_EQ(sized(65536), "Noise message is too long");
    EXPECT_EQ(sized(95), "Noise message is too short");

    {  // a flipped bit anywhere in message 2 breaks it
        auto hs = start(test_code(), test_keys());
        Bytes m2 = issuer_message2(test_code(), hs->message1, hello);
        // Message 2 is 96 + 171 = 267 bytes, so this hits byte 133, inside the encrypted hello
        // that starts at byte 80. The static key before it still decrypts; the payload tag is what
        // fails.
        m2[m2.size() / 2] ^= 0x04;
        auto r = read_issuer_noise_message(std::move(*hs), m2, id_of(0xD7), kNow);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Noise message decryption failed");
    }
    {  // message 2 written for another target's message 1
        // Both targets use the same code and so the same prologue. Only their ephemeral keys
        // differ, which is enough to give other keys and another handshake hash.
        auto ours = start(test_code(), test_keys());
        auto theirs = start(test_code(), test_keys());
        Bytes m2 = issuer_message2(test_code(), theirs->message1, hello);
        auto r = read_issuer_noise_message(std::move(*ours), m2, id_of(0xD7), kNow);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Noise message decryption failed");
    }
}

TEST(LinkHandshake, StartChecksTheCallersBinding) {
    const auto code = test_code();
    const auto keys = test_keys();
    const Hash32 cap = trust::link_capability_hash(code);
    const Hash32 origin = *trust::hash_origin(code.origin);
    auto error_of = [](Result<TargetHandshake> r) {
        return r ? std::string("(ok)") : r.error().message();
    };
    const std::string mismatch = "target Noise bootstrap binding mismatch";
    EXPECT_EQ(error_of(start_target_noise_handshake(code, keys, cap, origin)), "(ok)");
    // One flipped bit in the last byte catches a comparison that stops early. The same value then
    // serves as a wrong origin hash, and the swapped pair shows that each argument is checked
    // against its own counterpart.
    Hash32 other = cap;
    other[31] ^= 1;
    EXPECT_EQ(error_of(start_target_noise_handshake(code, keys, other, origin)), mismatch);
    EXPECT_EQ(error_of(start_target_noise_handshake(code, keys, cap, other)), mismatch);
    EXPECT_EQ(error_of(start_target_noise_handshake(code, keys, origin, cap)), mismatch);
    LocalIdentityKeys nil_device = keys;
    // The nil id is refused at the start, before any message exists to send.
    nil_device.device_id = Uuid{};
    EXPECT_EQ(error_of(start_target_noise_handshake(code, nil_device, cap, origin)), mismatch);
    // The upper-case host is not canonical. The hash passed along does not belong to this origin
    // either, yet the reported error is the origin's own and not the general mismatch.
    auto bad_origin = code;
    bad_origin.origin = "https://Link.example";
    EXPECT_EQ(error_of(start_target_noise_handshake(bad_origin, keys, cap, origin)),
              trust::trust_error_display(trust::TrustError::NonCanonicalOrigin));
}

TEST(LinkSas, IndicesAreFiveBitsMostSignificantFirst) {
    struct Case {
        std::array<std::uint8_t, 5> bytes;
        std::array<std::uint8_t, 8> indices;
    };
    // Five bytes are 40 bits, cut into eight groups of five from the top. 08 42 10 84 21 is 00001
    // eight times over, and 80 00 00 00 01 sets only the first and last groups, to 16 and 1, which
    // pins the order at both ends. Groups cross byte borders, so the ascending row tests the
    // joins.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {31, 31, 31, 31, 31, 31, 31, 31}},
        {{0x08, 0x42, 0x10, 0x84, 0x21}, {1, 1, 1, 1, 1, 1, 1, 1}},
        // 00000 00001 00010 00011 00100 00101 00110 00111
        {{0x00, 0x44, 0x32, 0x14, 0xC7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{0x80, 0x00, 0x00, 0x00, 0x01}, {16, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_sas_indices(std::span<const std::uint8_t, 5>(c.bytes)), c.indices)
            << hex(c.bytes);
    }
}

TEST(LinkSas, WordListIsThirtyTwoDistinctLowerCaseWords) {
    std::set<std::string_view> seen(kLinkSasWords.begin(), kLinkSasWords.end());
    // A five-bit index runs from 0 to 31, so 32 entries cover each value, and distinct words keep
    // two different indices from reading alike.
    EXPECT_EQ(seen.size(), 32u);
    for (auto w : kLinkSasWords) {
        EXPECT_FALSE(w.empty());
        for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    }
    LinkSasWords words = {"a", "b", "c", "d", "e", "f", "g", "h"};
    EXPECT_EQ(format_link_sas(words), "a-b-c-d / e-f-g-h");
}

TEST(LinkSas, EveryTranscriptFieldChangesTheWords) {
    // Fixed inputs make the outcome the same on each run. With only 40 bits in the words, random
    // inputs could in principle collide and fail by chance.
    trust::LinkTranscript base;
    base.account_id = id_of(1);
    base.link_id = id_of(2);
    base.capability_hash = filled(3);
    base.issuer_device_id = id_of(4);
    base.issuer_bundle_digest = filled(5);
    base.target_device_id = id_of(6);
    base.target_bundle_digest = filled(7);
    base.handshake_hash = filled(8);
    base.trust_sequence = 9;
    base.trust_head_hash = filled(10);
    base.revocation_epoch = 11;
    base.origin_hash = filled(12);
    base.expires_at_ms = 13;
    const auto words = *link_sas_words(base);
    EXPECT_EQ(*link_sas_words(base), words);  // the same inputs, the same words

    using Edit = std::function<void(trust::LinkTranscript&)>;
    // One edit for each field set above, mostly a single bit at varying positions. A field added
    // to the transcript needs its own row here, or its absence from the hash would go unnoticed.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"account id", [](auto& t) { t.account_id.bytes[15] ^= 1; }},
        {"link id", [](auto& t) { t.link_id.bytes[0] ^= 1; }},
        {"capability hash", [](auto& t) { t.capability_hash[7] ^= 1; }},
        {"issuer device", [](auto& t) { t.issuer_device_id.bytes[3] ^= 1; }},
        {"issuer digest", [](auto& t) { t.issuer_bundle_digest[31] ^= 1; }},
        {"target device", [](auto& t) { t.target_device_id.bytes[9] ^= 1; }},
        {"target digest", [](auto& t) { t.target_bundle_digest[0] ^= 0x80; }},
        {"handshake hash", [](auto& t) { t.handshake_hash[16] ^= 1; }},
        {"trust sequence", [](auto& t) { t.trust_sequence += 1; }},
        {"trust head", [](auto& t) { t.trust_head_hash[2] ^= 1; }},
        {"revocation epoch", [](auto& t) { t.revocation_epoch += 1; }},
        {"origin hash", [](auto& t) { t.origin_hash[30] ^= 1; }},
        {"expiry", [](auto& t) { t.expires_at_ms += 1; }},
    };
    for (const auto& [name, edit] : edits) {
        // Starting from a new copy keeps the edits apart; if they piled up, a field left out of
        // the hash would be hidden by an earlier change.
        auto t = base;
        edit(t);
        // The hash is compared as well as the words, which tells a field missing from the
        // transcript hash from a fault in turning the hash into words.
        EXPECT_NE(trust::link_transcript_hash(t), trust::link_transcript_hash(base)) << name;
        EXPECT_NE(*link_sas_words(t), words) << name;
    }
}

}  // namespace
}  // namespace quorvel::crypto
