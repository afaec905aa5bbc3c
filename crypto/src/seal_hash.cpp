/*
 * Seals a blob with XChaCha20-Poly1305 and hashes the sealed bytes, tag included. Small input goes
 * through aead_seal and sha256 in turn. For large input the cipher is built here from its parts,
 * chunk by chunk, and a second thread hashes behind it. The two threads share the output buffer
 * and one atomic count of finished bytes, so bytes below that count must not change once it is
 * published.
 */
#include "seal_hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "codec.hpp"

namespace quorvel::crypto::detail {
namespace {

// Below this size a second thread costs more than it saves.
constexpr std::size_t kPipelineFrom = 1u << 20;
// A whole number of ChaCha20 blocks, so every chunk starts on a block counter.
constexpr std::size_t kChunk = 256u * 1024u;
static_assert(kChunk % 64 == 0);

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    bool start() { return ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
    bool add(const std::uint8_t* data, std::size_t size) {
        return size == 0 || EVP_DigestUpdate(ctx, data, size) == 1;
    }
    bool finish(std::array<std::uint8_t, 32>& digest) {
        unsigned int length = 0;
        return EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length == digest.size();
    }
};

void store_le64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The cipher's working keys: the HChaCha20 subkey, the IETF nonce and the Poly1305 key taken
// from block 0, as the combined construction derives them. Wiped when dropped.
struct Keys {
    std::uint8_t subkey[32];
    // The first four bytes stay zero; the last eight bytes of the 24-byte nonce are copied in
    // behind them.
    std::uint8_t nonce[12] = {0, 0, 0, 0};
    // Holds a whole 64-byte cipher block, of which Poly1305 takes the first 32 bytes as its key.
    std::uint8_t poly_key[64];
    ~Keys() {
        sodium_memzero(subkey, sizeof subkey);
        sodium_memzero(poly_key, sizeof poly_key);
    }
};

}  // namespace

Result<std::array<std::uint8_t, 32>> aead_seal_and_hash(std::span<const std::uint8_t, 32> key,
                                                        std::span<const std::uint8_t, 24> nonce,
                                                        ByteView aad, ByteView plain,
                                                        std::uint8_t* out) {
    if (plain.size() < kPipelineFrom) {
        if (auto st = aead_seal(key, nonce, aad, plain, out); !st) return std::move(st).error();
        return sha256(ByteView(out, plain.size() + kAeadTagBytes));
    }
    ensure_sodium();
    Keys keys;
    crypto_core_hchacha20(keys.subkey, nonce.data(), key.data(), nullptr);
    std::copy(nonce.begin() + 16, nonce.end(), keys.nonce + 4);
    sodium_memzero(keys.poly_key, sizeof keys.poly_key);
    // Uses up block 0 of the key stream, so the data has to start at block 1.
    crypto_stream_chacha20_ietf(keys.poly_key, sizeof keys.poly_key, keys.nonce, keys.subkey);
    crypto_onetimeauth_poly1305_state mac;
    crypto_onetimeauth_poly1305_init(&mac, keys.poly_key);
    static constexpr std::uint8_t kZeros[16] = {};
    crypto_onetimeauth_poly1305_update(&mac, aad.data(), aad.size());
    // Zero-fills to a multiple of 16: 20 bytes of aad need (16 - 20) & 15 = 12 zeros, and 32 bytes
    // need none.
    crypto_onetimeauth_poly1305_update(&mac, kZeros, (0x10 - aad.size()) & 0xf);

    // The hashing thread follows `written`, the count of sealed bytes ready to read.
    DigestContext digest;
    // Must come before the thread starts: returning while a thread is still joinable would end the
    // process.
    if (!digest.start()) return Error("SHA-256 unavailable");
    std::atomic<std::size_t> written{0};
    bool hashed_ok = true;
    const std::size_t total = plain.size() + kAeadTagBytes;
    auto hash_until_done = [&] {
        std::size_t done = 0;
        while (done < total) {
            std::size_t ready = written.load(std::memory_order_acquire);
            while (ready == done) {
                written.wait(ready, std::memory_order_acquire);
                ready = written.load(std::memory_order_acquire);
            }
            hashed_ok = digest.add(out + done, ready - done) && hashed_ok;
            done = ready;
        }
    };
    std::unique_ptr<std::thread> hasher;
    try {
        hasher = std::make_unique<std::thread>(hash_until_done);
    } catch (const std::system_error&) {
        // With no second thread, the same function runs after the loop, finds the full count at
        // once and hashes the output in one pass.
        hasher.reset();  // hashed below on this thread instead
    }
    auto publish = [&](std::size_t count) {
        // The release store pairs with the acquire loads in the hasher, so the bytes below the
        // count are visible to it before the count is.
        written.store(count, std::memory_order_release);
        written.notify_one();
    };

    for (std::size_t offset = 0; offset < plain.size(); offset += kChunk) {
        const std::size_t size = std::min(kChunk, plain.size() - offset);
        // The counter is in blocks of 64 bytes, after block 0: the second chunk, at offset 262144,
        // starts at 1 + 4096 = 4097.
        crypto_stream_chacha20_ietf_xor_ic(out + offset, plain.data() + offset, size, keys.nonce,
                                           static_cast<std::uint32_t>(1 + offset / 64),
                                           keys.subkey);
        crypto_onetimeauth_poly1305_update(&mac, out + offset, size);
        publish(offset + size);
    }
    crypto_onetimeauth_poly1305_update(&mac, kZeros, (0x10 - plain.size()) & 0xf);
    std::uint8_t lengths[16];
    store_le64(lengths, aad.size());
    store_le64(lengths + 8, plain.size());
    crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&mac, out + plain.size());
    sodium_memzero(&mac, sizeof mac);
    // Published after the tag is written, as these last 16 bytes are hashed too. Without this step
    // the hasher would wait forever.
    publish(total);

    if (hasher) {
        // The join also makes hashed_ok and the digest context, which the hasher changed, ready to
        // read here.
        hasher->join();
    } else {
        hash_until_done();
    }
    std::array<std::uint8_t, 32> result{};
    if (!hashed_ok || !digest.finish(result)) return Error("SHA-256 failed");
    return result;
}

}  // namespace quorvel::crypto::detail
