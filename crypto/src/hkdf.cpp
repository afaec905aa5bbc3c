/*
 * Derives keys with HKDF over HMAC-SHA-256: extraction condenses the input material into a 32-byte
 * key, and expansion stretches that key to the wanted length, bound to `info`. hkdf_sha256 runs
 * both in that order and wipes the key in between.
 */
#include "quorvel/crypto/hkdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "codec.hpp"

namespace quorvel::crypto {

std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm) {
    detail::ensure_sodium();
    static const std::uint8_t zeros[32] = {};
    // Stands in for a missing salt with one hash length of zeros. HMAC pads short keys with zeros,
    // so the result equals that of an empty key, without passing a null pointer.
    if (salt.empty()) salt = std::span<const std::uint8_t>(zeros, sizeof zeros);
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
    std::array<std::uint8_t, 32> prk{};
    crypto_auth_hmacsha256_final(&st, prk.data());
    sodium_memzero(&st, sizeof st);
    return prk;
}

Status hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                          std::span<std::uint8_t> out) {
    detail::ensure_sodium();
    // The block counter is a single byte starting at 1, which allows 255 blocks of 32 bytes.
    if (out.size() > 255 * 32) {
        return Error("HKDF-SHA256 output of " + std::to_string(out.size()) +
                     " bytes exceeds 8160 bytes");
    }
    std::uint8_t block[32];
    std::size_t done = 0;
    // An 80-byte request takes 32, 32 and 16 bytes from three blocks. At the full 8160 bytes the
    // counter wraps to 0 after block 255, but the loop has ended by then.
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
        // Each block is chained to the one before it; the first has no predecessor, and `block` is
        // still uninitialised then.
        if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
        crypto_auth_hmacsha256_update(&st, info.data(), info.size());
        crypto_auth_hmacsha256_update(&st, &counter, 1);
        crypto_auth_hmacsha256_final(&st, block);
        sodium_memzero(&st, sizeof st);
        const std::size_t take = std::min<std::size_t>(sizeof block, out.size() - done);
        std::copy_n(block, take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
    sodium_memzero(block, sizeof block);
    return {};
}

Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> info,
                                              std::size_t length) {
    auto prk = hkdf_sha256_extract(salt, ikm);
    std::vector<std::uint8_t> out(length);
    auto st = hkdf_sha256_expand(prk, info, out);
    // Comes before the status check so that the intermediate key is wiped on failure too.
    sodium_memzero(prk.data(), prk.size());
    if (!st) return std::move(st).error();
    return out;
}

}  // namespace quorvel::crypto
