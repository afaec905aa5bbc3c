/*
 * Seals and opens the audio frames of a call under one shared 32-byte key. A frame is an 8-byte
 * big-endian sequence number in the clear, then the ciphertext and its tag. Sealing and opening
 * derive the same nonce and the same associated data from the secret, the sender and that number,
 * so a frame opens only in the context it was sealed for. Sealing also claims the number in a
 * process-wide table guarded by a mutex. InboundCallFrames adds ordering on the receiving side, on
 * top of the stateless decrypt_call_frame.
 */
#include "quorvel/crypto/call_frame.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "codec.hpp"
#include "json_text.hpp"
#include "quorvel/base/time.hpp"
#include "secret.hpp"

namespace quorvel::crypto {
namespace {

constexpr std::size_t kMaxPayload = 32768;
// The sequence number, the smallest payload of one byte pair and the tag: 8 + 2 + 16 = 26 bytes.
constexpr std::size_t kMinFrame = 8 + 2 + detail::kAeadTagBytes;

// Highest sequence number sealed per call id, for the life of the process.
std::mutex g_sealed_mutex;
// The highest sequence sealed per call and sender: the nonce is derived from all three, so
// two devices of one call (two sessions in one process) never share a nonce.
std::map<std::pair<Uuid, Uuid>, std::uint64_t>& sealed_sequences() {
    // The returned reference carries no lock, so a caller must hold g_sealed_mutex for as long as
    // it uses the map, as both users below do.
    static std::map<std::pair<Uuid, Uuid>, std::uint64_t> map;
    return map;
}

using CallKey = detail::Secret<32>;

// Writes `out` only when the text decodes to exactly 32 bytes. The decoded copy is wiped on the
// wrong-length path too, because it may still be key material.
Status decode_call_key(std::string_view text, CallKey& out) {
    auto raw = decode_base64_unpadded(text);
    if (!raw) return std::move(raw).error().context("decode call key");
    if (raw->size() != sizeof out.bytes) {
        sodium_memzero(raw->data(), raw->size());
        return Error("call key must contain exactly 32 bytes");
    }
    std::copy(raw->begin(), raw->end(), out.bytes);
    sodium_memzero(raw->data(), raw->size());
    return {};
}

// The first 16 bytes come from SHA-256 over a label, the call id and the sender; the last 8 are
// the sequence number itself. For one call and sender, different numbers therefore give different
// nonces without relying on the hash: sequence 5 ends in seven zero bytes and a 5.
std::array<std::uint8_t, 24> frame_nonce(const Uuid& call_id, const Uuid& sender,
                                         const std::uint8_t sequence_be[8]) {
    detail::ensure_sodium();
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kCallNonceLabel.data()),
                              kCallNonceLabel.size());
    crypto_hash_sha256_update(&st, call_id.bytes.data(), call_id.bytes.size());
    crypto_hash_sha256_update(&st, sender.bytes.data(), sender.bytes.size());
    unsigned char digest[32];
    crypto_hash_sha256_final(&st, digest);
    std::array<std::uint8_t, 24> nonce{};
    std::copy(digest, digest + 16, nonce.begin());
    std::copy(sequence_be, sequence_be + 8, nonce.begin() + 16);
    return nonce;
}

// Fills from the last byte backwards, so 258 (0x0102) becomes six zero bytes, then 1, then 2.
// get_be64 is the exact inverse, and both are independent of the machine's byte order.
void put_be64(std::uint64_t v, std::uint8_t out[8]) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

std::uint64_t get_be64(const std::uint8_t in[8]) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

// Takes the clock as a parameter, so the validity window depends only on `now_ms`; new_call_secret
// passes the current time.
Result<CallSecret> new_call_secret_at(const Uuid& conversation_id, std::int64_t now_ms) {
    std::array<std::uint8_t, 32> key{};
    if (auto st = detail::fill_random(key); !st) {
        return Error("generate call key: " + st.error().message());
    }
    CallSecret secret;
    secret.version = 1;
    secret.call_id = Uuid::new_v4();
    secret.conversation_id = conversation_id;
    secret.key = encode_base64_unpadded(key);
    // The raw key is no longer needed once its text form is in the secret.
    sodium_memzero(key.data(), key.size());
    secret.issued_at_ms = now_ms;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // Compares before adding, because signed overflow is undefined behaviour. A start time too
    // close to the largest value gets that largest value as its expiry instead of wrapping to a
    // negative one.
    secret.expires_at_ms =
        now_ms > max - kCallSecretLifetimeMs ? max : now_ms + kCallSecretLifetimeMs;
    return secret;
}

Result<CallSecret> new_call_secret(const Uuid& conversation_id) {
    return new_call_secret_at(conversation_id, now_unix_ms());
}

// This text is authenticated but not sent: the receiver rebuilds it from its own copy of the
// secret and the frame's number. Member names, their order and the id format must therefore stay
// byte-identical on both sides, or the tag check fails.
std::string encode_call_frame_aad(std::uint64_t version, const Uuid& call_id,
                                  const Uuid& conversation_id, const Uuid& sender_device_id,
                                  std::uint64_t sequence) {
    std::string out = "{";
    detail::append_json_member(out, "version", version);
    detail::append_json_member(out, "call_id", call_id.to_string());
    detail::append_json_member(out, "conversation_id", conversation_id.to_string());
    detail::append_json_member(out, "sender_device_id", sender_device_id.to_string());
    detail::append_json_member(out, "sequence", sequence);
    out.push_back('}');
    return out;
}

Result<std::vector<std::uint8_t>> encrypt_call_frame(const CallSecret& secret,
                                                     const Uuid& sender_device_id,
                                                     std::uint64_t sequence,
                                                     std::span<const std::uint8_t> payload) {
    // The size must be even as well as in range: 2 and 32768 bytes pass, while 0, 3 and 32770 are
    // refused before any sequence number is spent.
    if (payload.empty() || payload.size() > kMaxPayload || payload.size() % 2 != 0) {
        return Error("call PCM frame must contain 2..=32768 aligned bytes");
    }
    CallKey key;
    if (auto st = decode_call_key(secret.key, key); !st) return std::move(st).error();

    std::vector<std::uint8_t> frame(8 + payload.size() + detail::kAeadTagBytes);
    // The number goes into the frame first, since the nonce is built from these same 8 header
    // bytes.
    put_be64(sequence, frame.data());
    const auto nonce = frame_nonce(secret.call_id, sender_device_id, frame.data());
    const std::string aad = encode_call_frame_aad(
        secret.version, secret.call_id, secret.conversation_id, sender_device_id, sequence);

    // Claim the sequence number before the cipher runs: a number is spent even when
    // sealing fails afterwards.
    {
        std::lock_guard lock(g_sealed_mutex);
        auto& sealed = sealed_sequences();
        const auto slot = std::make_pair(secret.call_id, sender_device_id);
        auto it = sealed.find(slot);
        // The first frame of a call and sender may carry any number, 0 included; after that each
        // must be higher than the last. Once 7 is sealed, 5 and 7 are refused and 9 is accepted,
        // which in turn rules out 8.
        if (it != sealed.end() && sequence <= it->second) {
            return Error("call frame sequence number " + std::to_string(sequence) +
                         " was already used under this call key");
        }
        // Check and claim share one lock, so two threads cannot both take the same number; the
        // cipher can then run outside it.
        sealed[slot] = sequence;
    }

    auto st = detail::aead_seal(key.view(), nonce, as_bytes(aad), payload, frame.data() + 8);
    sodium_memzero(key.bytes, sizeof key.bytes);
    if (!st) return std::move(st).error().context("encrypt call frame");
    return frame;
}

// Returns 0 both when nothing was sealed for the call and when only number 0 was.
std::uint64_t last_sealed_call_frame_sequence(const Uuid& call_id) {
    std::lock_guard lock(g_sealed_mutex);
    // The highest under any sender of the call: a new session continues above all of them.
    std::uint64_t last = 0;
    for (const auto& [slot, sequence] : sealed_sequences())
        if (slot.first == call_id) last = std::max(last, sequence);
    return last;
}

Result<OpenedCallFrame> decrypt_call_frame(const CallSecret& secret, const Uuid& sender_device_id,
                                           std::span<const std::uint8_t> frame) {
    // The minimum length keeps the header read and the size subtraction below in bounds. Fixing
    // the version at 1 here is what lets the associated data use a literal 1.
    if (frame.size() < kMinFrame || secret.version != 1) {
        return Error("unsupported or truncated call frame");
    }
    CallKey key;
    if (auto st = decode_call_key(secret.key, key); !st) return std::move(st).error();

    OpenedCallFrame opened;
    // Read before it is authenticated, but it feeds both the nonce and the associated data, so an
    // altered number makes the tag check fail and is not returned.
    opened.sequence = get_be64(frame.data());
    const auto nonce = frame_nonce(secret.call_id, sender_device_id, frame.data());
    const std::string aad = encode_call_frame_aad(1, secret.call_id, secret.conversation_id,
                                                  sender_device_id, opened.sequence);
    opened.payload.resize(frame.size() - 8 - detail::kAeadTagBytes);
    auto st = detail::aead_open(key.view(), nonce, as_bytes(aad), frame.subspan(8),
                                opened.payload.data());
    sodium_memzero(key.bytes, sizeof key.bytes);
    if (!st) return std::move(st).error().context("authenticate call frame");
    return opened;
}

InboundCallFrames::InboundCallFrames(CallSecret secret, Uuid sender_device_id)
    : secret_(std::move(secret)), sender_(sender_device_id) {}

Result<OpenedCallFrame> InboundCallFrames::open(std::span<const std::uint8_t> frame) {
    auto opened = decrypt_call_frame(secret_, sender_, frame);
    if (!opened) return opened;
    // Runs after authentication, so a forged frame with a huge number cannot push the mark forward
    // and block genuine ones. The mark starts unset, which lets a first frame numbered 0 through.
    // After 10 and then 12 are accepted, a late 11 is dropped.
    if (last_accepted_ && opened->sequence <= *last_accepted_) {
        return Error("stale or replayed call frame");
    }
    last_accepted_ = opened->sequence;
    return opened;
}

}  // namespace quorvel::crypto
