/*
 * Supplies repeatable devices, transitions and chains, plus hex helpers, for the trust tests. A
 * device's keys come from one small number; genesis_transition and next_transition fill in the
 * content, and sign_by signs it. ChainBuilder joins these steps, deriving each new element from
 * the last one in its vector. It signs without verifying, so a test can also build chains that
 * break the rules.
 */
#pragma once
// Builds signed trust chains from deterministic test devices.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/trust/chain.hpp"
#include "quorvel/trust/transition.hpp"

namespace quorvel::trust::testing {

// secret_key is the 64-byte libsodium form, with the seed in its first half, and it pairs with
// signing_key.
struct TestDevice {
    Uuid id;
    Key32 signing_key{};
    std::array<std::uint8_t, 64> secret_key{};
    Key32 olm_key{};

    // The same `n` always gives the same device.
    static TestDevice make(std::uint8_t n) {
        // sodium_init returns 1 when the library is already set up, so repeated calls are fine and
        // only a negative result stops the run.
        if (sodium_init() < 0) std::abort();
        TestDevice d;
        d.id.bytes.fill(0);
        d.id.bytes[0] = 0x10;
        d.id.bytes[15] = n;
        std::array<std::uint8_t, 32> seed{};
        seed.fill(n);
        crypto_sign_seed_keypair(d.signing_key.data(), d.secret_key.data(), seed.data());
        // Filling with 0x80 | n and then setting the first byte to n gives, for n = 1, a 0x01
        // followed by 0x81 bytes. The result differs from the seed, which is n throughout.
        d.olm_key.fill(static_cast<std::uint8_t>(0x80 | n));
        d.olm_key[0] = n;
        return d;
    }
};

inline Uuid test_account(std::uint8_t n = 1) {
    Uuid id;
    id.bytes.fill(0xAC);
    id.bytes[15] = n;
    return id;
}

// Actor and subject are the same device, as the shape rules demand. The parent hash, epoch,
// commitment and state code are not set here, because a genesis must leave them at zero.
inline TrustTransition genesis_transition(const Uuid& account, const TestDevice& d) {
    TrustTransition t;
    t.action = TransitionAction::Genesis;
    t.account_id = account;
    t.sequence = 1;
    t.actor_device_id = d.id;
    t.actor_signing_key = d.signing_key;
    t.subject_device_id = d.id;
    t.subject_signing_key = d.signing_key;
    t.subject_olm_key = d.olm_key;
    t.nonce.fill(0x42);
    t.created_at_ms = 1700000000000;
    return t;
}

// A transition that follows `parent`, acted by `actor` on `subject`.
inline TrustTransition next_transition(const TransitionElement& parent, TransitionAction action,
                                       const TestDevice& actor, const TestDevice& subject) {
    TrustTransition t;
    t.action = action;
    t.account_id = parent.transition.account_id;
    t.sequence = parent.transition.sequence + 1;
    // The hash covers the parent's signature too, so the parent must be in its final signed form
    // before a child is made from it.
    t.parent_hash = hash_transition(parent);
    t.revocation_epoch =
        parent.transition.revocation_epoch + (action == TransitionAction::Revoke ? 1 : 0);
    t.actor_device_id = actor.id;
    t.actor_signing_key = actor.signing_key;
    t.subject_device_id = subject.id;
    t.subject_signing_key = subject.signing_key;
    t.subject_olm_key = subject.olm_key;
    if (action == TransitionAction::Add) t.admission_commitment.fill(0x5A);
    // Follows the shape rules: an add needs a commitment that is not zero and state code 0, while
    // a revoke needs a zero commitment and a code that fits its subject, 2 for itself and 1 for
    // another device.
    if (action == TransitionAction::Revoke) t.state_code = actor.id == subject.id ? 2 : 1;
    t.created_at_ms = parent.transition.created_at_ms + 1000;
    return t;
}

// The signer need not be the actor named in the transition, which lets a test produce a signature
// by the wrong key.
inline TransitionElement sign_by(const TrustTransition& t, const TestDevice& signer) {
    return sign_transition(t, signer.secret_key);
}

// Grows a chain step by step, each element signed by its actor.
class ChainBuilder {
  public:
    ChainBuilder(const Uuid& account, const TestDevice& first) {
        chain_.push_back(sign_by(genesis_transition(account, first), first));
    }
    ChainBuilder& add(const TestDevice& actor, const TestDevice& subject) {
        return step(TransitionAction::Add, actor, subject);
    }
    ChainBuilder& revoke(const TestDevice& actor, const TestDevice& subject) {
        return step(TransitionAction::Revoke, actor, subject);
    }
    ChainBuilder& step(TransitionAction action, const TestDevice& actor,
                       const TestDevice& subject) {
        return step_with(action, actor, subject, [](TrustTransition&) {});
    }
    // Lets a test change the transition before it is signed.
    template <class Edit>
    ChainBuilder& step_with(TransitionAction action, const TestDevice& actor,
                            const TestDevice& subject, Edit edit) {
        // back() relies on the constructor having stored the genesis. The edit comes before
        // signing, so the signature matches the edited content, and the next step links to that
        // edited element.
        TrustTransition t = next_transition(chain_.back(), action, actor, subject);
        edit(t);
        chain_.push_back(sign_by(t, actor));
        return *this;
    }
    const std::vector<TransitionElement>& chain() const { return chain_; }
    // Changing an element through this reference leaves its signature, and the parent hash of the
    // element after it, as they were.
    std::vector<TransitionElement>& chain() { return chain_; }

  private:
    std::vector<TransitionElement> chain_;
};

// Writes the high half of each byte first, in lowercase, so 0xAC becomes "ac".
inline std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// Accepts digits of either case and returns an empty vector for empty input. An odd length or any
// other character throws std::invalid_argument.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
        // Both halves are known to be 0 to 15 here, so "a3" gives 10 << 4 | 3 = 163 and the cast
        // loses nothing.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace quorvel::trust::testing
