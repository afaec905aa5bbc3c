/*
 * Turns trust transitions into a fixed-size big-endian byte layout and back, signs and verifies
 * them, and checks how one follows another. The same encoding is signed, verified and hashed, so
 * encode_transition and parse_transition must change together, field by field. The hash covers
 * encoding and signature, and the next transition carries it as its parent hash, which links them
 * into a chain. Decoding checks layout and shape only; the signature and the link to the parent
 * take separate calls to verify_transition and check_transition_successor.
 */
#include "quorvel/trust/transition.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace quorvel::trust {
namespace {

// Written without a length prefix, so the reader relies on its fixed four bytes.
constexpr std::string_view kProtocolTag = "ZELT";

void ensure_sodium() {
    // A static local is initialised once, even with several threads calling, so sodium_init runs
    // before the first libsodium call made here and is not repeated.
    static const int ready = sodium_init();
    (void)ready;
}

// Appends fields at a running position without bounds checks; the fields encode_transition writes
// must add up to the size of TransitionBytes.
class Writer {
  public:
    explicit Writer(TransitionBytes& out) : out_(out) {}
    void u8(std::uint8_t v) { out_[pos_++] = v; }
    void u16(std::uint16_t v) { uint_be(v, 2); }
    void u32(std::uint32_t v) { uint_be(v, 4); }
    void u64(std::uint64_t v) { uint_be(v, 8); }
    void bytes(std::span<const std::uint8_t> b) {
        std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += b.size();
    }
    void text(std::string_view t) { bytes(as_bytes(t)); }
    std::size_t pos() const { return pos_; }

  private:
    void uint_be(std::uint64_t v, int width) {
        // Highest byte first: 258 (0x0102) with width 2 gives 1, then 2. The cast keeps the low
        // eight bits of each shift.
        for (int i = width - 1; i >= 0; --i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    TransitionBytes& out_;
    std::size_t pos_ = 0;
};

// Mirror of Writer, also without bounds checks: parse_transition must settle the total size before
// the first read. It only views the input, which has to outlive it.
class Reader {
  public:
    explicit Reader(ByteView in) : in_(in) {}
    std::uint8_t u8() { return in_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(uint_be(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint_be(4)); }
    std::uint64_t u64() { return uint_be(8); }
    // The width comes from the destination array, so changing a field's type also changes the
    // layout.
    template <std::size_t N>
    void bytes(std::array<std::uint8_t, N>& out) {
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
        pos_ += N;
    }
    bool text_equals(std::string_view t) {
        // The cast makes this a comparison of byte values; where char is signed, a char above 127
        // would otherwise be negative and match no byte.
        bool eq =
            std::equal(t.begin(), t.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
        // Moves on even after a mismatch, so the position depends on the length of `t` alone.
        pos_ += t.size();
        return eq;
    }
    std::size_t remaining() const { return in_.size() - pos_; }

  private:
    std::uint64_t uint_be(int width) {
        std::uint64_t v = 0;
        // Bytes 1, 2 give 1, then 1 * 256 + 2 = 258.
        for (int i = 0; i < width; ++i) v = (v << 8) | in_[pos_++];
        return v;
    }
    ByteView in_;
    std::size_t pos_ = 0;
};

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
    return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// One error for every layout and shape failure, so callers cannot tell which rule was broken.
Error invalid_object() { return trust_error(TrustError::InvalidCanonicalObject); }

}  // namespace

// Encodes whatever it is given without checking the shape. Moving or resizing a field changes the
// signed bytes, and with them every signature and parent hash.
TransitionBytes encode_transition(const TrustTransition& t) {
    TransitionBytes out{};
    Writer w(out);
    w.u16(static_cast<std::uint16_t>(kTransitionDomainTag.size()));
    w.text(kTransitionDomainTag);
    w.text(kProtocolTag);
    w.u16(1);
    w.u8(static_cast<std::uint8_t>(t.action));
    w.u8(0);
    w.bytes(t.account_id.bytes);
    w.u64(t.sequence);
    w.bytes(t.parent_hash);
    w.u64(t.revocation_epoch);
    w.bytes(t.actor_device_id.bytes);
    w.bytes(t.actor_signing_key);
    w.bytes(t.subject_device_id.bytes);
    w.bytes(t.subject_signing_key);
    w.bytes(t.subject_olm_key);
    w.u32(t.key_version);
    w.bytes(t.admission_commitment);
    w.bytes(t.nonce);
    w.u64(t.created_at_ms);
    w.u8(t.state_code);
    return out;
}

Result<TrustTransition> parse_transition(ByteView bytes) {
    // An exact match keeps the unchecked reads below within the input and also refuses trailing
    // bytes.
    if (bytes.size() != kTransitionSize) return invalid_object();
    Reader r(bytes);
    if (r.u16() != kTransitionDomainTag.size()) return invalid_object();
    if (!r.text_equals(kTransitionDomainTag)) return invalid_object();
    if (!r.text_equals(kProtocolTag)) return invalid_object();
    if (r.u16() != 1) return invalid_object();
    std::uint8_t action = r.u8();
    // Checked before the cast below, so the enum never takes a value outside 1 to 3 from input.
    if (action < 1 || action > 3) return invalid_object();
    // This byte is not stored, and verification encodes the fields afresh with a 0 here. Ignoring
    // another value would let differing inputs become one transition.
    if (r.u8() != 0) return invalid_object();

    TrustTransition t;
    t.action = static_cast<TransitionAction>(action);
    r.bytes(t.account_id.bytes);
    t.sequence = r.u64();
    r.bytes(t.parent_hash);
    t.revocation_epoch = r.u64();
    r.bytes(t.actor_device_id.bytes);
    r.bytes(t.actor_signing_key);
    r.bytes(t.subject_device_id.bytes);
    r.bytes(t.subject_signing_key);
    r.bytes(t.subject_olm_key);
    t.key_version = r.u32();
    // The tail is 57 bytes: commitment 32, nonce 16, time 8, state 1. As the fields before it have
    // fixed widths, this tests that kTransitionSize and the field list agree, not the input.
    if (r.remaining() != 32 + 16 + 8 + 1) return invalid_object();
    r.bytes(t.admission_commitment);
    r.bytes(t.nonce);
    t.created_at_ms = r.u64();
    t.state_code = r.u8();
    if (t.state_code > kMaxStateCode) return invalid_object();
    if (auto shape = check_transition_shape(t); !shape) return std::move(shape).error();
    return t;
}

// Judges a transition by itself, without its parent. An all-zero parent hash or admission
// commitment stands for "none".
Status check_transition_shape(const TrustTransition& t) {
    if (t.key_version != 1) return invalid_object();
    bool same_device = t.actor_device_id == t.subject_device_id;
    switch (t.action) {
        case TransitionAction::Genesis:
            // The first of a chain: sequence 1, no parent, epoch 0, and a device that introduces
            // itself with one and the same key.
            if (t.sequence != 1 || !all_zero(t.parent_hash) || t.revocation_epoch != 0 ||
                !same_device || t.actor_signing_key != t.subject_signing_key ||
                !all_zero(t.admission_commitment) || t.state_code != 0) {
                return invalid_object();
            }
            return {};
        case TransitionAction::Add:
            // Adding needs another device as subject and an admission commitment; sequence 1 is
            // left to Genesis.
            if (t.sequence < 2 || same_device || all_zero(t.admission_commitment) ||
                t.state_code != 0) {
                return invalid_object();
            }
            return {};
        case TransitionAction::Revoke:
            // A revocation needs a non-zero state code, and a device revoking itself must use
            // kSelfRevocationStateCode.
            if (t.sequence < 2 || !all_zero(t.admission_commitment) || t.state_code == 0 ||
                (same_device && t.state_code != kSelfRevocationStateCode)) {
                return invalid_object();
            }
            return {};
    }
    // Reached when the action is none of the three, which can happen in a transition that did not
    // come from parse_transition.
    return invalid_object();
}

// After a parent with sequence 4 and epoch 2, an Add needs sequence 5 and epoch 2, a Revoke
// sequence 5 and epoch 3. Neither signature is verified here.
Status check_transition_successor(const TrustTransition& t, const TransitionElement& parent) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const TrustTransition& p = parent.transition;
    auto linked = [&] {
        if (t.action == TransitionAction::Genesis) return false;
        if (t.account_id != p.account_id) return false;
        // Without the kMax test, the addition would wrap to 0 after the largest sequence.
        if (p.sequence == kMax || t.sequence != p.sequence + 1) return false;
        // The parent's signature is part of its hash, so the same parent fields under another
        // signature do not link.
        if (t.parent_hash != hash_transition(parent)) return false;
        if (t.action == TransitionAction::Revoke) {
            return p.revocation_epoch != kMax && t.revocation_epoch == p.revocation_epoch + 1;
        }
        return t.revocation_epoch == p.revocation_epoch;
    };
    // Tested before the shape, so a transition failing both reports NotUniqueSuccessor.
    if (!linked()) return trust_error(TrustError::NotUniqueSuccessor);
    return check_transition_shape(t);
}

Hash32 hash_transition(const TransitionElement& element) {
    TransitionBytes bytes = encode_transition(element.transition);
    return labelled_hash(labels::kTransitionHash, {ByteView(bytes), ByteView(element.signature)});
}

// Success shows that the signature fits the key inside the transition. Whether that key belongs to
// a known device is for the caller to check.
Status verify_transition(const TransitionElement& element) {
    if (auto shape = check_transition_shape(element.transition); !shape) {
        return std::move(shape).error();
    }
    ensure_sodium();
    TransitionBytes bytes = encode_transition(element.transition);
    // libsodium 1.0.18 verifies in the strict form: it refuses small-order and
    // non-canonical public keys, a small-order R and a non-canonical S, and compares
    // the recomputed R with the signature's bytes.
    if (crypto_sign_verify_detached(element.signature.data(), bytes.data(), bytes.size(),
                                    element.transition.actor_signing_key.data()) != 0) {
        return trust_error(TrustError::InvalidTransitionSignature);
    }
    return {};
}

// Does not compare the secret key with actor_signing_key; if they do not belong together,
// verify_transition refuses the result.
TransitionElement sign_transition(const TrustTransition& transition,
                                  std::span<const std::uint8_t, 64> secret_key) {
    ensure_sodium();
    TransitionElement element{transition, {}};
    TransitionBytes bytes = encode_transition(transition);
    // The null argument skips the length output, since a detached signature has a fixed size.
    crypto_sign_detached(element.signature.data(), nullptr, bytes.data(), bytes.size(),
                         secret_key.data());
    return element;
}

Result<TransitionElement> decode_trust_transition(std::string_view signed_bytes,
                                                  std::string_view signature) {
    auto body = decode_base64url_canonical(signed_bytes, kTransitionSize);
    if (!body) return std::move(body).error().context("decode trust transition");
    auto sig = decode_base64url_canonical(signature, kSignatureSize);
    if (!sig) return std::move(sig).error().context("decode trust signature");
    auto parsed = parse_transition(*body);
    if (!parsed) return std::move(parsed).error().context("parse trust transition");
    TransitionElement element{std::move(parsed).value(), {}};
    std::copy(sig->begin(), sig->end(), element.signature.begin());
    return element;
}

Result<TransitionElement> read_stored_transition_row(ByteView signed_bytes, ByteView signature) {
    auto parsed = parse_transition(signed_bytes);
    if (!parsed) return std::move(parsed).error().context("decode stored trust transition");
    // No decoder has checked this length, and the copy below would run past the array if it were
    // longer.
    if (signature.size() != kSignatureSize) return Error("invalid stored signature length");
    TransitionElement element{std::move(parsed).value(), {}};
    std::copy(signature.begin(), signature.end(), element.signature.begin());
    return element;
}

}  // namespace quorvel::trust
