#pragma once
// HKDF with HMAC-SHA256 (extract-then-expand key derivation).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::crypto {

// The pseudo-random key of the extract step. An empty salt stands for 32 zero bytes.
std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm);

// Fills `out` from the expand step; at most 255 * 32 bytes can be derived.
Status hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                          std::span<std::uint8_t> out);

// Extract and expand in one call.
Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> info,
                                              std::size_t length);

}  // namespace quorvel::crypto
