/*
 * Checks trust transitions from their fixed 279-byte encoding up to signature verification and
 * decoding from base64url or stored rows. The tests follow the layers: byte layout and parsing,
 * the shape rules for one transition alone, the link to a parent, the hash, and the signature.
 * Most start from a valid element made by ChainBuilder, assert that it is accepted, then change
 * one thing and compare the exact error message. Those messages tell the layers apart, so they
 * also pin which check answers first.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <string>

#include "quorvel/trust/transition.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using testing::ChainBuilder;
using testing::test_account;
using testing::TestDevice;

// Shared by the byte parser and the shape check, which report every refusal tested here with this
// one text.
const char* kInvalidObject = "invalid canonical object";

// Members are rebuilt for each test, and the devices are deterministic, so tests can change their
// copies freely. Device a opens the chains, b is the usual subject, and c serves as a third party.
class TransitionTest : public ::testing::Test {
  protected:
    TestDevice a = TestDevice::make(1);
    TestDevice b = TestDevice::make(2);
    TestDevice c = TestDevice::make(3);
    Uuid account = test_account();

    // Returns a copy, which matters because the builder holding the chain is a temporary that is
    // gone once the statement ends.
    TransitionElement genesis() { return ChainBuilder(account, a).chain().front(); }
};

TEST_F(TransitionTest, LayoutRoundTrip) {
    ChainBuilder builder(account, a);
    builder.add(a, b).revoke(a, b);
    // The chain holds one genesis, one add and one revoke, so each action passes through encoding
    // and parsing.
    for (const auto& element : builder.chain()) {
        TransitionBytes bytes = encode_transition(element);
        auto parsed = parse_transition(bytes);
        ASSERT_TRUE(parsed.ok()) << parsed.error().full();
        EXPECT_EQ(*parsed, element.transition);
    }
    // Element 1 is the add of b by a, hence action 2 and sequence 2 in the checks that follow.
    TransitionBytes g = encode_transition(builder.chain()[1]);
    // The domain tag is preceded by its length as two big-endian bytes, 0 and 16, which is the
    // number of characters in ZELT1/transition. The tag then fills bytes 2 to 17.
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], 16);
    EXPECT_EQ(std::string(g.begin() + 2, g.begin() + 18), "ZELT1/transition");
    EXPECT_EQ(std::string(g.begin() + 18, g.begin() + 22), "ZELT");
    EXPECT_EQ(g[23], 1);   // format version
    EXPECT_EQ(g[24], 2);   // add
    // The account id starts at 26 and takes 16 bytes, so the eight-byte sequence runs from 42 to
    // 49 and its lowest byte comes last.
    EXPECT_EQ(g[49], 2);   // sequence, big-endian
    EXPECT_EQ(g[221], 1);  // key_version
    EXPECT_EQ(g[278], 0);  // state_code
    EXPECT_EQ(g[26], account.bytes[0]);
    EXPECT_EQ(g[138], b.id.bytes[0]);
}

TEST_F(TransitionTest, ParseRefusesNonCanonicalBytes) {
    TransitionBytes good = encode_transition(genesis());
    // A vector is needed in place of the fixed-size encoding because some cases shorten, extend or
    // clear the bytes.
    std::vector<std::uint8_t> base(good.begin(), good.end());
    using Mutation = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        const char* what;
        Mutation mutate;
    };
    // Each case breaks one rule of an otherwise valid genesis. Setting byte 22 to 1 gives the
    // version 0x0101, or 257, which a check of the low byte alone would take for version 1. The
    // last field cases, such as sequence 2, are readable values that fail only through the shape
    // rules, so parsing has to apply those too.
    const std::vector<Case> cases = {
        {"278 bytes", [](auto& v) { v.pop_back(); }},
        {"280 bytes", [](auto& v) { v.push_back(0); }},
        {"label length 15", [](auto& v) { v[1] = 15; }},
        {"domain tag letter", [](auto& v) { v[2] = 'z'; }},
        {"protocol tag letter", [](auto& v) { v[21] = 'U'; }},
        {"format version 2", [](auto& v) { v[23] = 2; }},
        {"format version 257", [](auto& v) { v[22] = 1; }},
        {"action 0", [](auto& v) { v[24] = 0; }},
        {"action 4", [](auto& v) { v[24] = 4; }},
        {"reserved 1", [](auto& v) { v[25] = 1; }},
        {"state code 5", [](auto& v) { v[278] = 5; }},
        {"key version 2", [](auto& v) { v[221] = 2; }},
        {"genesis sequence 2", [](auto& v) { v[49] = 2; }},
        {"empty", [](auto& v) { v.clear(); }},
    };
    for (const Case& c : cases) {
        auto bytes = base;
        c.mutate(bytes);
        auto r = parse_transition(bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), kInvalidObject) << c.what;
    }
}

TEST_F(TransitionTest, ShapeRulesPerAction) {
    TransitionElement g = genesis();
    // These transitions stay unsigned, since the shape check takes only the content. The fixture
    // gives a revoke state code 1 for another device and 2 when actor and subject are the same.
    TrustTransition add = testing::next_transition(g, TransitionAction::Add, a, b);
    TrustTransition revoke_other = testing::next_transition(g, TransitionAction::Revoke, a, b);
    TrustTransition revoke_self = testing::next_transition(g, TransitionAction::Revoke, a, a);
    // The unchanged bases must pass first; otherwise a refusal below could not be put down to the
    // mutation.
    ASSERT_TRUE(check_transition_shape(g.transition).ok());
    ASSERT_TRUE(check_transition_shape(add).ok());
    ASSERT_TRUE(check_transition_shape(revoke_other).ok());
    ASSERT_TRUE(check_transition_shape(revoke_self).ok());

    using Mutation = std::function<void(TrustTransition&)>;
    struct Case {
        const char* what;
        TrustTransition base;
        Mutation mutate;
        bool accepted;
    };
    // Shape looks at one transition without its parent. That is why an add with epoch 9 is
    // accepted here, while SuccessorRule refuses an add that raises the epoch. Genesis binds the
    // subject's id and signing key to the actor's but leaves the olm key free. For a revoke, the
    // allowed state codes depend on the subject: codes 1 and 3 are refused when a device revokes
    // itself, while another device may be revoked with 1, 2 or 4.
    const std::vector<Case> cases = {
        {"genesis sequence 2", g.transition, [](auto& t) { t.sequence = 2; }, false},
        {"genesis parent hash", g.transition, [](auto& t) { t.parent_hash[31] = 1; }, false},
        {"genesis epoch", g.transition, [](auto& t) { t.revocation_epoch = 1; }, false},
        {"genesis other subject", g.transition, [&](auto& t) { t.subject_device_id = b.id; },
         false},
        {"genesis other subject key", g.transition,
         [&](auto& t) { t.subject_signing_key = b.signing_key; }, false},
        {"genesis commitment", g.transition, [](auto& t) { t.admission_commitment[0] = 1; }, false},
        {"genesis state code", g.transition, [](auto& t) { t.state_code = 1; }, false},
        {"genesis key version 2", g.transition, [](auto& t) { t.key_version = 2; }, false},
        {"genesis other olm key is fine", g.transition, [](auto& t) { t.subject_olm_key[0] ^= 1; },
         true},
        {"add of itself", add, [&](auto& t) { t.subject_device_id = a.id; }, false},
        {"add zero commitment", add, [](auto& t) { t.admission_commitment.fill(0); }, false},
        {"add state code 1", add, [](auto& t) { t.state_code = 1; }, false},
        {"add sequence 1", add, [](auto& t) { t.sequence = 1; }, false},
        {"add key version 2", add, [](auto& t) { t.key_version = 2; }, false},
        {"add any epoch", add, [](auto& t) { t.revocation_epoch = 9; }, true},
        {"revoke state code 0", revoke_other, [](auto& t) { t.state_code = 0; }, false},
        {"revoke other with code 4", revoke_other, [](auto& t) { t.state_code = 4; }, true},
        {"revoke other with code 2", revoke_other, [](auto& t) { t.state_code = 2; }, true},
        {"revoke self with code 1", revoke_self, [](auto& t) { t.state_code = 1; }, false},
        {"revoke self with code 3", revoke_self, [](auto& t) { t.state_code = 3; }, false},
        {"revoke commitment", revoke_other, [](auto& t) { t.admission_commitment[5] = 1; }, false},
        {"revoke sequence 1", revoke_other, [](auto& t) { t.sequence = 1; }, false},
        {"revoke key version 2", revoke_other, [](auto& t) { t.key_version = 2; }, false},
    };
    for (const Case& c : cases) {
        TrustTransition t = c.base;
        c.mutate(t);
        auto r = check_transition_shape(t);
        EXPECT_EQ(r.ok(), c.accepted) << c.what;
        // An accepted case has no error to read, so the message is compared only after a refusal.
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(), kInvalidObject) << c.what;
        }
        // Parsing applies the same rules to bytes.
        EXPECT_EQ(parse_transition(encode_transition(t)).ok(), c.accepted) << c.what;
    }
}

TEST_F(TransitionTest, SuccessorRule) {
    ChainBuilder builder(account, a);
    builder.add(a, b);
    // Both references point into the builder's vector. Adding another element to the builder while
    // they are in use could move the storage and leave them dangling.
    const TransitionElement& g = builder.chain()[0];
    const TransitionElement& p = builder.chain()[1];
    TrustTransition add = testing::next_transition(p, TransitionAction::Add, a, c);
    TrustTransition revoke = testing::next_transition(p, TransitionAction::Revoke, a, b);
    ASSERT_TRUE(check_transition_successor(add, p).ok());
    ASSERT_TRUE(check_transition_successor(revoke, p).ok());

    // The encoding carries no signature, so hashing these bytes alone gives a parent hash that
    // must not match.
    TransitionBytes parent_bytes = encode_transition(p);
    using Mutation = std::function<void(TrustTransition&)>;
    struct Case {
        const char* what;
        TrustTransition base;
        Mutation mutate;
        const char* text;
    };
    const char* kNotUnique = "transition is not the unique successor of its parent";
    // The parent has sequence 2 and epoch 0, so the valid add carries 3 and 0 and the valid revoke
    // 3 and 1. Lowering the revoke's epoch gives 0, the parent's own value, and raising it gives
    // 2; both miss the single allowed step. The last case is linked correctly and fails on shape
    // alone, which is why it expects the other message.
    const std::vector<Case> cases = {
        {"genesis after parent", g.transition, [](auto&) {}, kNotUnique},
        {"other account", add, [](auto& t) { t.account_id.bytes[0] ^= 1; }, kNotUnique},
        {"repeated sequence", add, [](auto& t) { t.sequence -= 1; }, kNotUnique},
        {"skipped sequence", add, [](auto& t) { t.sequence += 1; }, kNotUnique},
        {"parent hash without signature", add,
         [&](auto& t) {
             t.parent_hash = labelled_hash(labels::kTransitionHash, {ByteView(parent_bytes)});
         },
         kNotUnique},
        {"add raises epoch", add, [](auto& t) { t.revocation_epoch += 1; }, kNotUnique},
        {"revoke keeps epoch", revoke, [](auto& t) { t.revocation_epoch -= 1; }, kNotUnique},
        {"revoke raises epoch by 2", revoke, [](auto& t) { t.revocation_epoch += 1; }, kNotUnique},
        {"bad shape after linking", add, [](auto& t) { t.state_code = 1; }, kInvalidObject},
    };
    for (const Case& c : cases) {
        TrustTransition t = c.base;
        c.mutate(t);
        auto r = check_transition_successor(t, p);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
}

// Covers parents whose counters are at the top of 64 bits, where adding 1 wraps to 0. The fixture
// wraps in the same way, so a rule that only compared the child with parent + 1 in unsigned
// arithmetic would find the numbers matching.
TEST_F(TransitionTest, SuccessorRuleAtIntegerLimits) {
    TransitionElement parent = genesis();
    // A genesis is well formed only at sequence 1, so the action changes before the sequence is
    // moved.
    parent.transition.action = TransitionAction::Add;
    parent.transition.sequence = std::numeric_limits<std::uint64_t>::max();
    TrustTransition t = testing::next_transition(parent, TransitionAction::Add, a, b);
    EXPECT_EQ(t.sequence, 0u);  // wrapped
    EXPECT_FALSE(check_transition_successor(t, parent).ok());

    // With the sequence back in range, only the epoch overflows: the revoke made below carries
    // epoch 0. Its parent hash is taken after these edits and still matches, so the wrapped epoch
    // is what must cause the refusal.
    parent.transition.sequence = 5;
    parent.transition.revocation_epoch = std::numeric_limits<std::uint64_t>::max();
    TrustTransition r = testing::next_transition(parent, TransitionAction::Revoke, a, b);
    EXPECT_EQ(check_transition_successor(r, parent).error().message(),
              "transition is not the unique successor of its parent");
}

TEST_F(TransitionTest, HashCoversSignature) {
    TransitionElement g = genesis();
    TransitionElement other = g;
    other.signature[0] ^= 1;
    EXPECT_NE(hash_transition(g), hash_transition(other));
    TransitionBytes bytes = encode_transition(g);
    // Fixes the hash input as the encoded content followed by the signature. Swapping the two, or
    // leaving out the signature, would change every parent hash.
    EXPECT_EQ(hash_transition(g),
              labelled_hash(labels::kTransitionHash, {ByteView(bytes), ByteView(g.signature)}));
}

// The verification must be the strict Ed25519 form; each forged signature below is
// accepted by a lax (cofactorless, unchecked) verifier.
TEST_F(TransitionTest, SignatureCheckIsStrict) {
    ChainBuilder builder(account, a);
    builder.add(a, b);
    TransitionElement good = builder.chain()[1];
    // Shows that the starting element verifies, so each failure below comes from the change made
    // to the copy.
    ASSERT_TRUE(verify_transition(good).ok());
    const char* kBadSig = "invalid transition signature";

    // Signed by a key other than the actor's.
    TransitionElement wrong_key = testing::sign_by(good.transition, c);
    // The content still names a as the actor, and verification uses that key, so a well-formed
    // signature by c does not pass.
    EXPECT_EQ(verify_transition(wrong_key).error().message(), kBadSig);

    // A flipped bit in the content.
    TransitionElement tampered = good;
    // A different time keeps the shape valid, so the failure has to come from the signature.
    tampered.transition.created_at_ms += 1;
    EXPECT_EQ(verify_transition(tampered).error().message(), kBadSig);

    // S + L: the same point, a non-canonical scalar.
    static const std::uint8_t kOrderL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                             0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    TransitionElement big_s = good;
    // S is the second half of the signature, stored lowest byte first, so the addition runs
    // upwards with a carry: a sum of 0x1ed stores 0xed and carries 1. A valid S is below L, so the
    // total stays under 2L and fits in 32 bytes with no carry left at the end.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = big_s.signature[32 + i] + kOrderL[i] + carry;
        big_s.signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_EQ(verify_transition(big_s).error().message(), kBadSig);

    // A small-order (identity) actor key with R = identity and S = 0 satisfies the
    // cofactorless equation for any message.
    TransitionElement small_key = good;
    small_key.transition.actor_signing_key.fill(0);
    // The identity point is encoded as 1 followed by zeros. With that as key and as R, and S = 0,
    // both sides of the equation are the identity whatever h is.
    small_key.transition.actor_signing_key[0] = 1;
    small_key.signature.fill(0);
    small_key.signature[0] = 1;
    EXPECT_EQ(verify_transition(small_key).error().message(), kBadSig);

    // R = identity with S = h·a for the real key also satisfies [S]B = R + [h]A.
    TransitionElement small_r = good;
    small_r.signature.fill(0);
    small_r.signature[0] = 1;
    TransitionBytes msg = encode_transition(good.transition);
    crypto_hash_sha512_state st;
    std::uint8_t hram[64];
    crypto_hash_sha512_init(&st);
    // h is the SHA-512 of R, the actor key and the message, in that order. R must already hold its
    // forged value here, because a different R would give a different h and the equation would no
    // longer balance.
    crypto_hash_sha512_update(&st, small_r.signature.data(), 32);
    crypto_hash_sha512_update(&st, good.transition.actor_signing_key.data(), 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    crypto_hash_sha512_final(&st, hram);
    std::uint8_t h[32];
    crypto_core_ed25519_scalar_reduce(h, hram);
    std::uint8_t az[64];
    crypto_hash_sha512(az, a.secret_key.data(), 32);  // the seed half of the secret key
    // Standard Ed25519 clamping: it clears the three lowest bits and the top bit and sets bit 254,
    // which turns the first half of the hash into the secret scalar a.
    az[0] &= 248;
    az[31] &= 127;
    az[31] |= 64;
    // The reduction reads 64 bytes, so the 32-byte scalar is padded with zeros at its high end,
    // which leaves its value unchanged.
    std::uint8_t wide[64] = {};
    std::copy(az, az + 32, wide);
    std::uint8_t scalar_a[32];
    crypto_core_ed25519_scalar_reduce(scalar_a, wide);
    // S becomes h times a modulo the group order. Then [S]B equals [h]A, and adding the identity R
    // changes nothing, so the plain equation holds and only the strict check on R can refuse it.
    crypto_core_ed25519_scalar_mul(small_r.signature.data() + 32, h, scalar_a);
    EXPECT_EQ(verify_transition(small_r).error().message(), kBadSig);

    // A key that does not decode to a point.
    TransitionElement garbage_key = good;
    garbage_key.transition.actor_signing_key.fill(0xff);
    EXPECT_EQ(verify_transition(garbage_key).error().message(), kBadSig);

    // Shape comes first; the signature is not looked at.
    TransitionElement bad_shape = good;
    // The key version is part of the signed bytes, so the signature is now wrong as well. Both
    // checks would fail, and the message reveals which one ran first.
    bad_shape.transition.key_version = 2;
    EXPECT_EQ(verify_transition(bad_shape).error().message(), kInvalidObject);
}

TEST_F(TransitionTest, WireDecoding) {
    ChainBuilder builder(account, a);
    builder.add(a, b);
    const TransitionElement& e = builder.chain()[1];
    TransitionBytes bytes = encode_transition(e);
    std::string body = encode_base64url(bytes);
    std::string sig = encode_base64url(e.signature);
    // 279 bytes are 93 groups of three, giving 93 * 4 = 372 characters. The 64 signature bytes are
    // 21 groups and one byte over, giving 84 + 2 = 86 without padding.
    EXPECT_EQ(body.size(), 372u);
    EXPECT_EQ(sig.size(), 86u);
    auto decoded = decode_trust_transition(body, sig);
    ASSERT_TRUE(decoded.ok()) << decoded.error().full();
    EXPECT_EQ(*decoded, e);

    // 279 bytes fill whole groups; the signature's last character carries 2 data
    // bits and 4 left-over bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string left_over = sig;
    // Sets the lowest left-over bit, for example Q (16) becomes R (17). A lenient decoder would
    // drop that bit and return the same 64 bytes, so one signature would have two spellings.
    left_over.back() = alphabet[alphabet.find(sig.back()) | 1];
    TransitionBytes version2 = bytes;
    version2[23] = 2;

    struct Case {
        const char* what;
        std::string body;
        std::string sig;
        // Expected error texts from the outermost context inwards.
        std::vector<std::string> chain;
    };
    // In each case one of the two inputs stays valid, so the first text shows which of them was
    // refused. The shortened inputs are cut at whole groups, 368 characters for 276 bytes and 84
    // for 63, so they pass as base64url and fail on length alone. The version 2 body decodes
    // cleanly to 279 bytes and is refused only by the parser.
    const std::vector<Case> cases = {
        {"padded body", body + "=", sig, {"decode trust transition", "invalid unpadded base64url"}},
        {"left-over bits",
         body,
         left_over,
         {"decode trust signature", "invalid unpadded base64url"}},
        {"standard alphabet",
         body.substr(0, 371) + "+",
         sig,
         {"decode trust transition", "invalid unpadded base64url"}},
        {"short body",
         body.substr(0, 368),
         sig,
         {"decode trust transition", "non-canonical binary field"}},
        {"padded signature",
         body,
         sig + "==",
         {"decode trust signature", "invalid unpadded base64url"}},
        {"short signature",
         body,
         sig.substr(0, 84),
         {"decode trust signature", "non-canonical binary field"}},
        {"version 2",
         encode_base64url(version2),
         sig,
         {"parse trust transition", "invalid canonical object"}},
    };
    for (const Case& c : cases) {
        auto r = decode_trust_transition(c.body, c.sig);
        ASSERT_FALSE(r.ok()) << c.what;
        // The real chain may be longer than the expected one, as only its beginning is compared.
        // This assertion also keeps the loop from indexing past the end.
        ASSERT_GE(r.error().chain().size(), c.chain.size()) << c.what;
        for (std::size_t i = 0; i < c.chain.size(); ++i) {
            EXPECT_EQ(r.error().chain()[i], c.chain[i]) << c.what;
        }
    }
}

TEST_F(TransitionTest, StoredRows) {
    TransitionElement g = genesis();
    TransitionBytes bytes = encode_transition(g);
    auto ok = read_stored_transition_row(bytes, g.signature);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, g);
    // Drops the last byte, leaving 63 of 64, to reach the length check while the transition bytes
    // remain valid.
    std::vector<std::uint8_t> short_sig(g.signature.begin(), g.signature.end() - 1);
    EXPECT_EQ(read_stored_transition_row(bytes, short_sig).error().message(),
              "invalid stored signature length");
    std::vector<std::uint8_t> bad(bytes.begin(), bytes.end());
    // Byte 25 is the reserved one, which must be 0, so the row has the right size but does not
    // parse.
    bad[25] = 1;
    auto r = read_stored_transition_row(bad, g.signature);
    EXPECT_EQ(r.error().message(), "decode stored trust transition");
    // The outer message names the storage step, and the parser's own error stays at the end of the
    // chain as the cause.
    EXPECT_EQ(r.error().chain().back(), kInvalidObject);
}

}  // namespace
}  // namespace quorvel::trust
