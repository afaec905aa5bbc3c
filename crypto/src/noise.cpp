/*
 * Implements the three-message Noise XX handshake over Curve25519, ChaCha20-Poly1305 and SHA-256,
 * and the two-way transport that follows it. Handshake calls alternate between writing and reading
 * according to role; each one mixes public keys, DH results and ciphertexts into a running hash h
 * and chaining key ck. Both peers must process identical bytes in the same order, or the next tag
 * check fails. An error after processing has begun marks the state as failed for good. After the
 * third message, into_transport splits ck into one key per direction and destroys the handshake
 * state.
 */
#include "quorvel/crypto/noise.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "codec.hpp"
#include "quorvel/crypto/hkdf.hpp"

namespace quorvel::crypto {
namespace {

using Key = std::array<std::uint8_t, 32>;

// Noise reserves the largest nonce. Stopping there means n never wraps to 0 and no nonce repeats
// under one key.
constexpr std::uint64_t kNonceLimit = std::numeric_limits<std::uint64_t>::max();

Error noise_error(const char* text) { return make_error(text); }

// A ChaChaPoly cipher state: key k, nonce n, and whether k is set.
struct CipherState {
    Key k{};
    std::uint64_t n = 0;
    // While false, encryption and decryption pass data through unchanged, as happens to the
    // payload of the first handshake message.
    bool has_key = false;

    // Restarting n at 0 is sound only because a new key comes with it.
    void initialize_key(const std::uint8_t* key) {
        std::memcpy(k.data(), key, k.size());
        n = 0;
        has_key = true;
    }

    // The 96-bit IETF nonce: 32 zero bits, then n little-endian.
    static void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) {
        std::memset(out, 0, 4);
        // For n = 258 (0x0102), out[4] is 2, out[5] is 1 and the remaining bytes are 0.
        for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }

    // The result is the ciphertext followed by its tag, so it is kNoiseTagSize longer than the
    // plaintext. The nonce is not transmitted: both sides count, so messages must be decrypted in
    // the order they were encrypted.
    Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext) {
        if (!has_key) return Bytes(plaintext.begin(), plaintext.end());
        if (n == kNonceLimit) return noise_error("Noise nonce exhausted");
        Bytes out(plaintext.size() + kNoiseTagSize);
        std::uint8_t nonce[12];
        nonce_bytes(n, nonce);
        unsigned long long written = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                  plaintext.size(), ad.data(), ad.size(), nullptr,
                                                  nonce, k.data());
        out.resize(static_cast<std::size_t>(written));
        ++n;
        return out;
    }

    Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext) {
        if (!has_key) return Bytes(ciphertext.begin(), ciphertext.end());
        if (n == kNonceLimit) return noise_error("Noise nonce exhausted");
        // Without this check the subtraction below would wrap around to a huge size.
        if (ciphertext.size() < kNoiseTagSize) return noise_error("Noise message is too short");
        Bytes out(ciphertext.size() - kNoiseTagSize);
        std::uint8_t nonce[12];
        nonce_bytes(n, nonce);
        unsigned long long written = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr,
                                                      ciphertext.data(), ciphertext.size(),
                                                      ad.data(), ad.size(), nonce, k.data()) != 0) {
            // n stays as it was, so after a forged or damaged transport message the genuine one
            // can still be decrypted.
            return noise_error("Noise message decryption failed");
        }
        out.resize(static_cast<std::size_t>(written));
        ++n;
        return out;
    }
};

// Noise's HKDF(ck, ikm, n) is RFC 5869 HKDF-SHA256 with ck as salt and no info.
void noise_hkdf(const Key& ck, ByteView ikm, std::span<std::uint8_t> out) {
    auto prk = hkdf_sha256_extract(ck, ikm);
    // Never fails: at most three blocks are asked for.
    (void)hkdf_sha256_expand(prk, {}, out);
    sodium_memzero(prk.data(), prk.size());
}

struct KeyPair {
    Key priv{};
    Key pub{};
    bool set = false;

    // Derives the public half from the private one, so the two always match. The key is copied,
    // and the caller still has to wipe its own buffer.
    void from_private(const std::uint8_t* key) {
        std::memcpy(priv.data(), key, priv.size());
        crypto_scalarmult_curve25519_base(pub.data(), priv.data());
        set = true;
    }
};

}  // namespace

// Each direction has its own key and counter, so sending never disturbs receiving. The destructor
// wipes the object as raw bytes before the members are destroyed, so members must stay plain data;
// a vector here would have its pointers zeroed.
struct NoiseTransport::State {
    CipherState send;
    CipherState receive;
    Key handshake_hash{};

    ~State() { sodium_memzero(this, sizeof *this); }
};

// Everything a handshake needs between messages. As with the transport state, the byte-wise wipe
// in the destructor requires plain data members.
struct NoiseHandshake::State {
    // Symmetric state.
    CipherState cipher;
    // Chaining key: absorbs every DH result and finally yields the transport keys.
    Key ck{};
    // Running hash of all that was sent or received so far; it also serves as associated data for
    // each encryption.
    Key h{};
    // Key pairs and the peer's public keys.
    KeyPair s;
    KeyPair e;
    // A caller-supplied ephemeral private key, used in place of a random one when has_fixed_e is
    // set.
    Key fixed_e{};
    bool has_fixed_e = false;
    Key rs{};
    bool has_rs = false;
    Key re{};
    bool has_re = false;
    NoiseRole role = NoiseRole::initiator;
    int next_message = 0;  // 0, 1, 2; 3 when finished
    // Once set it is never cleared, and reading, writing and splitting all refuse.
    bool failed = false;

    ~State() { sodium_memzero(this, sizeof *this); }

    // Computes h = SHA-256(h || data), which makes h depend on the order of the pieces as well as
    // on their content.
    void mix_hash(ByteView data) {
        crypto_hash_sha256_state st;
        crypto_hash_sha256_init(&st);
        crypto_hash_sha256_update(&st, h.data(), h.size());
        crypto_hash_sha256_update(&st, data.data(), data.size());
        crypto_hash_sha256_final(&st, h.data());
    }

    // The first 32 output bytes replace ck and the last 32 become the cipher key, with its nonce
    // back at 0. After the first call, all handshake encryption is keyed.
    void mix_key(ByteView ikm) {
        std::uint8_t out[64];
        noise_hkdf(ck, ikm, out);
        std::memcpy(ck.data(), out, 32);
        cipher.initialize_key(out + 32);
        sodium_memzero(out, sizeof out);
    }

    // Encrypts with the current h as associated data, then mixes in the ciphertext. The associated
    // data must be h from before the mixing, because that is the value the reader has when it
    // decrypts.
    Result<Bytes> encrypt_and_hash(ByteView plaintext) {
        auto ct = cipher.encrypt_with_ad(h, plaintext);
        if (ct) mix_hash(*ct);
        return ct;
    }

    // Mixes in the ciphertext, not the plaintext, to arrive at the same h as the writer. On
    // failure h is left alone.
    Result<Bytes> decrypt_and_hash(ByteView ciphertext) {
        auto pt = cipher.decrypt_with_ad(h, ciphertext);
        if (pt) mix_hash(ciphertext);
        return pt;
    }

    // MixKey(DH(priv, pub)); an all-zero shared secret (a low-order public key) is refused.
    Status mix_dh(const Key& priv, const Key& pub) {
        Key shared{};
        if (crypto_scalarmult_curve25519(shared.data(), priv.data(), pub.data()) != 0) {
            sodium_memzero(shared.data(), shared.size());
            return noise_error("Noise DH with an invalid public key");
        }
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
        return {};
    }

    // Messages 0 and 2 belong to the initiator and message 1 to the responder. For the responder,
    // message 1 gives false == false, hence true.
    bool writes(int message) const {
        const bool initiator_writes = message % 2 == 0;
        return initiator_writes == (role == NoiseRole::initiator);
    }

    // Needed because h, ck and the cipher may already have moved on and cannot be rolled back; a
    // retry would work from a half-updated state.
    Status fail(Error error) {
        failed = true;
        return error;
    }
};

Result<NoiseProtocol> parse_noise_protocol(std::string_view name) {
    if (name != kNoiseProtocolName) return make_error("unsupported Noise protocol name");
    return NoiseProtocol{kNoiseProtocolName};
}

// ---- transport ----

NoiseTransport::NoiseTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, as unique_ptr needs in order to delete it. A
// moved-from object has a null state_, which the methods check for.
NoiseTransport::NoiseTransport(NoiseTransport&&) noexcept = default;
NoiseTransport& NoiseTransport::operator=(NoiseTransport&&) noexcept = default;
NoiseTransport::~NoiseTransport() = default;

Result<Bytes> NoiseTransport::encrypt(ByteView plaintext) {
    if (!state_) return make_error("Noise state is empty");
    // Leaves room for the tag, so the ciphertext stays within the limit that decrypt enforces.
    if (plaintext.size() > kNoiseMaxMessageSize - kNoiseTagSize) {
        return make_error("Noise message is too long");
    }
    return state_->send.encrypt_with_ad({}, plaintext);
}

Result<Bytes> NoiseTransport::decrypt(ByteView ciphertext) {
    if (!state_) return make_error("Noise state is empty");
    if (ciphertext.size() > kNoiseMaxMessageSize) return make_error("Noise message is too long");
    return state_->receive.decrypt_with_ad({}, ciphertext);
}

// An all-zero result means the object was moved from.
std::array<std::uint8_t, 32> NoiseTransport::handshake_hash() const {
    return state_ ? state_->handshake_hash : Key{};
}

// ---- handshake ----

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) : state_(std::move(state)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

// Both sides must pass the same prologue. A mismatch goes unnoticed in the first message, which
// has no tag, and surfaces when the second one is decrypted.
Result<NoiseHandshake> NoiseHandshake::create(const NoiseProtocol& protocol, NoiseRole role,
                                              ByteView prologue,
                                              std::span<const std::uint8_t, 32> static_private,
                                              ByteView fixed_ephemeral) {
    detail::ensure_sodium();
    if (protocol.name != kNoiseProtocolName) return make_error("unsupported Noise protocol name");
    if (!fixed_ephemeral.empty() && fixed_ephemeral.size() != kNoiseKeySize) {
        return make_error("Noise ephemeral key must be 32 bytes");
    }
    auto st = std::make_unique<State>();
    st->role = role;
    // The name is exactly HASHLEN bytes, so h starts as the name itself.
    static_assert(kNoiseProtocolName.size() == 32);
    std::memcpy(st->h.data(), kNoiseProtocolName.data(), 32);
    // ck is taken before the prologue is mixed in; the prologue affects only h.
    st->ck = st->h;
    st->mix_hash(prologue);
    st->s.from_private(static_private.data());
    if (!fixed_ephemeral.empty()) {
        std::memcpy(st->fixed_e.data(), fixed_ephemeral.data(), kNoiseKeySize);
        st->has_fixed_e = true;
    }
    return NoiseHandshake(std::move(st));
}

// Calls that are out of turn or too long return before anything changes, so the handshake remains
// usable. Errors from the steps further down end it.
Result<Bytes> NoiseHandshake::write_message(ByteView payload) {
    if (!state_) return make_error("Noise state is empty");
    State& st = *state_;
    if (st.failed) return make_error("Noise handshake has failed");
    if (st.next_message > 2 || !st.writes(st.next_message)) {
        return make_error("Noise handshake message out of turn");
    }
    // The fixed overhead of each message: keys, their tags and the payload's tag.
    static constexpr std::size_t kOverhead[3] = {32, 32 + 48 + 16, 48 + 16};
    // The second message, for example, carries a 32-byte ephemeral key, a 48-byte encrypted static
    // key and a 16-byte payload tag: 96 bytes on top of the payload.
    if (payload.size() > kNoiseMaxMessageSize - kOverhead[st.next_message]) {
        return make_error("Noise message is too long");
    }

    Bytes message;
    auto write_s = [&]() -> Status {
        auto ct = st.encrypt_and_hash(st.s.pub);
        if (!ct) return std::move(ct).error();
        message.insert(message.end(), ct->begin(), ct->end());
        return {};
    };
    Status step;
    switch (st.next_message) {
        case 0:  // -> e
        case 1:  // <- e, ee, s, es
            if (st.has_fixed_e) {
                st.e.from_private(st.fixed_e.data());
            } else {
                Key fresh{};
                randombytes_buf(fresh.data(), fresh.size());
                st.e.from_private(fresh.data());
                sodium_memzero(fresh.data(), fresh.size());
            }
            message.insert(message.end(), st.e.pub.begin(), st.e.pub.end());
            st.mix_hash(st.e.pub);
            if (st.next_message == 1) {
                step = st.mix_dh(st.e.priv, st.re);  // ee
                // Each step runs only if the one before succeeded. The ee result must be mixed in
                // first, since it supplies the key that encrypts the static key.
                if (step) step = write_s();
                if (step) step = st.mix_dh(st.s.priv, st.re);  // es, responder side
            }
            break;
        case 2:  // -> s, se
            // The static key goes out under the key left by the previous message; se then changes
            // the key before the payload is encrypted.
            step = write_s();
            if (step) step = st.mix_dh(st.s.priv, st.re);  // se, initiator side
            break;
    }
    if (!step) return st.fail(std::move(step).error()).error();
    // Every message ends with its payload, even an empty one, which still yields a tag once a key
    // is set.
    auto ct = st.encrypt_and_hash(payload);
    if (!ct) return st.fail(std::move(ct).error()).error();
    message.insert(message.end(), ct->begin(), ct->end());
    ++st.next_message;
    return message;
}

// Unlike write_message, a wrong length here also ends the handshake. Only an empty state, an
// earlier failure or a call out of turn leaves things as they were.
Result<Bytes> NoiseHandshake::read_message(ByteView message, std::size_t payload_capacity) {
    if (!state_) return make_error("Noise state is empty");
    State& st = *state_;
    if (st.failed) return make_error("Noise handshake has failed");
    if (st.next_message > 2 || st.writes(st.next_message)) {
        return make_error("Noise handshake message out of turn");
    }
    if (message.size() > kNoiseMaxMessageSize) {
        return st.fail(make_error("Noise message is too long")).error();
    }
    // Keys in front of the payload, and whether the payload carries a tag.
    static constexpr std::size_t kKeys[3] = {32, 32 + 48, 48};
    const std::size_t keys = kKeys[st.next_message];
    const std::size_t tag = st.next_message == 0 ? 0 : kNoiseTagSize;
    // This must precede the subtraction below, which would otherwise wrap. A 100-byte second
    // message has 80 bytes of keys and 16 of tag, leaving a payload of 4.
    if (message.size() < keys + tag)
        return st.fail(make_error("Noise message is too short")).error();
    if (message.size() - keys - tag > payload_capacity) {
        return st.fail(make_error("Noise payload buffer is too small")).error();
    }

    auto read_re = [&] {
        std::memcpy(st.re.data(), message.data(), 32);
        st.has_re = true;
        st.mix_hash(st.re);
    };
    auto read_rs = [&](std::size_t at) -> Status {
        // The 48 bytes are a 32-byte key and its tag. A cipher key is already set in both messages
        // that carry one, so exactly 32 bytes come back.
        auto pt = st.decrypt_and_hash(message.subspan(at, 48));
        if (!pt) return std::move(pt).error();
        std::memcpy(st.rs.data(), pt->data(), 32);
        st.has_rs = true;
        return {};
    };
    Status step;
    switch (st.next_message) {
        case 0:  // -> e
            read_re();
            break;
        case 1:  // <- e, ee, s, es
            read_re();
            step = st.mix_dh(st.e.priv, st.re);  // ee
            if (step) step = read_rs(32);
            // The responder computes the same secret from its static private key and our ephemeral
            // public key.
            if (step) step = st.mix_dh(st.e.priv, st.rs);  // es, initiator side
            break;
        case 2:  // -> s, se
            step = read_rs(0);
            if (step) step = st.mix_dh(st.e.priv, st.rs);  // se, responder side
            break;
    }
    if (!step) return st.fail(std::move(step).error()).error();
    auto payload = st.decrypt_and_hash(message.subspan(keys));
    if (!payload) return st.fail(std::move(payload).error()).error();
    ++st.next_message;
    return payload;
}

bool NoiseHandshake::is_finished() const {
    return state_ && !state_->failed && state_->next_message == 3;
}

NoiseRole NoiseHandshake::role() const { return state_ ? state_->role : NoiseRole::initiator; }

// Changes with every message, so the two sides can compare it only after the third.
std::array<std::uint8_t, 32> NoiseHandshake::handshake_hash() const {
    return state_ ? state_->h : Key{};
}

// Has a value as soon as the peer's static key is decrypted, even if the handshake is unfinished
// or fails afterwards; is_finished tells those cases apart.
std::optional<std::array<std::uint8_t, 32>> NoiseHandshake::remote_static() const {
    if (!state_ || !state_->has_rs) return std::nullopt;
    return state_->rs;
}

std::array<std::uint8_t, 32> NoiseHandshake::local_static() const {
    return state_ ? state_->s.pub : Key{};
}

Result<NoiseTransport> NoiseHandshake::into_transport() && {
    if (!state_) return make_error("Noise state is empty");
    if (state_->failed) return make_error("Noise handshake has failed");
    if (state_->next_message != 3) return make_error("Noise handshake is not finished");
    std::uint8_t keys[64];
    noise_hkdf(state_->ck, {}, keys);
    auto transport = std::make_unique<NoiseTransport::State>();
    const bool initiator = state_->role == NoiseRole::initiator;
    // The first key is for initiator to responder and the second for the reverse, so the roles
    // pick opposite halves and one side's send key is the other's receive key.
    transport->send.initialize_key(initiator ? keys : keys + 32);
    transport->receive.initialize_key(initiator ? keys + 32 : keys);
    transport->handshake_hash = state_->h;
    sodium_memzero(keys, sizeof keys);
    // Destroying the state wipes ck and the private keys. Later calls on this handshake find it
    // empty.
    state_.reset();
    return NoiseTransport(std::move(transport));
}

}  // namespace quorvel::crypto
