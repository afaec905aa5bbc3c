/*
 * Pins the byte-exact results of the canonical encodings with googletest: labelled digests, the
 * device fingerprint, the delivery key bundle, origins, unpadded base64url fields and error texts.
 * Each test builds its own inputs, so none depends on another having run. Fixed digests and
 * offsets catch a changed format, which a round trip alone would miss because encoder and decoder
 * could drift together. The refusal tables check that a value has one accepted spelling, so that
 * equal values also hash equally.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/trust/canonical.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using testing::from_hex;
using testing::to_hex;

// Digests below were computed independently with Python's hashlib.
TEST(LabelledHash, KnownAnswersAndObjectFraming) {
    // Because the expected digest is a literal, any change to the label, the framing or the hash
    // shows up here.
    EXPECT_EQ(to_hex(labelled_hash(labels::kOrigin, {as_bytes("abc")})),
              "281dc2a8eec1a155201c97646811d4ad4656ff4b738221753e5230845ad913f2");
    // The same bytes split into two objects frame differently.
    EXPECT_EQ(to_hex(labelled_hash(labels::kOrigin, {as_bytes("ab"), as_bytes("c")})),
              "3080297884d3a63b122da6c07fb6614da1727a6ce742a02c1f1df38e9d8efe2e");
    // hash_origin returns a result that can fail, so the ASSERT ends the test before the
    // dereference below.
    auto origin_hash = hash_origin("https://chat.example.org");
    ASSERT_TRUE(origin_hash.ok());
    EXPECT_EQ(to_hex(*origin_hash),
              "e16491f43e6bd15dce9bb81c4d84f4afd5b5c7e4919210b2710cd8c6c6d93be8");
    // The label takes part: another label, another digest.
    EXPECT_NE(labelled_hash(labels::kBundle, {as_bytes("abc")}),
              labelled_hash(labels::kOrigin, {as_bytes("abc")}));
}

// The label is 65536 bytes, one more than a 16-bit number can express. It is answered with an
// exception, unlike malformed input such as a bad origin, which comes back as an error result.
TEST(LabelledHash, OversizedLabelIsAProgrammingError) {
    std::string label(65536, 'x');
    EXPECT_THROW(labelled_hash(label, {as_bytes("a")}), std::logic_error);
}

// The two keys are the only inputs, and their order matters. Signing holds bytes 0 to 31 and olm
// 32 to 63, so no byte value occurs twice and a mixed-up or skipped byte changes the digest.
TEST(DeviceFingerprint, DependsOnKeysOnly) {
    Key32 signing, olm;
    for (int i = 0; i < 32; ++i) {
        signing[i] = static_cast<std::uint8_t>(i);
        olm[i] = static_cast<std::uint8_t>(32 + i);
    }
    EXPECT_EQ(to_hex(device_fingerprint(signing, olm)),
              "c72e18f11460ec765a410fe011a341d05c30620af7a0365ed1ea58086630f923");
    // Swapping the two keys is another identity.
    EXPECT_NE(device_fingerprint(signing, olm), device_fingerprint(olm, signing));
}

TEST(DeliveryKeyBundle, RoundTripAndRefusals) {
    DeliveryKeyBundle bundle;
    bundle.device_id = *Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // A different fill for each key makes a swapped field visible at the offsets checked below.
    bundle.signing_key.fill(1);
    bundle.identity_key.fill(2);
    bundle.fallback_key.fill(3);
    auto bytes = encode_delivery_key_bundle(bundle);
    // The layout is a two-byte version with the high byte first, 16 bytes of device id from offset
    // 2, then the signing, identity and fallback keys of 32 bytes each from 18, 50 and 82. That
    // makes 114 bytes, ending at index 113, and 114 * 8 / 6 gives the 152 characters.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 0x0f);
    EXPECT_EQ(bytes[18], 1);
    EXPECT_EQ(bytes[50], 2);
    EXPECT_EQ(bytes[82], 3);
    EXPECT_EQ(bytes[113], 3);
    auto parsed = parse_delivery_key_bundle(bytes);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, bundle);
    // 152 characters on the wire.
    EXPECT_EQ(encode_base64url(bytes).size(), 152u);

    // A vector copy lets the variants below change length as well as content.
    std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> input;
    };
    std::vector<std::uint8_t> shorter(v.begin(), v.end() - 1);
    std::vector<std::uint8_t> longer = v;
    longer.push_back(0);
    std::vector<std::uint8_t> version2 = v;
    version2[1] = 2;
    // With the low byte still 1, the version reads 1 * 256 + 1 = 257. A parser that looked only at
    // the low byte would accept it.
    std::vector<std::uint8_t> version_high = v;
    version_high[0] = 1;
    for (const Case& c :
         {Case{"113 bytes", shorter}, Case{"115 bytes", longer}, Case{"version 2", version2},
          Case{"version 257", version_high}, Case{"empty", {}}}) {
        auto r = parse_delivery_key_bundle(c.input);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), "delivery key bundle is not canonical ZELT v1") << c.what;
    }
}

// Ties the digest to the encoder's output: the whole encoding is hashed as a single object under
// the bundle label, so any change to the wire layout changes the digest too.
TEST(DeliveryKeyBundle, DigestIsLabelledHashOfTheBytes) {
    DeliveryKeyBundle bundle;
    bundle.device_id.bytes.fill(9);
    auto bytes = encode_delivery_key_bundle(bundle);
    EXPECT_EQ(bundle_digest(bundle), labelled_hash(labels::kBundle, {ByteView(bytes)}));
}

TEST(CanonicalOrigin, Table) {
    struct Case {
        std::string origin;
        bool canonical;
    };
    // Refused rows include spellings that a lenient URL parser would treat as equal to an accepted
    // one, such as upper case, a trailing slash, the default port 443 or a leading zero in the
    // port. The NUL row passes its length of 20 explicitly, since construction from a plain
    // literal would stop at the NUL.
    const std::vector<Case> cases = {
        {"https://chat.example.org", true},
        {"https://example.org:8443", true},
        {"https://127.0.0.1:40123", true},
        {"https://localhost", true},
        {"https://a-b.c0.d:65535", true},
        {"https://example.org:1", true},
        {"https://example.org/", false},
        {"https://Example.org", false},
        {"HTTPS://example.org", false},
        {"https://example.org/path", false},
        {"https://example.org?q=1", false},
        {"https://example.org#frag", false},
        {"https://user@example.org", false},
        {"https://exa mple.org", false},
        {"https://example.org\t", false},
        {"https://exa\xc3\xa9mple.org", false},
        {"https://" + std::string(248, 'a') + ".org", false},  // over 255 bytes
        {"https://", false},
        {"https:/", false},
        {"http://example.org", false},
        {"https://example.org:443", false},
        {"https://example.org:08443", false},
        {"https://example.org:+8443", false},
        {"https://example.org:0", false},
        {"https://example.org:65536", false},
        {"https://example.org:", false},
        {"https://:8443", false},
        {"https://-example.org", false},
        {"https://example-.org", false},
        {"https://example..org", false},
        {"https://.example.org", false},
        {"https://example.org.", false},
        {"https://ex_ample.org", false},
        {"https://[::1]:8443", false},
        {"https://a:b:8443", false},
        {"https://example.org:8443:1", false},
        {std::string("https://exam\0ple.org", 20), false},
    };
    for (const Case& c : cases) {
        auto r = check_canonical_origin(c.origin);
        EXPECT_EQ(r.ok(), c.canonical) << c.origin;
        if (r.ok()) {
            // Success returns the input unchanged: the check refuses and never normalises.
            EXPECT_EQ(*r, c.origin);
        } else {
            EXPECT_EQ(r.error().message(), "origin is not canonical ZELT v1 ASCII") << c.origin;
            EXPECT_TRUE(has_trust_cause(r.error(), TrustError::NonCanonicalOrigin));
            // hash_origin must refuse the same inputs, so no digest exists for a non-canonical
            // origin.
            EXPECT_FALSE(hash_origin(c.origin).ok());
        }
    }
    // Exactly 255 bytes is still allowed.
    std::string at_limit = "https://" + std::string(243, 'a') + ".org";
    // 8 + 243 + 4 = 255 bytes. The limit covers the whole text including the scheme, and the
    // 243-character host label shows that no shorter limit per label applies.
    ASSERT_EQ(at_limit.size(), 255u);
    EXPECT_TRUE(check_canonical_origin(at_limit).ok());
    EXPECT_FALSE(check_canonical_origin(at_limit + "g").ok());
}

TEST(CanonicalByteField, EncodesThirtyTwoBytesAsFortyThreeCharacters) {
    // 32 bytes are 256 bits, and 43 characters carry 258, so two bits are left over and no padding
    // is written.
    for (int fill : {0x00, 0xff, 0x5a}) {
        Hash32 h;
        h.fill(static_cast<std::uint8_t>(fill));
        std::string text = encode_base64url(h);
        EXPECT_EQ(text.size(), 43u);
        auto back = decode_fixed_binary_field(text);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, h);
    }
    // The bits 111110 111111 1111(00) are indices 62, 63 and 60, which covers both characters that
    // differ from standard base64.
    EXPECT_EQ(encode_base64url(from_hex("fbff")), "-_8");
    EXPECT_EQ(encode_base64url(from_hex("")), "");
}

TEST(CanonicalByteField, StrictDecoding) {
    Hash32 h;
    // The largest value is 31 * 7 + 3 = 220, so nothing wraps.
    for (int i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string good = encode_base64url(h);
    // The last of 43 characters carries 4 data bits and 2 left-over bits; setting
    // a left-over bit gives a second text for the same bytes.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string last_bits = good;
    // The final byte 220 ends in 1100, and with two zero bits appended the last character is index
    // 48, 'w'. Setting the lowest bit gives 'x', which a lenient decoder would read as the same
    // bytes.
    last_bits.back() = alphabet[alphabet.find(good.back()) | 1];
    ASSERT_NE(last_bits, good);

    struct Case {
        std::string text;
        const char* outer;
    };
    // Two failures are kept apart: text that is not valid base64url, and valid text that decodes
    // to a length other than 32, here 31, 33 or 0 bytes.
    const std::vector<Case> cases = {
        {good + "=", "invalid unpadded base64url"},
        {good.substr(0, 42) + "+", "invalid unpadded base64url"},
        {"/" + good.substr(1), "invalid unpadded base64url"},
        {good.substr(0, 20) + " " + good.substr(21), "invalid unpadded base64url"},
        {last_bits, "invalid unpadded base64url"},
        {good + "AA", "invalid unpadded base64url"},  // 45 characters end no byte
        {encode_base64url(ByteView(h).first(31)), "non-canonical binary field"},
        {good + "A", "non-canonical binary field"},  // 33 bytes
        {"", "non-canonical binary field"},
    };
    for (const Case& c : cases) {
        auto r = decode_fixed_binary_field(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.outer) << c.text;
        if (std::string(c.outer) == "invalid unpadded base64url") {
            // The decoder's own message is the cause.
            EXPECT_GE(r.error().chain().size(), 2u) << c.text;
        }
    }
    // The general form checks the expected length.
    EXPECT_TRUE(decode_base64url_canonical(good, 32).ok());
    EXPECT_EQ(decode_base64url_canonical(good, 64).error().message(), "non-canonical binary field");
}

// These exact strings are part of the contract, and the origin table above compares against the
// first one as an error message, so rewording it means changing both tests.
TEST(TrustErrorTexts, SevenKinds) {
    EXPECT_EQ(trust_error_display(TrustError::NonCanonicalOrigin),
              "origin is not canonical ZELT v1 ASCII");
    EXPECT_EQ(trust_error_display(TrustError::NotUniqueSuccessor),
              "transition is not the unique successor of its parent");
    EXPECT_EQ(trust_error_display(TrustError::InvalidCanonicalObject), "invalid canonical object");
    EXPECT_EQ(trust_error_display(TrustError::HkdfOutputFailed), "HKDF output failed");
    EXPECT_EQ(trust_error_display(TrustError::InvalidTransitionSignature),
              "invalid transition signature");
    EXPECT_EQ(trust_error_display(TrustError::FrameContextMismatch),
              "transport frame context does not match the link transcript");
    EXPECT_EQ(trust_error_display(TrustError::FrameTypeMismatch),
              "transport frame type does not match its payload");
}

}  // namespace
}  // namespace quorvel::trust
