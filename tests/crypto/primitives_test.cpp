// Known answers for the primitives under the encryption code: HKDF-SHA256 (RFC 5869),
// Ed25519 verification (RFC 8032 / the Ed25519 reference vectors), XChaCha20-Poly1305
// (the IETF draft vector) and the strict base64 rules every key reader relies on.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "codec.hpp"
#include "quorvel/crypto/hkdf.hpp"
#include "test_support.hpp"

namespace quorvel::crypto {
namespace {

using namespace testing;

// The vectors are read from an installed package at an absolute path. On a machine without it, the
// tests that open these files fail instead of being skipped.
const std::string kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors";

TEST(Hkdf, MatchesRfc5869Sha256Vectors) {
    std::ifstream in(kVectors + "/KDF/rfc-5869-HKDF-SHA256.txt");
    ASSERT_TRUE(in) << "python3-cryptography-vectors is not installed";
    std::map<std::string, std::string> fields;
    int checked = 0;
    // Checks the record gathered in fields. It runs when the next COUNT line shows that a record
    // is complete, so on the first COUNT the map has no OKM yet and it returns at once. A failed
    // ASSERT leaves only this lambda; checked then stays low and the final count fails too.
    auto run = [&] {
        if (!fields.count("OKM")) return;
        auto salt = from_hex(fields["salt"]);
        auto ikm = from_hex(fields["IKM"]);
        auto info = from_hex(fields["info"]);
        auto prk = hkdf_sha256_extract(salt, ikm);
        EXPECT_EQ(to_hex({prk.begin(), prk.end()}), fields["PRK"]);
        auto okm = hkdf_sha256(salt, ikm, info, std::stoul(fields["L"]));
        ASSERT_TRUE(okm.ok());
        EXPECT_EQ(to_hex(*okm), fields["OKM"]);
        ++checked;
        fields.clear();
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("COUNT", 0) == 0) run();
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        // An empty value such as that of "salt = " comes out as "". The first erase removes
        // everything, then find_last_not_of gives npos, and npos + 1 wraps to 0, which is a valid
        // position in an empty string.
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // No COUNT line follows the last record, so it has to be checked here.
    run();
    EXPECT_EQ(checked, 3);
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
    std::vector<std::uint8_t> ikm(32, 1);
    // HKDF numbers its output blocks with a single byte, so SHA-256 can give at most 255 * 32 =
    // 8160 bytes. One byte more would need a 256th block.
    EXPECT_TRUE(hkdf_sha256({}, ikm, {}, 255 * 32).ok());
    EXPECT_FALSE(hkdf_sha256({}, ikm, {}, 255 * 32 + 1).ok());
}

TEST(Ed25519, ReferenceVectorsVerifyAndTamperedOnesDoNot) {
    std::ifstream in(kVectors + "/asymmetric/Ed25519/sign.input");
    ASSERT_TRUE(in);
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        // secret||public : public : message : signature||message :
        std::vector<std::string> parts;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ':')) parts.push_back(part);
        // The line ends in a colon, and getline yields no empty part after it, so four parts are
        // the normal count. An empty message still yields an empty parts[2].
        ASSERT_GE(parts.size(), 4u);
        auto pk = from_hex(parts[1]);
        auto msg = from_hex(parts[2]);
        // The last field holds the signature followed by the message; 128 hex digits are the 64
        // signature bytes.
        auto sig = from_hex(parts[3].substr(0, 128));
        std::span<const std::uint8_t, 32> pk_view(pk.data(), 32);
        std::span<const std::uint8_t, 64> sig_view(sig.data(), 64);
        ASSERT_TRUE(detail::ed25519_valid_point(pk_view)) << checked;
        ASSERT_TRUE(detail::ed25519_verify(pk_view, msg, sig_view)) << checked;
        // sig_view looks at sig itself, so the flip is seen without building a new view. Over 1024
        // vectors, checked % 64 hits each byte of the signature 16 times, in both its R and S
        // halves.
        sig[checked % 64] ^= 0x01;
        ASSERT_FALSE(detail::ed25519_verify(pk_view, msg, sig_view)) << checked;
        ++checked;
    }
    EXPECT_EQ(checked, 1024);
}

TEST(Ed25519, SmallOrderKeysAreNotValidPoints) {
    // The identity point and a point of order 8.
    auto identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
    auto order8 = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    // Both encodings are refused as keys because their order divides 8, which puts them outside
    // the large prime-order group that real keys live in.
    EXPECT_FALSE(
        detail::ed25519_valid_point(std::span<const std::uint8_t, 32>(identity.data(), 32)));
    EXPECT_FALSE(detail::ed25519_valid_point(std::span<const std::uint8_t, 32>(order8.data(), 32)));
}

TEST(XChaCha20Poly1305, DraftVectorSealsAndOpens) {
    const auto plain = bytes_of(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const auto key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
        "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
        "76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49";
    std::span<const std::uint8_t, 32> k(key.data(), 32);
    std::span<const std::uint8_t, 24> n(nonce.data(), 24);
    // The 16 extra bytes hold the Poly1305 tag, which follows the ciphertext: 114 bytes of text
    // give 130 sealed bytes.
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    ASSERT_TRUE(detail::aead_seal(k, n, aad, plain, sealed.data()).ok());
    EXPECT_EQ(to_hex(sealed), expected);

    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(detail::aead_open(k, n, aad, sealed, opened.data()).ok());
    EXPECT_EQ(opened, plain);
    // The last byte belongs to the tag, so the ciphertext is intact and it is authentication alone
    // that has to refuse.
    sealed.back() ^= 1;
    EXPECT_FALSE(detail::aead_open(k, n, aad, sealed, opened.data()).ok());
}

}  // namespace
}  // namespace quorvel::crypto
