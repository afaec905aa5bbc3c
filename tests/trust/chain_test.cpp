/*
 * Builds signed chains of device transitions with ChainBuilder, passes them to the verifier and
 * compares either the resulting roster or the exact error text. A chain starts with a genesis that
 * makes one device active, and later elements add or revoke devices. The first tests verify whole
 * chains, the middle ones check them against a pinned checkpoint, and the last ones extend an
 * already verified roster by a suffix. Many cases break several rules at once or nearly so, which
 * makes the expected text also a record of which rule is reported.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "quorvel/trust/chain.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using testing::ChainBuilder;
using testing::test_account;
using testing::TestDevice;

// GoogleTest constructs a new fixture for each test, so a test may alter copies or members without
// affecting another. The four devices have different ids and keys, and a is the genesis device
// wherever these tests start a chain.
class ChainTest : public ::testing::Test {
  protected:
    TestDevice a = TestDevice::make(1);
    TestDevice b = TestDevice::make(2);
    TestDevice c = TestDevice::make(3);
    TestDevice d = TestDevice::make(4);
    Uuid account = test_account();

    // Reduces a result to one string so that success and failure compare the same way. The
    // parentheses in "(accepted)" set it apart from the error texts, and an unexpected success
    // then shows up as a readable mismatch. Leaving out pin verifies the chain on its own.
    static std::string failure(const std::vector<TransitionElement>& chain,
                               const std::optional<TrustCheckpoint>& pin = std::nullopt) {
        auto r = verify_trust_chain(chain, pin);
        return r.ok() ? std::string("(accepted)") : r.error().message();
    }

    // G(a), +b, -b, +c, -c, +d, -d: seven elements, epoch 3, one active device.
    ChainBuilder seven() {
        // Every add is followed by a revoke before the next one, so the active count runs 1, 2, 1,
        // 2, 1, 2, 1 and stays within the limit of two.
        ChainBuilder chain(account, a);
        chain.add(a, b).revoke(a, b).add(a, c).revoke(a, c).add(a, d).revoke(a, d);
        return chain;
    }
};

TEST_F(ChainTest, GenesisAlone) {
    ChainBuilder chain(account, a);
    auto r = verify_trust_chain(chain.chain(), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->checkpoint.account_id, account);
    EXPECT_EQ(r->checkpoint.sequence, 1u);
    EXPECT_EQ(r->checkpoint.revocation_epoch, 0u);
    // With only one element the head is the genesis itself, so the checkpoint must carry that
    // element's hash.
    EXPECT_EQ(r->checkpoint.head_hash, hash_transition(chain.chain()[0]));
    ASSERT_EQ(r->devices.size(), 1u);
    const VerifiedDevice& dev = r->devices.at(a.id);
    EXPECT_EQ(dev.signing_key, a.signing_key);
    EXPECT_EQ(dev.olm_key, a.olm_key);
    EXPECT_EQ(dev.key_version, 1u);
    EXPECT_EQ(dev.state, DeviceState::active);
    EXPECT_TRUE(r->revoked_fingerprints.empty());
}

TEST_F(ChainTest, RevokeThenAdmitAnother) {
    ChainBuilder chain(account, a);
    // The four elements give sequence 4, and the single revocation moves the epoch from 0 to 1.
    // Revoking b frees a place, so c can join without exceeding the device limit.
    chain.add(a, b).revoke(a, b).add(a, c);
    auto r = verify_trust_chain(chain.chain(), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(count_active_devices(r->devices), 2u);
    EXPECT_EQ(r->devices.at(b.id).state, DeviceState::revoked);
    // The revoked set holds a fingerprint over both public keys, not the device id. That is what
    // lets a revoked key pair be recognised later under another id.
    EXPECT_EQ(r->revoked_fingerprints,
              std::set<Hash32>{device_fingerprint(b.signing_key, b.olm_key)});
    EXPECT_EQ(r->checkpoint.sequence, 4u);
    EXPECT_EQ(r->checkpoint.revocation_epoch, 1u);
}

TEST_F(ChainTest, DeviceMayRevokeItselfOnlyWithAnotherActive) {
    ChainBuilder alone(account, a);
    alone.revoke(a, a);
    EXPECT_EQ(failure(alone.chain()), "last active device cannot remove itself");

    ChainBuilder pair(account, a);
    // While b is active, a can sign its own removal. From then on b must sign, and adding c brings
    // the active count back to two while a stays in the roster as revoked.
    pair.add(a, b).revoke(a, a).add(b, c);
    auto r = verify_trust_chain(pair.chain(), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->devices.at(a.id).state, DeviceState::revoked);
    EXPECT_EQ(count_active_devices(r->devices), 2u);
}

TEST_F(ChainTest, AdmissionAndRevocationRules) {
    TestDevice b_new_id = b;  // b's key pair under another device id
    b_new_id.id.bytes[1] = 0x77;
    // Only the olm key is shared here; id and signing key are new. The fingerprint covers both
    // keys, so it differs from b's, and the case can only be caught by comparing single keys.
    TestDevice reuses_b_olm = TestDevice::make(5);
    reuses_b_olm.olm_key = b.olm_key;
    TestDevice reuses_a_signing = TestDevice::make(6);
    reuses_a_signing.signing_key = a.signing_key;
    reuses_a_signing.secret_key = a.secret_key;
    TestDevice b_other_keys = TestDevice::make(7);  // b's device id with fresh keys
    b_other_keys.id = b.id;
    TestDevice stranger = TestDevice::make(8);
    TestDevice a_with_c_key = c;  // claims to be a, signs with c's key
    a_with_c_key.id = a.id;

    struct Case {
        const char* what;
        ChainBuilder chain;
        const char* text;
    };
    // Each call starts a new chain from the same genesis, so no row inherits steps from another.
    // Case stores the builder by value because the one returned here is a temporary.
    auto g = [&] { return ChainBuilder(account, a); };
    std::vector<Case> cases;
    // The genesis device counts towards the limit: a and b are the two allowed, and c would be the
    // third.
    cases.push_back({"third active device", g().add(a, b).add(a, c), "device limit exceeded"});
    cases.push_back({"olm key of a revoked device", g().add(a, b).revoke(a, b).add(a, reuses_b_olm),
                     "device identity key reuse"});
    cases.push_back(
        {"signing key of the actor", g().add(a, reuses_a_signing), "device identity key reuse"});
    cases.push_back({"revoked key pair, new id", g().add(a, b).revoke(a, b).add(a, b_new_id),
                     "revoked device identity cannot be admitted again"});
    // This breaks two rules, since both the id and the key pair were seen before. The expected
    // text fixes that the revoked identity is reported, not the duplicate id.
    cases.push_back({"revoked key pair, same id", g().add(a, b).revoke(a, b).add(a, b),
                     "revoked device identity cannot be admitted again"});
    // With fresh keys the fingerprint is unknown, so the id alone must cause the refusal. A
    // revoked device therefore keeps its id occupied.
    cases.push_back({"device id seen before", g().add(a, b).revoke(a, b).add(a, b_other_keys),
                     "duplicate device identity"});
    // A subject that is known but no longer active gives the same text as one whose keys differ.
    // Only an id absent from the roster is reported as unknown.
    cases.push_back({"revoke a revoked device", g().add(a, b).revoke(a, b).revoke(a, b),
                     "revocation subject identity mismatch"});
    cases.push_back({"revoke with other keys", g().add(a, b).revoke(a, b_other_keys),
                     "revocation subject identity mismatch"});
    cases.push_back(
        {"revoke unknown device", g().revoke(a, stranger), "revocation subject is unknown"});
    // b is still found in the roster, so the refusal concerns its state. The rows signed by
    // stranger fail earlier, at the lookup of the actor.
    cases.push_back({"add by a revoked device", g().add(a, b).revoke(a, b).add(b, c),
                     "trust actor is not active or key changed"});
    cases.push_back({"add by an unknown device", g().add(stranger, b), "trust actor is unknown"});
    cases.push_back({"revoke by an unknown device", g().add(a, b).revoke(stranger, b),
                     "trust actor is unknown"});
    // The signature is made with the key the element names, so it does not give the forgery away.
    // The key has to be compared with the one the roster holds for a.
    cases.push_back({"actor key changed", g().add(a_with_c_key, b),
                     "trust actor is not active or key changed"});
    // Inside the loop c is the table row and hides the fixture's device c.
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.chain.chain()), c.text) << c.what;
    }
}

TEST_F(ChainTest, TamperedChainsAreRefused) {
    ChainBuilder good(account, a);
    good.add(a, b).revoke(a, b).add(a, c);
    ASSERT_EQ(failure(good.chain()), "(accepted)");

    auto forged = good.chain();
    // One flipped bit at index 2 leaves the transition's fields intact, so only the signature
    // check can object. The element after it would also stop matching, because the parent hash
    // covers the signature, but the earlier element is reported.
    forged[2].signature[10] ^= 0x01;
    auto r = verify_trust_chain(forged, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "trust transition signature invalid");
    EXPECT_TRUE(has_trust_cause(r.error(), TrustError::InvalidTransitionSignature));

    auto reordered = good.chain();
    // After the swap an element with sequence 3 follows the genesis, where 2 is expected. Its
    // signature is still valid, so order must be checked separately.
    std::swap(reordered[1], reordered[2]);
    r = verify_trust_chain(reordered, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid trust transition successor");
    EXPECT_TRUE(has_trust_cause(r.error(), TrustError::NotUniqueSuccessor));

    auto missing = good.chain();
    // Dropping index 1 leaves sequences 1, 3, 4. The gap has to be refused even though each
    // remaining element is properly signed.
    missing.erase(missing.begin() + 1);
    EXPECT_EQ(failure(missing), "invalid trust transition successor");

    auto headless = good.chain();
    headless.erase(headless.begin());
    EXPECT_EQ(failure(headless), "trust chain does not start with genesis");

    EXPECT_EQ(failure({}), "trust chain is empty");

    // A second genesis (even a validly signed one) cannot follow.
    auto two_geneses = good.chain();
    // The appended genesis has sequence 1 where the fifth element must have 5.
    two_geneses.push_back(ChainBuilder(account, d).chain().front());
    EXPECT_EQ(failure(two_geneses), "invalid trust transition successor");

    // A parent hash computed without the parent's signature.
    ChainBuilder unsigned_parent(account, a);
    TransitionBytes g_bytes = encode_transition(unsigned_parent.chain()[0]);
    // The callback changes the transition before it is signed, so the signature matches the
    // altered parent hash. The refusal then shows that hashing the encoded parent without its
    // signature gives a different link.
    unsigned_parent.step_with(TransitionAction::Add, a, b, [&](TrustTransition& t) {
        t.parent_hash = labelled_hash(labels::kTransitionHash, {ByteView(g_bytes)});
    });
    EXPECT_EQ(failure(unsigned_parent.chain()), "invalid trust transition successor");
}

TEST_F(ChainTest, PinnedCheckpoint) {
    ChainBuilder full = seven();
    auto full_roster = verify_trust_chain(full.chain(), std::nullopt);
    ASSERT_TRUE(full_roster.ok()) << full_roster.error().full();
    EXPECT_EQ(full_roster->checkpoint.revocation_epoch, 3u);

    // The first five elements are G, +b, -b, +c, -c, which puts the pin at sequence 5 and epoch 2.
    std::vector<TransitionElement> first5(full.chain().begin(), full.chain().begin() + 5);
    auto pin5 = verify_trust_chain(first5, std::nullopt);
    ASSERT_TRUE(pin5.ok());
    const TrustCheckpoint pin = pin5->checkpoint;

    // The same chain, and any longer extension of it, pass the pin.
    EXPECT_EQ(failure(first5, pin), "(accepted)");
    EXPECT_EQ(failure(full.chain(), pin), "(accepted)");

    // Shorter: rollback.
    std::vector<TransitionElement> first4(full.chain().begin(), full.chain().begin() + 4);
    // Four elements end at sequence 4, below the pinned 5, although they are a true prefix of the
    // pinned chain.
    EXPECT_EQ(failure(first4, pin), "trust rollback detected");

    // Same length, other content: fork.
    ChainBuilder other5(account, a);
    // Only state_code of the fifth element differs from the pinned chain. Sequence 5 and epoch 2
    // are equal on both sides, so the head hash alone reveals the fork.
    other5.add(a, b).revoke(a, b).add(a, c).step_with(TransitionAction::Revoke, a, c,
                                                      [](TrustTransition& t) { t.state_code = 3; });
    EXPECT_EQ(failure(other5.chain(), pin), "trust fork detected");

    // Longer, but its fifth element is not the pinned one.
    ChainBuilder other7 = other5;
    // Sequence 7 and epoch 3 both lie above the pin, so comparing those numbers finds nothing
    // wrong. The verifier must compare the hash of element 5 with the pinned head. The assertion
    // below shows that the chain is valid without a pin, so the refusal is due to the pin.
    other7.add(a, d).revoke(a, d);
    ASSERT_EQ(failure(other7.chain()), "(accepted)");
    EXPECT_EQ(failure(other7.chain(), pin), "trust fork detected at pinned checkpoint");

    TrustCheckpoint other_account = pin;
    other_account.account_id = test_account(2);
    EXPECT_EQ(failure(full.chain(), other_account), "trust account changed");

    // An epoch that went down is a rollback even when the sequence went up.
    TrustCheckpoint higher_epoch = pin;
    // The chain reaches epoch 3, below 9, while its sequence 7 is above the pinned 5 and its fifth
    // element still matches.
    higher_epoch.revocation_epoch = 9;
    EXPECT_EQ(failure(full.chain(), higher_epoch), "trust rollback detected");
}

TEST_F(ChainTest, SuffixExtendsVerifiedRoster) {
    ChainBuilder full = seven();
    auto whole = verify_trust_chain(full.chain(), std::nullopt);
    ASSERT_TRUE(whole.ok());
    // The split starts at 1 because an empty head is refused, and it runs to the full size so that
    // the last round has an empty tail. Comparing whole rosters covers devices, revoked
    // fingerprints and checkpoint, so extending in two parts must lose nothing that one pass would
    // record.
    for (std::size_t split = 1; split <= full.chain().size(); ++split) {
        std::vector<TransitionElement> head(full.chain().begin(), full.chain().begin() + split);
        std::vector<TransitionElement> tail(full.chain().begin() + split, full.chain().end());
        auto base = verify_trust_chain(head, std::nullopt);
        ASSERT_TRUE(base.ok());
        auto extended = verify_trust_suffix(*base, tail);
        ASSERT_TRUE(extended.ok()) << split << ": " << extended.error().full();
        EXPECT_EQ(*extended, *whole) << split;
    }
}

TEST_F(ChainTest, SuffixRulesAndNoStateChange) {
    ChainBuilder chain(account, a);
    chain.add(a, b).revoke(a, b).add(a, c);
    // The base ends after +b at sequence 2. In e, index 2 is the revocation of b and the only
    // valid next element, and index 3 is the admission of c.
    std::vector<TransitionElement> first2(chain.chain().begin(), chain.chain().begin() + 2);
    auto base = verify_trust_chain(first2, std::nullopt);
    ASSERT_TRUE(base.ok());
    const VerifiedRoster before = *base;
    const auto& e = chain.chain();

    // Taking the suffix by value lets each check pass a braced list of elements.
    auto suffix_failure = [&](const VerifiedRoster& roster,
                              std::vector<TransitionElement> suffix) -> std::string {
        VerifiedRoster copy = roster;
        auto r = verify_trust_suffix(copy, suffix);
        EXPECT_EQ(copy, roster);  // the input is never touched
        return r.ok() ? "(accepted)" : r.error().message();
    };
    const char* kNotSuccessor = "trust suffix is not the unique successor of the pinned head";

    EXPECT_EQ(suffix_failure(before, {e[3]}), kNotSuccessor);        // sequence + 2
    // The first copy is a valid third element, but the second repeats sequence 3 where 4 is
    // expected. The check therefore has to follow the head as it advances through the suffix.
    EXPECT_EQ(suffix_failure(before, {e[2], e[2]}), kNotSuccessor);  // repeated
    EXPECT_EQ(suffix_failure(before, {e[0]}), kNotSuccessor);        // genesis

    TransitionElement forged = e[2];
    // Sequence and parent hash still fit the head, so this element gets past the successor check
    // and fails on its signature.
    forged.signature[0] ^= 1;
    EXPECT_EQ(suffix_failure(before, {forged}), "trust suffix signature invalid");

    // Correct sequence but a parent hash other than the head hash.
    ChainBuilder fork(account, a);
    fork.add(a, b).step_with(TransitionAction::Revoke, a, b,
                             [](TrustTransition& t) { t.parent_hash[0] ^= 1; });
    EXPECT_EQ(suffix_failure(before, {fork.chain()[2]}), kNotSuccessor);

    // Revoked identity returning through a suffix.
    std::vector<TransitionElement> first3(e.begin(), e.begin() + 3);
    auto after_revoke = verify_trust_chain(first3, std::nullopt);
    ASSERT_TRUE(after_revoke.ok());
    ChainBuilder readmit = chain;
    // Cutting the copy back to G, +b, -b gives it the same head as after_revoke. The new add is
    // then a correct fourth element, and only the revoked key pair can cause the refusal.
    readmit.chain().resize(3);
    TestDevice b_new_id = b;
    b_new_id.id.bytes[2] = 0x55;
    readmit.add(a, b_new_id);
    EXPECT_EQ(suffix_failure(*after_revoke, {readmit.chain()[3]}),
              "revoked identity cannot be admitted by suffix");

    // Empty suffix: the same roster.
    auto same = verify_trust_suffix(before, {});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, before);

    // A head epoch at the top of the range cannot be revoked further.
    VerifiedRoster top = before;
    // Adding one to the largest 64-bit value would wrap to 0 and make the epoch go down. Sequence
    // and head hash are unchanged, so e[2] is still the right successor and the epoch is the only
    // obstacle.
    top.checkpoint.revocation_epoch = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(suffix_failure(top, {e[2]}), "revocation epoch overflow");
}

// A suffix holds the revoked device to key version 1, the only version a transition can
// carry, whatever the roster it extends says: a roster read from a snapshot with another
// version for the device cannot be revoked through a suffix.
TEST_F(ChainTest, SuffixRevocationNeedsKeyVersionOne) {
    ChainBuilder chain(account, a);
    chain.add(a, b).revoke(a, b);
    const std::vector<TransitionElement> first2(chain.chain().begin(), chain.chain().begin() + 2);
    const VerifiedRoster base = *verify_trust_chain(first2, std::nullopt);
    const TransitionElement revoke_b = chain.chain()[2];
    ChainBuilder versioned(account, a);
    // The edit is made before signing, yet the expected text for this element is still the invalid
    // signature. That holds even when the roster also carries version 2, so agreement between the
    // two does not help.
    versioned.add(a, b).step_with(TransitionAction::Revoke, a, b,
                                  [](TrustTransition& t) { t.key_version = 2; });

    struct Case {
        const char* what;
        std::uint32_t roster_version;  // b's key version in the roster being extended
        TransitionElement revocation;
        const char* text;  // nullptr: accepted
    } cases[] = {
        {"version 1 on both sides", 1, revoke_b, nullptr},
        {"roster holds version 2", 2, revoke_b, "revocation subject identity mismatch"},
        {"roster holds version 0", 0, revoke_b, "revocation subject identity mismatch"},
        {"transition carries version 2", 1, versioned.chain()[2], "trust suffix signature invalid"},
        {"both carry version 2", 2, versioned.chain()[2], "trust suffix signature invalid"},
    };
    for (const auto& c : cases) {
        VerifiedRoster roster = base;
        // Only b's key version changes. The checkpoint stays as verified, so the revocation still
        // follows the head and the version decides the result.
        roster.devices.at(b.id).key_version = c.roster_version;
        auto r = verify_trust_suffix(roster, std::span(&c.revocation, 1));
        if (c.text == nullptr) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().full();
            EXPECT_EQ(r->devices.at(b.id).state, DeviceState::revoked) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().message(), c.text) << c.what;
        }
    }
}

}  // namespace
}  // namespace quorvel::trust
