#pragma once
// Byte encodings and digests used inside the encryption library. Every decoder is
// strict: a text either has exactly one byte reading or it is refused, because
// libolm and the ciphers must never see a key that merely "looks" right.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::crypto::detail {

std::string hex_lower(ByteView bytes);

std::array<std::uint8_t, 32> sha256(ByteView bytes);
std::string sha256_hex(ByteView bytes);

// Fills the buffer from the kernel's random source (getrandom), retrying when a
// read is interrupted. The error text is the system's own.
Status fill_random(std::span<std::uint8_t> out);

// Strict Ed25519 verification (canonical S, small-order keys and R refused).
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature);
// True when the 32 bytes are a valid Ed25519 point in the main subgroup.
bool ed25519_valid_point(std::span<const std::uint8_t, 32> public_key);

// XChaCha20-Poly1305 (IETF): ciphertext followed by the 16-byte tag.
inline constexpr std::size_t kAeadTagBytes = 16;
Status aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                 ByteView aad, ByteView plain, std::uint8_t* out);
// Fills `out` (ciphertext length - 16 bytes) or fails on a bad tag.
Status aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                 ByteView aad, ByteView sealed, std::uint8_t* out);
// Opens a sealed blob whose plaintext must be exactly `plaintext_size` bytes. Failures read
// `what` + " authentication failed" or `what` + " plaintext size mismatch"; a plaintext of
// the wrong size is wiped before it is dropped.
Result<Bytes> open_sized_blob(std::span<const std::uint8_t, 32> key,
                              std::span<const std::uint8_t, 24> nonce, ByteView aad, ByteView blob,
                              std::uint64_t plaintext_size, std::string_view what);

// Makes sure libsodium is initialised before any of its primitives run.
void ensure_sodium();

}  // namespace quorvel::crypto::detail
