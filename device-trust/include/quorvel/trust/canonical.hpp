#pragma once
// Canonical byte forms shared by every trust object: labelled SHA-256 digests, the
// 114-byte delivery key bundle, device fingerprints, canonical HTTPS origins and the
// one text form of fixed-length byte fields in JSON records.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/trust/errors.hpp"

namespace quorvel::trust {

using Hash32 = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// Digest labels; each is used only with the objects its purpose names.
namespace labels {
inline constexpr std::string_view kTransitionHash = "ZELT1/transition-hash";
inline constexpr std::string_view kDeviceFingerprint = "ZELT1/device-fingerprint";
inline constexpr std::string_view kVerifiedRosterSnapshot = "ZELT1/verified-roster-snapshot";
inline constexpr std::string_view kOrigin = "ZELT1/origin";
inline constexpr std::string_view kBundle = "ZELT1/bundle";
inline constexpr std::string_view kCapabilityHash = "ZELT1/capability-hash";
inline constexpr std::string_view kLinkTranscript = "ZELT1/link-transcript";
}  // namespace labels

// SHA-256 over: u16 BE label length, the label, then for each object its u32 BE
// length and its bytes. Streams the pieces; a label over 65535 bytes or an object
// over 4294967295 bytes is a programming error (std::logic_error).
Hash32 labelled_hash(std::string_view label, std::initializer_list<ByteView> objects);
Hash32 labelled_hash(std::string_view label, std::span<const ByteView> objects);

// The public keys of one device in their canonical 114-byte form.
struct DeliveryKeyBundle {
    Uuid device_id;
    Key32 signing_key{};   // Ed25519 identity key
    Key32 identity_key{};  // Curve25519 identity key
    Key32 fallback_key{};  // Curve25519 fallback key

    friend bool operator==(const DeliveryKeyBundle&, const DeliveryKeyBundle&) = default;
};

inline constexpr std::size_t kDeliveryKeyBundleSize = 114;

std::array<std::uint8_t, kDeliveryKeyBundleSize> encode_delivery_key_bundle(
    const DeliveryKeyBundle& bundle);
// Exactly 114 bytes beginning with version 00 01; otherwise
// "delivery key bundle is not canonical ZELT v1".
Result<DeliveryKeyBundle> parse_delivery_key_bundle(ByteView bytes);
// The digest of the 114 bytes under "ZELT1/bundle".
Hash32 bundle_digest(const DeliveryKeyBundle& bundle);

// Identity of one key pair, whatever device id carries it.
Hash32 device_fingerprint(const Key32& signing_key, const Key32& olm_key);

// The text unchanged when it is a canonical HTTPS origin, else NonCanonicalOrigin.
Result<std::string> check_canonical_origin(std::string_view origin);
// The digest of a canonical origin under "ZELT1/origin".
Result<Hash32> hash_origin(std::string_view origin);

// The text of a canonical byte field is quorvel::encode_base64url (unpadded
// base64url), the one text of its bytes. Strict decoding of a canonical byte field of
// `expected_len` bytes. Errors: "invalid unpadded base64url" (cause: the decoder's message) and
// "non-canonical binary field".
Result<Bytes> decode_base64url_canonical(std::string_view text, std::size_t expected_len);
// A canonical byte field of 32 bytes (hashes).
Result<Hash32> decode_fixed_binary_field(std::string_view text);

}  // namespace quorvel::trust
