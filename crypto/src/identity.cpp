/*
 * Creates a device's Olm account with its signed public key bundle, encodes that bundle for upload
 * and verifies bundles of other devices. The private keys stay in the account, while public_bundle
 * holds the matching public texts. Signing and verifying both work on the text from
 * encode_unsigned_key_bundle, so a change to that encoding invalidates existing signatures. The
 * remaining functions hand out the local keys in raw or text form and sign other messages with the
 * account.
 */
#include "quorvel/crypto/identity.hpp"

#include <sodium.h>

#include "codec.hpp"
#include "olm_support.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/session.hpp"

namespace quorvel::crypto {
namespace {

// Bundle keys are read with or without padding.
Result<Bytes> decode_bundle_field(std::string_view text, std::size_t length) {
    auto bytes = decode_base64_lenient(text);
    if (!bytes) return std::move(bytes).error();
    // The exact length lets callers copy into fixed arrays, or view the bytes as a fixed span,
    // without a further check.
    if (bytes->size() != length) {
        return Error("expected " + std::to_string(length) + " bytes, got " +
                     std::to_string(bytes->size()));
    }
    return bytes;
}

Result<std::array<std::uint8_t, 32>> decode_key32(std::string_view text) {
    auto bytes = decode_bundle_field(text, 32);
    if (!bytes) return std::move(bytes).error();
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Adds a curve check to the length check, since 32 arbitrary bytes need not be a usable Ed25519
// key. Curve25519 keys go through decode_key32 alone.
Result<std::array<std::uint8_t, 32>> decode_ed25519_key(std::string_view text) {
    auto key = decode_key32(text);
    if (!key) return key;
    if (!detail::ed25519_valid_point(*key)) {
        return Error("not a valid Ed25519 curve point");
    }
    return key;
}

}  // namespace

// The order matters: the account must exist before the fallback key is generated, and both must
// exist before the bundle is encoded and signed. The identity is assembled last, so a failure on
// the way returns an error and the account is dropped.
Result<E2eeIdentity> create_device_identity(const Uuid& device_id) {
    detail::ensure_sodium();
    auto account = detail::new_account_object();
    {
        // libolm draws no randomness itself: it states how many bytes it needs, and the buffer is
        // wiped right after use, before the result is checked.
        auto random = detail::olm_random(olm_create_account_random_length(account.get()));
        if (!random) return std::move(random).error().context("create Olm account");
        std::size_t r = olm_create_account(account.get(), random->data(), random->size());
        sodium_memzero(random->data(), random->size());
        if (r == olm_error()) {
            return Error(detail::account_error(account.get())).context("create Olm account");
        }
    }
    {
        auto random =
            detail::olm_random(olm_account_generate_fallback_key_random_length(account.get()));
        if (!random) return std::move(random).error().context("generate Olm fallback key");
        std::size_t r =
            olm_account_generate_fallback_key(account.get(), random->data(), random->size());
        sodium_memzero(random->data(), random->size());
        if (r == olm_error()) {
            return Error(detail::account_error(account.get())).context("generate Olm fallback key");
        }
    }
    auto fallback = detail::read_fallback_key(account.get());
    if (!fallback) return std::move(fallback).error().context("read Olm fallback key");
    if (fallback->empty()) return Error("Olm account did not generate a fallback key");

    auto keys = detail::read_identity_keys(account.get());
    if (!keys) return std::move(keys).error().context("read Olm identity keys");

    // Filled by position: Curve25519 key, Ed25519 key, fallback key. All three are texts, so
    // swapping two would still compile and yield a bundle that names the wrong keys.
    UnsignedKeyBundle unsigned_bundle{1, device_id, keys->curve25519, keys->ed25519, *fallback};
    auto text = encode_unsigned_key_bundle(unsigned_bundle);
    if (!text) return std::move(text).error();

    // The buffer has the length libolm asks for, and the text is cut below to the count actually
    // written. The signature is base64 text, not 64 raw bytes.
    std::string signature(olm_account_signature_length(account.get()), '\0');
    std::size_t n = olm_account_sign(account.get(), text->data(), text->size(), signature.data(),
                                     signature.size());
    if (n == olm_error()) {
        return Error(detail::account_error(account.get())).context("sign device key bundle");
    }
    signature.resize(n);

    // Follows the reading of the fallback key, because libolm stops listing a key as unpublished
    // after this call.
    olm_account_mark_keys_as_published(account.get());

    E2eeIdentity identity;
    identity.account = std::move(account);
    // The key texts are moved out of the very object that was signed, so the published bundle
    // carries exactly the strings the signature covers.
    identity.public_bundle = DeviceKeyBundle{1,
                                             device_id,
                                             std::move(unsigned_bundle.curve25519),
                                             std::move(unsigned_bundle.ed25519),
                                             std::move(unsigned_bundle.fallback_key),
                                             std::move(signature)};
    identity.device_id = device_id;
    return identity;
}

Result<std::string> encode_public_key_bundle(const E2eeIdentity& identity) {
    return encode_device_key_bundle(identity.public_bundle);
}

// Wraps the encoded bundle text, byte for byte, in the JSON upload record.
Result<std::string> encode_key_bundle_upload(const E2eeIdentity& identity) {
    auto text = encode_public_key_bundle(identity);
    if (!text) return std::move(text).error();
    records::KeyBundleUpload upload;
    upload.key_bundle.assign(text->begin(), text->end());
    return json::write(upload);
}

// Checks run from cheap to costly: version and device id, the form of each key, then the
// signature. The verifying key is the bundle's own Ed25519 key, so success means that the holder
// of that key signed these fields together for this device id.
Status verify_device_key_bundle(const DeviceKeyBundle& bundle, const Uuid& expected_device_id) {
    if (bundle.version != 1 || bundle.device_id != expected_device_id) {
        return Error("device key bundle binding mismatch");
    }
    if (auto k = decode_key32(bundle.curve25519); !k) {
        return std::move(k).error().context("invalid Curve25519 identity key");
    }
    if (auto k = decode_key32(bundle.fallback_key); !k) {
        return std::move(k).error().context("invalid Curve25519 fallback key");
    }
    auto signing_key = decode_ed25519_key(bundle.ed25519);
    if (!signing_key) return std::move(signing_key).error().context("invalid Ed25519 identity key");
    auto signature = decode_bundle_field(bundle.signature, 64);
    if (!signature) return std::move(signature).error().context("invalid bundle signature");

    // Rebuilt from the texts as received, not from the decoded bytes: a key written with padding
    // decodes to the same bytes, but the signature covers its exact spelling.
    auto text = encode_unsigned_key_bundle(
        {1, bundle.device_id, bundle.curve25519, bundle.ed25519, bundle.fallback_key});
    if (!text) return std::move(text).error().context("encode key bundle for verification");

    if (!detail::ed25519_verify(*signing_key, as_bytes(*text),
                                std::span<const std::uint8_t, 64>(signature->data(), 64))) {
        return Error("device key bundle signature verification failed");
    }
    return {};
}

// Decodes the three public keys from base64 to raw bytes and stops at the first bad one, with an
// error that names it.
Result<LocalIdentityKeys> parse_local_identity_keys(const E2eeIdentity& identity) {
    LocalIdentityKeys keys;
    keys.device_id = identity.device_id;
    auto ed = decode_ed25519_key(identity.public_bundle.ed25519);
    if (!ed) return std::move(ed).error().context("invalid local Ed25519 identity key");
    keys.ed25519 = *ed;
    auto curve = decode_key32(identity.public_bundle.curve25519);
    if (!curve) return std::move(curve).error().context("invalid local Curve25519 identity key");
    keys.curve25519 = *curve;
    auto fallback = decode_key32(identity.public_bundle.fallback_key);
    if (!fallback) return std::move(fallback).error().context("invalid local fallback key");
    keys.fallback_key = *fallback;
    return keys;
}

std::array<std::uint8_t, 64> sign_with_account(const E2eeIdentity& identity,
                                               std::span<const std::uint8_t> message) {
    std::string signature(olm_account_signature_length(identity.account.get()), '\0');
    std::size_t n = olm_account_sign(identity.account.get(), message.data(), message.size(),
                                     signature.data(), signature.size());
    std::array<std::uint8_t, 64> out{};
    // Signing only fails on a too small output buffer, which the length above rules out.
    if (n == olm_error()) return out;
    signature.resize(n);
    // libolm gives the signature as base64 text, while callers get the 64 raw bytes. Text that
    // does not decode to that size leaves the array zero-filled.
    auto raw = decode_base64_lenient(signature);
    if (raw && raw->size() == out.size()) std::copy(raw->begin(), raw->end(), out.begin());
    return out;
}

// Reads from the Olm account itself rather than from the copy in public_bundle.
Result<AccountIdentityKeys> account_identity_keys(const E2eeIdentity& identity) {
    return detail::read_identity_keys(identity.account.get());
}

}  // namespace quorvel::crypto
