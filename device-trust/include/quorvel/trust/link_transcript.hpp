#pragma once
// The byte objects that bind a device link's Noise handshake to one link on one server:
// the capability hash, the Noise prologue, the two hello payloads and the link
// transcript from which both devices derive the words they compare.

#include <array>
#include <cstddef>
#include <cstdint>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/link_code.hpp"

namespace quorvel::trust {

inline constexpr std::size_t kNoisePrologueSize = 104;
inline constexpr std::size_t kIssuerHelloSize = 171;
inline constexpr std::size_t kTargetHelloSize = 99;
inline constexpr std::size_t kLinkTranscriptSize = 282;
// How far ahead of now an issuer hello's expiry may lie.
inline constexpr std::uint64_t kLinkHelloMaxAheadMs = 121'000;

// The digest under "ZELT1/capability-hash" of the account id, the link id and the
// capability, as three objects.
Hash32 link_capability_hash(const Uuid& account_id, const Uuid& link_id,
                            const std::array<std::uint8_t, 32>& capability);
inline Hash32 link_capability_hash(const ManualLinkCode& code) {
    return link_capability_hash(code.account_id, code.link_id, code.capability);
}

// u16 20, "ZELT1/noise-prologue", u16 version 1, link id, capability hash, origin hash.
std::array<std::uint8_t, kNoisePrologueSize> noise_prologue(const Uuid& link_id,
                                                            const Hash32& capability_hash,
                                                            const Hash32& origin_hash);

// The issuer's payload of handshake message 2.
struct IssuerHello {
    Uuid account_id;
    Uuid link_id;
    Uuid issuer_device_id;
    Hash32 issuer_bundle_digest{};
    std::uint64_t trust_sequence = 0;
    Hash32 trust_head_hash{};
    std::uint64_t revocation_epoch = 0;
    Hash32 origin_hash{};
    std::uint64_t expires_at_ms = 0;

    friend bool operator==(const IssuerHello&, const IssuerHello&) = default;
};

// Reads the 171 bytes. Errors: "issuer Noise payload has invalid length" for any other
// size, "invalid issuer hello" for a kind other than 1 or a version other than 1.
Result<IssuerHello> parse_issuer_hello(ByteView payload);

// The hello must name the code's account and link and this server's origin hash, and
// expire after `now_ms` but no later than 121,000 ms after it (the bound saturates).
// Error: "issuer Noise hello binding mismatch".
Status check_issuer_hello(const IssuerHello& hello, const ManualLinkCode& code,
                          const Hash32& origin_hash, std::uint64_t now_ms);

// The target's payload of handshake message 3: kind 2, version 1, link id, this device's
// id, its bundle digest and the origin hash.
std::array<std::uint8_t, kTargetHelloSize> encode_link_hello(const Uuid& link_id,
                                                             const Uuid& device_id,
                                                             const Hash32& bundle_digest,
                                                             const Hash32& origin_hash);

// The values both devices derive the short authentication string from.
struct LinkTranscript {
    Uuid account_id;
    Uuid link_id;
    Hash32 capability_hash{};
    Uuid issuer_device_id;
    Hash32 issuer_bundle_digest{};
    Uuid target_device_id;
    Hash32 target_bundle_digest{};
    Hash32 handshake_hash{};  // taken after message 3 was written
    std::uint64_t trust_sequence = 0;
    Hash32 trust_head_hash{};
    std::uint64_t revocation_epoch = 0;
    Hash32 origin_hash{};
    std::uint64_t expires_at_ms = 0;

    friend bool operator==(const LinkTranscript&, const LinkTranscript&) = default;
};

std::array<std::uint8_t, kLinkTranscriptSize> encode_link_transcript(const LinkTranscript& t);
// The digest of the 282 bytes under "ZELT1/link-transcript".
Hash32 link_transcript_hash(const LinkTranscript& t);

}  // namespace quorvel::trust
