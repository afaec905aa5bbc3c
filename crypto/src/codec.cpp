/*
 * Wraps the hashing, randomness, signature and authenticated-encryption calls of OpenSSL,
 * libsodium and the kernel, and turns their return codes into Status, Result or bool. The
 * functions keep no state apart from the one-time libsodium start-up in ensure_sodium, which each
 * libsodium wrapper runs first, so callers need no set-up order.
 */
#include "codec.hpp"

#include "quorvel/base/hex.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quorvel::crypto::detail {
std::string hex_lower(ByteView bytes) { return quorvel::hex_encode(bytes); }

std::array<std::uint8_t, 32> sha256(ByteView bytes) {
    // OpenSSL's SHA-256 uses the processor's vector units; blobs of 24 MiB are hashed
    // about twice as fast as with libsodium's portable code.
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success. If it fails or reports another length, libsodium computes
    // the same digest, so callers have no error case to handle.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        ensure_sodium();
        crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    }
    return digest;
}

std::string sha256_hex(ByteView bytes) {
    auto digest = sha256(bytes);
    return hex_lower(digest);
}

Status fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The kernel may deliver fewer bytes than asked, so each pass requests only the rest: if
        // 256 of 300 bytes arrive, the next call asks for 44 at offset 256.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

bool ed25519_valid_point(std::span<const std::uint8_t, 32> public_key) {
    ensure_sodium();
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

Status aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                 ByteView aad, ByteView plain, std::uint8_t* out) {
    ensure_sodium();
    unsigned long long written = 0;
    // `out` needs room for plain.size() + 16 bytes, since the tag is appended to the ciphertext.
    // The null argument is the secret nonce, which this construction does not use.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(),
                                                   aad.data(), aad.size(), nullptr, nonce.data(),
                                                   key.data()) != 0) {
        return Error("XChaCha20-Poly1305 encryption failed");
    }
    return {};
}

Status aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                 ByteView aad, ByteView sealed, std::uint8_t* out) {
    ensure_sodium();
    // Exactly 16 bytes pass this check: that is a tag over an empty plaintext.
    if (sealed.size() < kAeadTagBytes) return Error("ciphertext shorter than its tag");
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(),
                                                   sealed.size(), aad.data(), aad.size(),
                                                   nonce.data(), key.data()) != 0) {
        return Error("XChaCha20-Poly1305 tag mismatch");
    }
    return {};
}

Result<Bytes> open_sized_blob(std::span<const std::uint8_t, 32> key,
                              std::span<const std::uint8_t, 24> nonce, ByteView aad, ByteView blob,
                              std::uint64_t plaintext_size, std::string_view what) {
    const std::string failed = std::string(what) + " authentication failed";
    if (blob.size() < kAeadTagBytes) return Error(failed);
    Bytes plain(blob.size() - kAeadTagBytes);
    if (auto st = aead_open(key, nonce, aad, blob, plain.data()); !st) {
        return std::move(st).error().context(failed);
    }
    // The plaintext length follows from the blob, so a genuine tag alone is not enough: a 116-byte
    // blob holds 100 bytes and fails if the caller expected 101.
    if (plain.size() != plaintext_size) {
        sodium_memzero(plain.data(), plain.size());
        return Error(std::string(what) + " plaintext size mismatch");
    }
    return plain;
}

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library is already initialised, which is fine; only a
        // negative result is a failure. The process stops then, as this function has no way to
        // report an error.
        if (sodium_init() < 0) std::abort();
    });
}

}  // namespace quorvel::crypto::detail
