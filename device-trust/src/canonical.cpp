/*
 * Produces and checks the exact bytes that trust objects are hashed and compared by. Labelled
 * hashing is the base: bundle digests, device fingerprints and origin hashes all feed their
 * objects through it under their own label. Text inputs, namely origins and base64url fields, are
 * refused unless they are already in their single accepted form; nothing is normalised, so equal
 * values have equal text and equal digests. The functions share no state and can be called in any
 * order.
 */
#include "quorvel/trust/canonical.hpp"

#include <sodium.h>

#include <charconv>
#include <limits>
#include <stdexcept>

namespace quorvel::trust {
namespace {

void put_u16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

// Most significant byte first: 114 is written as 00 00 00 72.
void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Each length goes in before its bytes, so object boundaries are part of the digest: "ab","c" and
// "a","bc" hash differently. For a key bundle the stream is 00 0C, the 12 label characters, 00 00
// 00 72 and the 114 bytes. Object order matters too.
template <class It>
Hash32 labelled_hash_range(std::string_view label, It first, It last) {
    if (label.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::logic_error("protocol labels fit u16");
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::uint8_t prefix[4];
    put_u16(prefix, static_cast<std::uint16_t>(label.size()));
    crypto_hash_sha256_update(&state, prefix, 2);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                              label.size());
    for (It it = first; it != last; ++it) {
        const ByteView& object = *it;
        if (object.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::logic_error("ZELT objects fit u32");
        }
        // The prefix buffer can be reused because each update consumes its input before it
        // returns.
        put_u32(prefix, static_cast<std::uint32_t>(object.size()));
        crypto_hash_sha256_update(&state, prefix, 4);
        crypto_hash_sha256_update(&state, object.data(), object.size());
    }
    Hash32 digest;
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Walks the host label by label. Each label must be non-empty, so "a..b" fails, and may not begin
// or end with a hyphen. A single label such as "localhost" passes, while bracketed IPv6 addresses
// fail on their characters.
bool host_is_canonical(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_host_char(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Accepts 1 to 65535 except 443. The default port is refused because leaving it out already names
// the same server, and two texts would give two origin hashes. An empty port or 65536 fails in
// from_chars; "08443" parses as 8443 but fails the comparison with its decimal text.
bool port_is_canonical(std::string_view port) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size()) return false;
    if (value == 0 || value == 443) return false;
    // Written back in decimal it must be the same text: no leading zeros or sign.
    return std::to_string(value) == port;
}

bool origin_is_canonical(std::string_view origin) {
    constexpr std::string_view kPrefix = "https://";
    if (origin.size() > 255) return false;
    for (char c : origin) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    if (origin.size() < kPrefix.size() || origin.substr(0, kPrefix.size()) != kPrefix ||
        origin.back() == '/') {
        return false;
    }
    for (char c : origin) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    std::string_view authority = origin.substr(kPrefix.size());
    if (authority.empty()) return false;
    // Leaves no room for a path, query, fragment or user name.
    if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
    if (authority.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return false;

    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    std::size_t colon = authority.rfind(':');
    // Splits off a port only when there is exactly one colon. With more, as in "a:1:2", the whole
    // authority stays as the host and fails there, because a colon is not a host character.
    if (colon != std::string_view::npos &&
        authority.substr(0, colon).find(':') == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
        if (host.empty()) return false;
    }
    if (!host_is_canonical(host)) return false;
    if (has_port && !port_is_canonical(port)) return false;
    return true;
}

}  // namespace

// The views do not own their bytes, so the buffers behind them must live until the call returns.
Hash32 labelled_hash(std::string_view label, std::initializer_list<ByteView> objects) {
    return labelled_hash_range(label, objects.begin(), objects.end());
}

Hash32 labelled_hash(std::string_view label, std::span<const ByteView> objects) {
    return labelled_hash_range(label, objects.begin(), objects.end());
}

// Layout: version 00 01 at 0, device id at 2, signing key at 18, identity key at 50, fallback key
// at 82, end at 114. parse_delivery_key_bundle reads the same offsets, so the two must change
// together.
std::array<std::uint8_t, kDeliveryKeyBundleSize> encode_delivery_key_bundle(
    const DeliveryKeyBundle& bundle) {
    std::array<std::uint8_t, kDeliveryKeyBundleSize> out{};
    put_u16(out.data(), 1);
    std::copy(bundle.device_id.bytes.begin(), bundle.device_id.bytes.end(), out.begin() + 2);
    std::copy(bundle.signing_key.begin(), bundle.signing_key.end(), out.begin() + 18);
    std::copy(bundle.identity_key.begin(), bundle.identity_key.end(), out.begin() + 50);
    std::copy(bundle.fallback_key.begin(), bundle.fallback_key.end(), out.begin() + 82);
    return out;
}

Result<DeliveryKeyBundle> parse_delivery_key_bundle(ByteView bytes) {
    // The size is tested first, which keeps the two index reads and the fixed ranges below within
    // the input.
    if (bytes.size() != kDeliveryKeyBundleSize || bytes[0] != 0 || bytes[1] != 1) {
        return Error("delivery key bundle is not canonical ZELT v1");
    }
    DeliveryKeyBundle bundle;
    std::copy(bytes.begin() + 2, bytes.begin() + 18, bundle.device_id.bytes.begin());
    std::copy(bytes.begin() + 18, bytes.begin() + 50, bundle.signing_key.begin());
    std::copy(bytes.begin() + 50, bytes.begin() + 82, bundle.identity_key.begin());
    std::copy(bytes.begin() + 82, bytes.begin() + 114, bundle.fallback_key.begin());
    return bundle;
}

Hash32 bundle_digest(const DeliveryKeyBundle& bundle) {
    auto bytes = encode_delivery_key_bundle(bundle);
    return labelled_hash(labels::kBundle, {ByteView(bytes)});
}

// The signing key comes first; swapping the arguments gives another fingerprint, which would no
// longer match those kept in a roster's revoked set.
Hash32 device_fingerprint(const Key32& signing_key, const Key32& olm_key) {
    return labelled_hash(labels::kDeviceFingerprint, {ByteView(signing_key), ByteView(olm_key)});
}

Result<std::string> check_canonical_origin(std::string_view origin) {
    if (!origin_is_canonical(origin)) return trust_error(TrustError::NonCanonicalOrigin);
    return std::string(origin);
}

// Checks before hashing, so a digest exists only for an accepted origin, and a refusal keeps
// NonCanonicalOrigin as its cause.
Result<Hash32> hash_origin(std::string_view origin) {
    auto checked = check_canonical_origin(origin);
    if (!checked) return std::move(checked).error();
    return labelled_hash(labels::kOrigin, {as_bytes(*checked)});
}

// A wrong length and a text that does not encode back to itself give the same message; only text
// the decoder itself refuses gets the other one.
Result<Bytes> decode_base64url_canonical(std::string_view text, std::size_t expected_len) {
    auto decoded = decode_base64url(text);
    if (!decoded) return std::move(decoded).error().context("invalid unpadded base64url");
    // The decoder already refuses padding and stray bits; the second encoding makes
    // "one text per byte string" hold whatever the decoder lets through.
    if (decoded->size() != expected_len || encode_base64url(*decoded) != text) {
        return Error("non-canonical binary field");
    }
    return std::move(decoded).value();
}

// Takes 43 characters for the 32 bytes and passes the errors of decode_base64url_canonical on
// unchanged.
Result<Hash32> decode_fixed_binary_field(std::string_view text) {
    auto decoded = decode_base64url_canonical(text, 32);
    if (!decoded) return std::move(decoded).error();
    if (decoded->size() != 32) return Error("invalid binary field length");
    Hash32 out;
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
}

}  // namespace quorvel::trust
