/*
 * Runs the target side of a device-linking handshake and derives the short words two people
 * compare. The start step checks the link code against the caller's hashes, creates an initiator
 * Noise state with a fresh static key and produces message 1. The read step consumes that state:
 * it opens message 2, checks the issuer's hello, writes message 3, then builds a transcript whose
 * hash, together with the Noise handshake hash, yields the words. The order matters, because the
 * handshake hash is final only after message 3 and is gone once the state becomes a transport.
 */
#include "quorvel/crypto/link_handshake.hpp"

#include <sodium.h>

#include "codec.hpp"
#include "quorvel/crypto/hkdf.hpp"
#include "quorvel/trust/errors.hpp"
#include "secret.hpp"

namespace quorvel::crypto {

namespace {
// Message 2 is refused above this size, or when empty, before any Noise processing of its bytes.
constexpr std::size_t kMaxIssuerMessage = 65536;
}  // namespace

// Splits 40 bits into eight 5-bit indices, most significant first, so each is in 0..31. Bytes 08
// 00 00 00 00 give 1 followed by seven zeros; 00 00 00 00 1F gives seven zeros and then 31.
std::array<std::uint8_t, 8> link_sas_indices(std::span<const std::uint8_t, 5> bytes) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = v << 8 | b;
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>((v >> (35 - 5 * i)) & 31);
    return out;
}

// The transcript hash is the HKDF salt and the Noise handshake hash the input key, so a difference
// in either changes the derived bytes on that side. Five bytes are requested because eight words
// use 5 bits each.
Result<LinkSasWords> link_sas_words(const trust::LinkTranscript& transcript) {
    const trust::Hash32 salt = trust::link_transcript_hash(transcript);
    auto okm = hkdf_sha256(salt, transcript.handshake_hash, as_bytes(kLinkSasInfo), 5);
    if (!okm || okm->size() != 5) return trust::trust_error(trust::TrustError::HkdfOutputFailed);
    const auto indices = link_sas_indices(std::span<const std::uint8_t, 5>(okm->data(), 5));
    LinkSasWords words;
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = kLinkSasWords[indices[i]];
    return words;
}

std::string format_link_sas(const LinkSasWords& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The separator precedes its word, so none trails: eight words come out as a-b-c-d /
        // e-f-g-h.
        if (i == 4) {
            out += " / ";
        } else if (i > 0) {
            out += '-';
        }
        out += words[i];
    }
    return out;
}

// This digest is kept in the TargetHandshake and later goes into both the target hello and the
// transcript.
trust::Hash32 local_bundle_digest(const LocalIdentityKeys& keys) {
    trust::DeliveryKeyBundle bundle;
    bundle.device_id = keys.device_id;
    bundle.signing_key = keys.ed25519;
    bundle.identity_key = keys.curve25519;
    bundle.fallback_key = keys.fallback_key;
    return trust::bundle_digest(bundle);
}

Result<TargetHandshake> start_target_noise_handshake(const trust::ManualLinkCode& code,
                                                     const LocalIdentityKeys& keys,
                                                     const trust::Hash32& capability_hash,
                                                     const trust::Hash32& origin_hash) {
    detail::ensure_sodium();
    const trust::Hash32 own_capability_hash = trust::link_capability_hash(code);
    auto own_origin_hash = trust::hash_origin(code.origin);
    if (!own_origin_hash) return std::move(own_origin_hash).error();
    // The caller's hashes must match those recomputed from the code, since they are about to be
    // bound into the prologue.
    if (own_capability_hash != capability_hash || *own_origin_hash != origin_hash ||
        keys.device_id.is_nil()) {
        return make_error("target Noise bootstrap binding mismatch");
    }

    // libsodium's random source cannot fail once initialised, so the text
    // "generate target Noise static key" has no cause to report here.
    detail::Secret<32> static_key;
    randombytes_buf(static_key.bytes, sizeof static_key.bytes);

    auto protocol = parse_noise_protocol(kNoiseProtocolName);
    if (!protocol) return std::move(protocol).error().context("parse Noise protocol");
    const auto prologue = trust::noise_prologue(code.link_id, capability_hash, origin_hash);
    auto noise =
        NoiseHandshake::create(*protocol, NoiseRole::initiator, prologue, static_key.view());
    // The handshake holds its own copy of the key by now. Wiping before the result is checked
    // covers the failure path too.
    sodium_memzero(static_key.bytes, sizeof static_key.bytes);
    if (!noise) return std::move(noise).error();

    // The empty payload makes message 1 just the 32-byte ephemeral public key.
    auto message1 = noise->write_message({});
    if (!message1) return std::move(message1).error();

    return TargetHandshake{code, std::move(*noise), local_bundle_digest(keys),
                           std::move(*message1)};
}

Result<TargetLinkResult> read_issuer_noise_message(TargetHandshake&& handshake, ByteView message2,
                                                   const Uuid& device_id, std::uint64_t now_ms) {
    // Taken over so that the handshake state is dropped (and wiped) on every return.
    TargetHandshake hs = std::move(handshake);
    if (message2.empty() || message2.size() > kMaxIssuerMessage) {
        return make_error("invalid issuer Noise message");
    }
    auto payload = hs.noise.read_message(message2, trust::kIssuerHelloSize);
    if (!payload) return std::move(payload).error();
    auto hello = trust::parse_issuer_hello(*payload);
    if (!hello) return std::move(hello).error();

    const trust::Hash32 capability_hash = trust::link_capability_hash(hs.code);
    auto origin_hash = trust::hash_origin(hs.code.origin);
    if (!origin_hash) return std::move(origin_hash).error();
    // The hello is checked before message 3 is written, so a rejected issuer never receives this
    // side's static key or hello.
    auto bound = trust::check_issuer_hello(*hello, hs.code, *origin_hash, now_ms);
    if (!bound) return std::move(bound).error();

    const auto target_hello =
        trust::encode_link_hello(hs.code.link_id, device_id, hs.bundle_digest, *origin_hash);
    auto message3 = hs.noise.write_message(target_hello);
    if (!message3) return std::move(message3).error();

    trust::LinkTranscript transcript;
    transcript.account_id = hello->account_id;
    transcript.link_id = hello->link_id;
    transcript.capability_hash = capability_hash;
    transcript.issuer_device_id = hello->issuer_device_id;
    transcript.issuer_bundle_digest = hello->issuer_bundle_digest;
    transcript.target_device_id = device_id;
    transcript.target_bundle_digest = hs.bundle_digest;
    // Writing message 3 changed the hash, so reading it any earlier would give a value the issuer
    // does not end up with.
    transcript.handshake_hash = hs.noise.handshake_hash();
    transcript.trust_sequence = hello->trust_sequence;
    transcript.trust_head_hash = hello->trust_head_hash;
    transcript.revocation_epoch = hello->revocation_epoch;
    transcript.origin_hash = hello->origin_hash;
    transcript.expires_at_ms = hello->expires_at_ms;

    auto words = link_sas_words(transcript);
    if (!words) return std::move(words).error();

    auto transport = std::move(hs.noise).into_transport();
    if (!transport) return std::move(transport).error();

    return TargetLinkResult{std::move(*message3), format_link_sas(*words), std::move(*transport),
                            transcript};
}

}  // namespace quorvel::crypto
