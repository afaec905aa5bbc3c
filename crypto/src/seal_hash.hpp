#pragma once
// XChaCha20-Poly1305 (IETF) sealing of a blob together with the SHA-256 digest of the sealed
// bytes. Large blobs are encrypted in chunks on the calling thread while a second thread
// hashes the chunks already written, so the digest costs little more than the cipher. The
// output is byte for byte what aead_seal and sha256 give one after the other.

#include <array>
#include <cstdint>
#include <span>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::crypto::detail {

// Writes plain.size() + 16 bytes to `out` and returns the digest of exactly those bytes.
Result<std::array<std::uint8_t, 32>> aead_seal_and_hash(std::span<const std::uint8_t, 32> key,
                                                        std::span<const std::uint8_t, 24> nonce,
                                                        ByteView aad, ByteView plain,
                                                        std::uint8_t* out);

}  // namespace quorvel::crypto::detail
