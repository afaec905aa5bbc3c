// Device identity: creation, the signed bundle and its canonical text, verification
// order and texts, the local keys and the record reader of the bundle.

#include <gtest/gtest.h>

#include "codec.hpp"
#include "quorvel/crypto/identity.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;

// kDevice owns the identity under test. kOther is a well-formed id that the bundle was not issued
// for, used to provoke the binding error.
const Uuid kDevice = uuid("0b5e1f5c-9a0e-4d83-8f55-0c1d2e3f4a5b");
const Uuid kOther = uuid("7f1c6e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");

// Each test gets a newly created identity, so tests may damage identity_.public_bundle without
// affecting one another.
class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = create_device_identity(kDevice);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an identity
        // that was never created.
        ASSERT_TRUE(created.ok()) << created.error().full();
        identity_ = std::move(*created);
    }
    // Signs the unsigned fields of `bundle` with the identity's account.
    void resign(DeviceKeyBundle& bundle) {
        // The text is built from the bundle's current fields, so altered values are what gets
        // signed. The signature is left out because it cannot cover itself.
        auto text = encode_unsigned_key_bundle({bundle.version, bundle.device_id, bundle.curve25519,
                                                bundle.ed25519, bundle.fallback_key});
        auto sig = sign_with_account(identity_, as_bytes(*text));
        bundle.signature = encode_base64_unpadded(sig);
    }
    E2eeIdentity identity_;
};

TEST_F(IdentityTest, NewIdentityHasAVerifiableBundleOfTheRightShape) {
    const auto& b = identity_.public_bundle;
    EXPECT_EQ(b.version, 1);
    EXPECT_EQ(b.device_id, kDevice);
    // Unpadded base64 carries 6 bits per character: a 32-byte key is 256 bits and needs 43
    // characters, and a 64-byte signature is 512 bits and needs 86.
    EXPECT_EQ(b.curve25519.size(), 43u);
    EXPECT_EQ(b.ed25519.size(), 43u);
    EXPECT_EQ(b.fallback_key.size(), 43u);
    EXPECT_EQ(b.signature.size(), 86u);
    EXPECT_NE(b.fallback_key, b.curve25519);
    EXPECT_TRUE(identity_.sessions.empty());
    EXPECT_TRUE(identity_.peer_pins.empty());
    EXPECT_TRUE(verify_device_key_bundle(b, kDevice).ok());
    // The bundle is intact, yet it fails when the caller expects another device. A good signature
    // alone does not tie a bundle to the id asked for.
    EXPECT_EQ(verify_device_key_bundle(b, kOther).error().message(),
              "device key bundle binding mismatch");

    // Reads the keys from the account itself and compares them with the published copies, so the
    // bundle cannot drift from the private keys behind it.
    auto keys = account_identity_keys(identity_);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys->curve25519, b.curve25519);
    EXPECT_EQ(keys->ed25519, b.ed25519);
}

TEST_F(IdentityTest, UnsignedBundleTextIsCompactAndOrdered) {
    // One-letter values are enough because the encoder does not check key shape. What matters is
    // the member order and the lack of spaces, since these exact bytes are signed.
    auto text = encode_unsigned_key_bundle({1, kDevice, "C", "E", "F"});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\"version\":1,\"device_id\":\"0b5e1f5c-9a0e-4d83-8f55-0c1d2e3f4a5b\","
              "\"curve25519\":\"C\",\"ed25519\":\"E\",\"fallback_key\":\"F\"}");
}

TEST_F(IdentityTest, SignatureCoversTheExactCanonicalBytes) {
    // Any other spelling of the same fields carries a signature that does not verify.
    const auto& b = identity_.public_bundle;
    const std::string id = kDevice.to_string();
    // The three spellings differ from the canonical text in one way each: a space after the first
    // colon, device_id placed before version, and version written as a string.
    const std::string variants[] = {
        "{\"version\": 1,\"device_id\":\"" + id + "\",\"curve25519\":\"" + b.curve25519 +
            "\",\"ed25519\":\"" + b.ed25519 + "\",\"fallback_key\":\"" + b.fallback_key + "\"}",
        "{\"device_id\":\"" + id + "\",\"version\":1,\"curve25519\":\"" + b.curve25519 +
            "\",\"ed25519\":\"" + b.ed25519 + "\",\"fallback_key\":\"" + b.fallback_key + "\"}",
        "{\"version\":\"1\",\"device_id\":\"" + id + "\",\"curve25519\":\"" + b.curve25519 +
            "\",\"ed25519\":\"" + b.ed25519 + "\",\"fallback_key\":\"" + b.fallback_key + "\"}",
    };
    for (const auto& text : variants) {
        DeviceKeyBundle forged = b;
        // The real account signs the variant, so the signature is genuine for that text. It still
        // fails because verification encodes the fields again in canonical form and checks against
        // those bytes.
        auto sig = sign_with_account(identity_, as_bytes(text));
        forged.signature = encode_base64_unpadded(sig);
        EXPECT_EQ(verify_device_key_bundle(forged, kDevice).error().message(),
                  "device key bundle signature verification failed")
            << text;
    }
}

TEST_F(IdentityTest, VerificationChecksRunInOrderWithTheirTexts) {
    const DeviceKeyBundle good = identity_.public_bundle;
    struct Case {
        const char* name;
        void (*mutate)(DeviceKeyBundle&);
        const char* text;
    };
    // Cases with two defects pin the order of checks: a wrong version is reported before a broken
    // key, and the identity key before the fallback key. Other cases isolate one check. Cutting
    // the signature to 84 characters leaves well-formed base64 for 63 bytes, one too few, so its
    // length is what fails.
    const Case cases[] = {
        {"version 2", [](DeviceKeyBundle& b) { b.version = 2; },
         "device key bundle binding mismatch"},
        {"version 2 and broken keys",
         [](DeviceKeyBundle& b) {
             b.version = 2;
             b.curve25519 = "!";
         },
         "device key bundle binding mismatch"},
        {"both curve keys malformed",
         [](DeviceKeyBundle& b) {
             b.curve25519 = "AAAA";
             b.fallback_key = "AAAA";
         },
         "invalid Curve25519 identity key"},
        {"fallback malformed", [](DeviceKeyBundle& b) { b.fallback_key += "A"; },
         "invalid Curve25519 fallback key"},
        {"ed25519 not base64", [](DeviceKeyBundle& b) { b.ed25519[3] = '-'; },
         "invalid Ed25519 identity key"},
        {"ed25519 not a point",
         [](DeviceKeyBundle& b) {
             // This value decodes to a full 32 bytes, so the key is refused for what it holds and
             // not for its length or alphabet.
             b.ed25519 = encode_base64_unpadded(
                 from_hex("0100000000000000000000000000000000000000000000000000000000000000"));
         },
         "invalid Ed25519 identity key"},
        {"signature short", [](DeviceKeyBundle& b) { b.signature.resize(84); },
         "invalid bundle signature"},
        {"curve key swapped", [](DeviceKeyBundle& b) { std::swap(b.curve25519, b.fallback_key); },
         "device key bundle signature verification failed"},
        {"keys re-padded",
         [](DeviceKeyBundle& b) {
             // Padding leaves the decoded keys the same but changes the text that was signed, so
             // the keys pass their checks and the signature fails.
             b.curve25519 += "=";
             b.fallback_key += "=";
             b.ed25519 += "=";
         },
         "device key bundle signature verification failed"},
    };
    for (const auto& c : cases) {
        // Every case starts from the good bundle, so one mutation does not leak into the next.
        DeviceKeyBundle b = good;
        c.mutate(b);
        auto st = verify_device_key_bundle(b, kDevice);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message(), c.text) << c.name;
    }
}

TEST_F(IdentityTest, PaddedKeyTextsDecodeWhenTheyWereSignedThatWay) {
    DeviceKeyBundle b = identity_.public_bundle;
    b.curve25519 += "=";
    b.ed25519 += "=";
    b.fallback_key += "=";
    // Signing must come after the keys are padded, so that it covers the padded text, and before
    // the signature is padded, because resign overwrites that field. The 86 characters plus two
    // padding signs make 88, a whole number of base64 groups.
    resign(b);
    b.signature += "==";
    EXPECT_TRUE(verify_device_key_bundle(b, kDevice).ok());
}

TEST_F(IdentityTest, LocalKeysDecodeTheBundleAndReportTheFirstBadKey) {
    auto keys = parse_local_identity_keys(identity_);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(encode_base64_unpadded(keys->ed25519), identity_.public_bundle.ed25519);
    EXPECT_EQ(encode_base64_unpadded(keys->curve25519), identity_.public_bundle.curve25519);
    EXPECT_EQ(encode_base64_unpadded(keys->fallback_key), identity_.public_bundle.fallback_key);
    EXPECT_EQ(keys->device_id, kDevice);

    // The damage adds up from here on. Each newly broken key takes over the error from the one
    // before, which shows the order of checks: Ed25519, then Curve25519, then fallback.
    identity_.public_bundle.fallback_key = "x";
    EXPECT_EQ(parse_local_identity_keys(identity_).error().message(), "invalid local fallback key");
    identity_.public_bundle.curve25519 = "x";
    EXPECT_EQ(parse_local_identity_keys(identity_).error().message(),
              "invalid local Curve25519 identity key");
    identity_.public_bundle.ed25519 = "x";
    EXPECT_EQ(parse_local_identity_keys(identity_).error().message(),
              "invalid local Ed25519 identity key");
}

TEST_F(IdentityTest, UploadBodyCarriesTheBundleTextAsBytes) {
    auto body = encode_key_bundle_upload(identity_);
    ASSERT_TRUE(body.ok());
    // The upload holds the bundle's JSON text as an array of byte values: 123, 34 and 118 are the
    // characters {, " and v that open it. Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(body->rfind("{\"key_bundle\":[123,34,118,", 0), 0u) << *body;
    auto text = encode_public_key_bundle(identity_);
    ASSERT_TRUE(text.ok());
    auto back = read_device_key_bundle(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, identity_.public_bundle);
}

TEST_F(IdentityTest, SignWithAccountVerifiesUnderTheBundleKey) {
    auto keys = parse_local_identity_keys(identity_);
    const auto msg = bytes_of("genesis bytes");
    auto sig = sign_with_account(identity_, msg);
    // Checking with the key decoded from the bundle shows that the account signs with the same key
    // it publishes.
    EXPECT_TRUE(detail::ed25519_verify(keys->ed25519, msg, sig));
}

TEST(DeviceKeyBundleRecord, FollowsTheRecordRules) {
    const std::string id = "0b5e1f5c-9a0e-4d83-8f55-0c1d2e3f4a5b";
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    // Members may come in any order, unknown ones are skipped, and a plain array is read by
    // position. Key contents are not checked at this stage, so one-letter values pass. Errors give
    // the column reached: in the duplicate case the second "version" fills columns 14 to 22, hence
    // column 22, and 256 ends at column 14.
    const Case cases[] = {
        {"{\"signature\":\"S\",\"fallback_key\":\"F\",\"ed25519\":\"E\",\"curve25519\":\"C\","
         "\"device_id\":\"" +
             id + "\",\"version\":1,\"extra\":[{\"deep\":null}]}",
         ""},
        {"[1,\"" + id + "\",\"C\",\"E\",\"F\",\"S\"]", ""},
        {"[1,\"" + id + "\",\"C\",\"E\",\"F\"]",
         "invalid length 5, expected struct DeviceKeyBundle with 6 elements at line 1 column 54"},
        {"\"bundle\"",
         "invalid type: string \"bundle\", expected struct DeviceKeyBundle at line 1 column 8"},
        {"{\"version\":1,\"version\":1,\"device_id\":\"" + id +
             "\",\"curve25519\":\"C\",\"ed25519\":\"E\",\"fallback_key\":\"F\",\"signature\":"
             "\"S\"}",
         "duplicate field `version` at line 1 column 22"},
        {"{\"version\":1,\"device_id\":\"" + id +
             "\",\"curve25519\":\"C\",\"ed25519\":\"E\",\"fallback_key\":\"F\"}",
         "missing field `signature` at line 1 column 114"},
        {"{\"version\":256,\"device_id\":\"" + id +
             "\",\"curve25519\":\"C\",\"ed25519\":\"E\",\"fallback_key\":\"F\",\"signature\":"
             "\"S\"}",
         "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"{\"version\":1,\"device_id\":\"" + id +
             "\",\"curve25519\":\"C\",\"ed25519\":\"E\",\"fallback_key\":\"F\",\"signature\":\"S\"}"
             " x",
         "trailing characters at line 1 column 132"},
    };
    for (const auto& c : cases) {
        auto got = read_device_key_bundle(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().full();
            // The signature comes first in the accepted object and last in the accepted array, so
            // this value shows that both forms fill the right field.
            EXPECT_EQ(got->signature, "S");
            EXPECT_EQ(got->device_id.to_string(), id);
        } else {
            ASSERT_FALSE(got.ok()) << c.json;
            EXPECT_EQ(got.error().message(), c.error) << c.json;
        }
    }
}

}  // namespace
}  // namespace quorvel::crypto
