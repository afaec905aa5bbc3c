#pragma once
// Trust transitions: one signed step of an account's device chain (genesis, add,
// revoke) in its canonical 279-byte form, with the shape rules per action, the
// successor rule, the transition hash and the strict Ed25519 signature check.

#include <array>
#include <cstdint>
#include <string_view>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/canonical.hpp"

namespace quorvel::trust {

enum class TransitionAction : std::uint8_t { Genesis = 1, Add = 2, Revoke = 3 };

inline constexpr std::size_t kTransitionSize = 279;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::string_view kTransitionDomainTag = "ZELT1/transition";
// The last byte of a transition: 0 in a genesis and an add, a reason from 1 to 4 in a
// revoke, and exactly kSelfRevocationStateCode when a device revokes itself.
inline constexpr std::uint8_t kMaxStateCode = 4;
inline constexpr std::uint8_t kSelfRevocationStateCode = 2;

struct TrustTransition {
    TransitionAction action = TransitionAction::Genesis;
    Uuid account_id;
    std::uint64_t sequence = 0;
    Hash32 parent_hash{};
    std::uint64_t revocation_epoch = 0;
    Uuid actor_device_id;
    Key32 actor_signing_key{};
    Uuid subject_device_id;
    Key32 subject_signing_key{};
    Key32 subject_olm_key{};
    std::uint32_t key_version = 1;
    std::array<std::uint8_t, 32> admission_commitment{};
    std::array<std::uint8_t, 16> nonce{};
    std::uint64_t created_at_ms = 0;
    std::uint8_t state_code = 0;

    friend bool operator==(const TrustTransition&, const TrustTransition&) = default;
};

// A parsed transition with its signature over the 279 bytes. Chains, suffixes and
// the store deal in elements.
struct TransitionElement {
    TrustTransition transition;
    Signature64 signature{};

    std::uint64_t sequence() const { return transition.sequence; }
    friend bool operator==(const TransitionElement&, const TransitionElement&) = default;
};

using TransitionBytes = std::array<std::uint8_t, kTransitionSize>;

TransitionBytes encode_transition(const TrustTransition& transition);
inline TransitionBytes encode_transition(const TransitionElement& element) {
    return encode_transition(element.transition);
}

// Exactly 279 canonical bytes whose shape fits their action; InvalidCanonicalObject
// otherwise.
Result<TrustTransition> parse_transition(ByteView bytes);
Status check_transition_shape(const TrustTransition& transition);
// NotUniqueSuccessor, or InvalidCanonicalObject from the shape rules.
Status check_transition_successor(const TrustTransition& transition,
                                  const TransitionElement& parent);

// Labelled hash of the 279 bytes and the 64 signature bytes.
Hash32 hash_transition(const TransitionElement& element);

// Shape first (InvalidCanonicalObject), then the strict Ed25519 check of the
// signature under actor_signing_key (InvalidTransitionSignature).
Status verify_transition(const TransitionElement& element);

// Signs the canonical bytes with a 64-byte libsodium Ed25519 secret key.
TransitionElement sign_transition(const TrustTransition& transition,
                                  std::span<const std::uint8_t, 64> secret_key);

// Wire form: both texts are canonical unpadded base64url. Errors "decode trust
// transition", "decode trust signature", "parse trust transition".
Result<TransitionElement> decode_trust_transition(std::string_view signed_bytes,
                                                  std::string_view signature);
inline Result<TransitionElement> decode_trust_transition(const records::TrustTransitionWire& wire) {
    return decode_trust_transition(wire.signed_bytes, wire.signature);
}

// A stored row (raw bytes). Errors "decode stored trust transition" and
// "invalid stored signature length".
Result<TransitionElement> read_stored_transition_row(ByteView signed_bytes, ByteView signature);

}  // namespace quorvel::trust
