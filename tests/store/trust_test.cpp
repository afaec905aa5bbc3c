// The crypto snapshot row with its compare-and-swap, and the trust state: transitions,
// the pinned checkpoint with its roster commitment, and the device list.

#include "quorvel/store/trust.hpp"

#include <functional>

#include "../trust/trust_fixture.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "quorvel/trust/roster_snapshot.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

using trust::TransitionElement;
using trust::TrustCheckpoint;
using trust::VerifiedRoster;
using trust::testing::ChainBuilder;
using ChainDevice = trust::testing::TestDevice;

// Device n of the test chains (the same n always gives the same keys).
Uuid dev(std::uint8_t n) { return ChainDevice::make(n).id; }

// Builds the metadata row for test device n. The id comes from dev(n), so it matches the id
// roster_of and ChainBuilder use for the same n, which the store needs when it compares the list
// with a roster. The last-seen time starts empty.
AccountDevice device(std::uint8_t n, DeviceState state, std::int64_t added, bool current = false) {
    return {dev(n), "Device " + std::to_string(n), "linux", state, added, std::nullopt, current};
}

// A roster as a verification would give it, written out by hand: the store keeps rosters,
// it does not check how they came about.
VerifiedRoster roster_of(const TrustCheckpoint& checkpoint,
                         std::vector<std::pair<std::uint8_t, DeviceState>> devices) {
    VerifiedRoster roster;
    roster.checkpoint = checkpoint;
    for (const auto& [n, state] : devices) {
        const ChainDevice d = ChainDevice::make(n);
        roster.devices[d.id] = {d.id, d.signing_key, d.olm_key, 1, state};
        // A revoked device stays in the device map and its key fingerprint also goes into the
        // revoked set, so both parts of the handmade roster tell the same story.
        if (state == DeviceState::revoked) {
            roster.revoked_fingerprints.insert(trust::device_fingerprint(d.signing_key, d.olm_key));
        }
    }
    return roster;
}

// The head hash is one byte repeated, so it belongs to no transition built here. That is enough
// for tests that store and read a pin, but not for load_verified_trust_chain, which follows the
// stored transitions to the pinned head.
TrustCheckpoint checkpoint(std::uint64_t sequence, std::uint8_t head = 0x11,
                           std::uint64_t epoch = 0) {
    trust::Hash32 hash;
    hash.fill(head);
    return {trust::testing::test_account(), sequence, hash, epoch};
}

// A transition element for the rows of the store; its content is never verified here.
TransitionElement element(std::uint64_t sequence) {
    // Takes the genesis of a one-device chain and overwrites its sequence after signing. Genesis
    // has sequence 1, so element(1) is unchanged, while another number would leave a signature
    // made over different content.
    ChainBuilder chain(trust::testing::test_account(), ChainDevice::make(1));
    TransitionElement e = chain.chain().front();
    e.transition.sequence = sequence;
    return e;
}

// Gives the SQL blob literal, for example x'0102'. The same form is spliced into UPDATE statements
// and compared with what RawDb returns for blob columns.
std::string hex(ByteView bytes) { return "x'" + trust::testing::to_hex(bytes) + "'"; }

TEST_F(StoreTest, CryptoSnapshotSaveLoadAndSwap) {
    // A missing row is a successful result holding an empty optional, not an error. That is why
    // later reads dereference twice: once for the result, once for the optional.
    EXPECT_FALSE(load_crypto_snapshot(store_)->has_value());
    auto empty = save_crypto_snapshot(store_, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "encrypted crypto snapshot cannot be empty");
    ASSERT_TRUE(save_crypto_snapshot(store_, bytes_of("one")).ok());
    // Refused again now that a row exists; the load below shows that the refused save left "one"
    // in place.
    EXPECT_EQ(save_crypto_snapshot(store_, {}).error().message(),
              "encrypted crypto snapshot cannot be empty");
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("one"));

    // The expected bytes are compared with the stored row first. "old" does not match "one", and
    // std::nullopt stands for an expected absent row, so both are stale. Stale is a normal value
    // of the result, not an error.
    EXPECT_EQ(*swap_crypto_snapshot(store_, bytes_of("old"), bytes_of("two")),
              SnapshotCommit::stale);
    EXPECT_EQ(*swap_crypto_snapshot(store_, std::nullopt, bytes_of("two")), SnapshotCommit::stale);
    EXPECT_EQ(*swap_crypto_snapshot(store_, bytes_of("one"), bytes_of("two")),
              SnapshotCommit::committed);
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("two"));
    // The expected bytes match here, so the empty replacement alone causes the error.
    EXPECT_EQ(swap_crypto_snapshot(store_, bytes_of("two"), {}).error().message(),
              "encrypted crypto snapshot cannot be empty");
}

// A snapshot of many pages, swapped for a new one of the same length (written in place from
// the first to the last changed byte), of another length, or refused as stale when the
// stored one differs from the expected one anywhere, even in its last byte.
TEST_F(StoreTest, LargeSnapshotSwapsLeaveExactlyTheNewBytes) {
    Bytes stored(300'000);
    // The cast keeps the product modulo 256: index 37 gives 259, stored as 3. Since 7 and 256
    // share no factor, the pattern runs through all 256 byte values before it repeats, so
    // neighbouring bytes differ.
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(save_crypto_snapshot(store_, stored).ok());

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    // The order matters, because each change applies to the bytes the previous case committed. The
    // length stays 300,000 until "longer" makes it 300,003, then "shorter" removes 19,900 bytes
    // and leaves 280,103. The last case flips the byte at index 140,051 of that. The case that
    // touches index 250,000 has to keep the buffer longer than that.
    const std::vector<Case> cases{
        {"unchanged", [](Bytes&) {}},
        {"first byte", [](Bytes& b) { b.front() ^= 1; }},
        {"last byte", [](Bytes& b) { b.back() ^= 1; }},
        {"two distant bytes",
         [](Bytes& b) {
             b[10] ^= 1;
             b[250'000] ^= 1;
         }},
        {"a run across pages", [](Bytes& b) { std::fill(b.begin() + 4000, b.begin() + 9000, 0); }},
        {"longer", [](Bytes& b) { b.insert(b.begin() + 5, 3, 0xee); }},
        {"shorter", [](Bytes& b) { b.erase(b.begin() + 100, b.begin() + 20'000); }},
        {"same length again", [](Bytes& b) { b[b.size() / 2] ^= 0xff; }},
    };
    for (const auto& c : cases) {
        Bytes next = stored;
        c.change(next);
        Bytes wrong = stored;
        // Differs from the stored bytes in one bit of the last byte, with the same length, so a
        // comparison that stops early would wrongly accept it.
        wrong.back() ^= 0x80;
        EXPECT_EQ(*swap_crypto_snapshot(store_, wrong, next), SnapshotCommit::stale) << c.name;
        // A true prefix of the stored bytes, one byte short: comparing just the common length
        // would take it for a match.
        Bytes shorter(stored.begin(), stored.end() - 1);
        EXPECT_EQ(*swap_crypto_snapshot(store_, shorter, next), SnapshotCommit::stale) << c.name;
        // Checked before the real swap, so that a stale attempt which wrote part of its bytes
        // cannot be hidden by the commit that follows.
        EXPECT_EQ(**load_crypto_snapshot(store_), stored) << c.name;
        EXPECT_EQ(*swap_crypto_snapshot(store_, stored, next), SnapshotCommit::committed) << c.name;
        EXPECT_EQ(**load_crypto_snapshot(store_), next) << c.name;
        // The committed bytes become the expected value of the next case. Without this step the
        // next swap would be stale.
        stored = std::move(next);
    }
    // A change rolled back with its transaction leaves the stored bytes as they were.
    auto connection = open_store_connection(store_);
    ASSERT_TRUE(connection.ok());
    Bytes next = stored;
    next[1234] ^= 1;
    // The swap runs on the caller's connection and so belongs to the surrounding transaction.
    // Returning an error from the body rolls that transaction back, which means a "committed"
    // answer from swap_crypto_snapshot_in holds only once the outer transaction has succeeded.
    auto rolled_back = immediate_transaction(*connection, [&]() -> Status {
        auto swapped = swap_crypto_snapshot_in(*connection, stored, next);
        // EXPECT and not ASSERT: a failing ASSERT does a plain return, which does not compile in a
        // lambda that returns Status.
        EXPECT_TRUE(swapped && *swapped == SnapshotCommit::committed);
        return Error("changed my mind");
    });
    EXPECT_FALSE(rolled_back.ok());
    EXPECT_EQ(**load_crypto_snapshot(store_), stored);
}

TEST_F(StoreTest, NewIdentityIsInsertedOnlyIfAbsentAndClearsThePublishedMarker) {
    // The marker is set while no identity is stored, so its absence afterwards can be put down to
    // the insert itself.
    ASSERT_TRUE(set_client_metadata(store_, "e2ee_identity_published", "1").ok());
    auto first = insert_crypto_snapshot_if_absent(store_, bytes_of("identity A"));
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(*first);
    EXPECT_FALSE(get_client_metadata(store_, "e2ee_identity_published")->has_value());

    ASSERT_TRUE(set_client_metadata(store_, "e2ee_identity_published", "1").ok());
    // Losing to an existing identity is a success with the value false. Callers have to look at
    // the value, not just at ok(), to know whose identity is stored.
    auto second = insert_crypto_snapshot_if_absent(store_, bytes_of("identity B"));
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second);  // the stored identity wins, its upload stays recorded
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("identity A"));
    EXPECT_EQ(**get_client_metadata(store_, "e2ee_identity_published"), "1");
}

TEST_F(StoreTest, FirstTrustStateIsPinnedAndReadBack) {
    EXPECT_FALSE(load_trust_checkpoint(store_)->has_value());
    EXPECT_FALSE(load_verified_trust_chain(store_)->has_value());
    // Genesis of 1, 2 admitted, 2 revoked.
    ChainBuilder chain(trust::testing::test_account(), ChainDevice::make(1));
    // Together with the genesis this makes three transitions, sequences 1 to 3, with one
    // revocation. The stored pin below therefore reads sequence 3 and revocation epoch 1.
    chain.add(ChainDevice::make(1), ChainDevice::make(2))
        .revoke(ChainDevice::make(1), ChainDevice::make(2));
    // Without a pin to start from, the whole chain is verified from its genesis. The resulting
    // roster is the reference for both ways of reading it back.
    const VerifiedRoster roster = *trust::verify_trust_chain(chain.chain(), std::nullopt);
    auto pinned = replace_trusted_state(
        store_, roster, chain.chain(),
        {device(1, DeviceState::active, 10, true), device(2, DeviceState::revoked, 20),
         device(3, DeviceState::incomplete, 30)});
    ASSERT_TRUE(pinned.ok()) << pinned.error().full();

    EXPECT_EQ(**load_trust_checkpoint(store_), roster.checkpoint);
    // Two independent paths must give the same roster: this one verifies the stored transitions
    // again, while load_verified_roster decodes the stored snapshot and checks it against its
    // commitment.
    auto reverified = load_verified_trust_chain(store_);
    ASSERT_TRUE(reverified.ok()) << reverified.error().full();
    EXPECT_EQ(**reverified, roster);
    auto loaded = load_verified_roster(store_, roster.checkpoint);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_EQ(**loaded, roster);

    // The stored forms: the 279 canonical bytes, the signature and the transition hash per
    // row; the compact roster text and its commitment beside the pin.
    RawDb db = raw();
    // The chain is indexed from 0 and sequences count from 1, so element 1 is the row with
    // sequence 2.
    const TransitionElement& second = chain.chain()[1];
    EXPECT_EQ(db.rows("SELECT sequence, signed_bytes, signature, transition_hash "
                      "FROM local_trust_transitions WHERE sequence = 2"),
              (std::vector<std::vector<std::string>>{{"2", hex(trust::encode_transition(second)),
                                                      hex(second.signature),
                                                      hex(trust::hash_transition(second))}}));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM local_trust_transitions"), "3");
    const auto snapshot = *trust::roster_snapshot_digest(roster);
    EXPECT_EQ(**get_client_metadata(store_, "verified_roster_snapshot"), snapshot.json);
    EXPECT_EQ(db.rows("SELECT account_id, sequence, head_hash, revocation_epoch, "
                      "roster_snapshot_hash FROM local_trust_checkpoint"),
              (std::vector<std::vector<std::string>>{{roster.checkpoint.account_id.to_string(), "3",
                                                      hex(roster.checkpoint.head_hash), "1",
                                                      hex(snapshot.commitment)}}));
    // Device 3 is not in the roster at all. It is still accepted and stored because it is reported
    // as incomplete, so the list has three rows for a roster of two devices.
    auto devices = load_account_devices(store_);
    ASSERT_TRUE(devices.ok()) << devices.error().full();
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ((*devices)[0], device(1, DeviceState::active, 10, true));
}

TEST_F(StoreTest, DevicesListCurrentFirstThenByStateNewestFirst) {
    auto r = roster_of(checkpoint(1), {{1, DeviceState::active},
                                       {2, DeviceState::active},
                                       {3, DeviceState::revoked},
                                       {4, DeviceState::active},
                                       {5, DeviceState::active}});
    // Given out of order, so the sorted result cannot come from insertion order. Devices 6 and 7
    // are absent from the roster, which is allowed for incomplete ones, and 4 is active in the
    // roster but reported as blocked.
    std::vector<AccountDevice> devices = {
        device(3, DeviceState::revoked, 500),   device(2, DeviceState::active, 100),
        device(6, DeviceState::incomplete, 50), device(4, DeviceState::security_blocked, 900),
        device(5, DeviceState::active, 300),    device(1, DeviceState::active, 1, true),
        device(7, DeviceState::incomplete, 60),
    };
    devices[1].last_seen_at_ms = 12345;
    ASSERT_TRUE(replace_trusted_state(store_, r, {element(1)}, devices).ok());
    auto loaded = load_account_devices(store_);
    ASSERT_TRUE(loaded.ok());
    std::vector<std::uint32_t> order;
    // The last byte of a test device's id equals its n, so the ids can be compared as small
    // numbers.
    for (const auto& d : *loaded) order.push_back(d.device_id.bytes[15]);
    // Device 1 leads as the current one although it was added at 1. Then come active 5 (300)
    // before 2 (100), incomplete 7 (60) before 6 (50), blocked 4 and revoked 3. Device 4 is the
    // newest of all at 900, which shows that state outranks age.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 5, 2, 7, 6, 4, 3}));
    // Position 2 holds device 2, the one given a last-seen time above; the value has to travel
    // with its row through the sort.
    EXPECT_EQ((*loaded)[2].last_seen_at_ms, 12345);
    EXPECT_EQ(raw().value("SELECT state FROM local_account_devices WHERE is_current = 1"),
              "active");

    // One unreadable row fails the whole load instead of being skipped. The index in the message
    // is that of the column, not of the row.
    raw().exec("UPDATE local_account_devices SET device_id = 'x' WHERE is_current = 1");
    EXPECT_EQ(load_account_devices(store_).error().message(),
              "conversion error at index 0 (device_id)");
}

TEST_F(StoreTest, DeviceMetadataMustAgreeWithTheRoster) {
    struct Case {
        DeviceState roster_state;  // listed in the roster with this state
        bool listed;
        DeviceState reported;
        bool accepted;
    };
    using S = DeviceState;
    // A device active in the roster may be reported as active or security_blocked; the other
    // listed states must be reported exactly as they are. A device outside the roster may be
    // reported only as incomplete. Where listed is false, roster_state is ignored.
    const std::vector<Case> cases = {
        {S::active, true, S::active, true},
        {S::active, true, S::security_blocked, true},
        {S::active, true, S::revoked, false},
        {S::active, true, S::incomplete, false},
        {S::revoked, true, S::revoked, true},
        {S::revoked, true, S::active, false},
        {S::revoked, true, S::security_blocked, false},
        {S::incomplete, true, S::incomplete, true},
        {S::active, false, S::incomplete, true},
        {S::active, false, S::active, false},
        {S::active, false, S::security_blocked, false},
    };
    // Adds up everything replace_trusted_state writes. A full write gives 5: one pin, one
    // transition, two devices and one roster snapshot. A sum of 0 proves that no table kept a
    // partial write.
    auto stored_rows = [&] {
        return raw().value(
            "SELECT (SELECT COUNT(*) FROM local_trust_checkpoint) + "
            "(SELECT COUNT(*) FROM local_trust_transitions) + "
            "(SELECT COUNT(*) FROM local_account_devices) + "
            "(SELECT COUNT(*) FROM client_metadata WHERE key = 'verified_roster_snapshot')");
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        // Device 1 is listed and reported as active in every case, so the outcome depends on
        // device 2 alone.
        std::vector<std::pair<std::uint8_t, DeviceState>> listed = {{1, S::active}};
        if (c.listed) listed.emplace_back(2, c.roster_state);
        auto result =
            replace_trusted_state(store_, roster_of(checkpoint(1), listed), {element(1)},
                                  {device(1, S::active, 1, true), device(2, c.reported, 2)});
        EXPECT_EQ(result.ok(), c.accepted);
        if (!result.ok()) {
            // A contradicting device undoes the whole write.
            EXPECT_EQ(result.error().message(), "device metadata contradicts verified roster");
            EXPECT_EQ(stored_rows(), "0");
        } else {
            EXPECT_EQ(stored_rows(), "5");
            // An existing pin makes replace_trusted_state refuse, so each accepted case has to be
            // cleared away before the next one can run.
            raw().exec(
                "DELETE FROM local_trust_checkpoint; DELETE FROM local_trust_transitions; "
                "DELETE FROM local_account_devices; DELETE FROM client_metadata");
        }
    }
}

TEST_F(StoreTest, StoredStatesParseWithTheirAliases) {
    ASSERT_TRUE(
        replace_trusted_state(
            store_, roster_of(checkpoint(1), {{1, DeviceState::active}}), {element(1)},
            {device(1, DeviceState::active, 1, true), device(2, DeviceState::incomplete, 2)})
            .ok());
    // Texts of earlier clients, written before the column had its check.
    raw().exec(
        "PRAGMA ignore_check_constraints = 1; UPDATE local_account_devices SET state = "
        "'pending_key_setup' WHERE is_current = 0");
    auto loaded = load_account_devices(store_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    // Index 1 is device 2, since the current device sorts first. The old text is read as
    // incomplete.
    EXPECT_EQ((*loaded)[1].state, DeviceState::incomplete);
    raw().exec("UPDATE local_account_devices SET state = 'security_blocked' WHERE is_current = 1");
    EXPECT_EQ((*load_account_devices(store_))[0].state, DeviceState::security_blocked);
    // Matching is exact: a capital letter is enough to be refused, and "blocked" is no alias of
    // security_blocked. The error covers the whole list, although the other row is still valid.
    for (const char* text : {"Active", "blocked"}) {
        raw().exec(
            std::string("PRAGMA ignore_check_constraints = 1; UPDATE local_account_devices SET "
                        "state = '") +
            text + "' WHERE is_current = 0");
        EXPECT_EQ(load_account_devices(store_).error().message(), "invalid roster state") << text;
    }
    // Aliases count for reading alone; writing gives the one present-day text.
    EXPECT_EQ(records::to_text(DeviceState::incomplete), "incomplete");
}

// Pinned at the head of a real chain: 1 founds the account and admits 2.
class PinnedTrustTest : public StoreTest {
  protected:
    // The base SetUp has to be called by hand, as this override replaces it, and it must come
    // first because store_ is used below. before_ is taken last, so it shows the pinned state the
    // tests compare against. The pin is at sequence 2.
    void SetUp() override {
        StoreTest::SetUp();
        chain_.add(one_, two_);
        pinned_ = *trust::verify_trust_chain(chain_.chain(), std::nullopt);
        pin_ = pinned_.checkpoint;
        ASSERT_TRUE(replace_trusted_state(store_, pinned_, chain_.chain(), devices()).ok());
        before_ = snapshot();
    }
    // The second device's state is a parameter because the list must agree with the roster it is
    // stored with: after a revocation, passing it as active would be refused as a contradiction.
    std::vector<AccountDevice> devices(DeviceState second = DeviceState::active) const {
        return {device(1, DeviceState::active, 1, true), device(2, second, 2)};
    }
    // The roster after 1 revokes 2, and that transition.
    std::pair<VerifiedRoster, TransitionElement> revocation() {
        // Works on a copy, so chain_ still ends at the pin and can be forked again by a test.
        ChainBuilder next = chain_;
        next.revoke(one_, two_);
        const TransitionElement added = next.chain().back();
        // Verifies just the new transition on top of the pinned roster, as a refresh would. The
        // span points at the local element, which lives until the returned pair is built.
        return {*trust::verify_trust_suffix(pinned_, std::span(&added, 1)), added};
    }
    // Reads all trust tables past the store's own functions and joins their rows into one list.
    // The ORDER BY clauses fix the order, so two snapshots can be compared with == to show that
    // nothing changed.
    std::vector<std::vector<std::string>> snapshot() {
        RawDb db = raw();
        auto rows = db.rows("SELECT * FROM local_trust_checkpoint");
        for (auto& r : db.rows("SELECT * FROM local_trust_transitions ORDER BY sequence")) {
            rows.push_back(r);
        }
        for (auto& r : db.rows("SELECT * FROM local_account_devices ORDER BY device_id")) {
            rows.push_back(r);
        }
        for (auto& r :
             db.rows("SELECT value FROM client_metadata WHERE key = 'verified_roster_snapshot'")) {
            rows.push_back(r);
        }
        return rows;
    }
    ChainDevice one_ = ChainDevice::make(1);
    ChainDevice two_ = ChainDevice::make(2);
    // Built from one_, so it must stay declared after it: members are initialised in declaration
    // order.
    ChainBuilder chain_{trust::testing::test_account(), one_};
    VerifiedRoster pinned_;
    TrustCheckpoint pin_;
    std::vector<std::vector<std::string>> before_;
};

TEST_F(PinnedTrustTest, FullReplacementIsRefusedOncePinned) {
    // A valid chain of the same account with another founding device. Nothing is wrong with it in
    // itself, so the existing pin is what causes the refusal.
    ChainBuilder other(trust::testing::test_account(), ChainDevice::make(3));
    auto replaced =
        replace_trusted_state(store_, *trust::verify_trust_chain(other.chain(), std::nullopt),
                              other.chain(), {device(3, DeviceState::active, 1, true)});
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message(), "pinned trust checkpoint already exists");
    EXPECT_EQ(snapshot(), before_);
}

TEST_F(PinnedTrustTest, ExtensionMovesThePinOnlyFromTheExpectedCheckpoint) {
    const auto [next, revoke] = revocation();
    const auto after = devices(DeviceState::revoked);

    // A pin one behind, another head, another epoch: refused, nothing changes.
    TrustCheckpoint behind = pin_, other_head = pin_, other_epoch = pin_;
    // Each copy differs from the pin in a single field, here sequence 1 instead of 2. This shows
    // that sequence, head hash and revocation epoch are all compared, and that a match in two of
    // them is not enough.
    behind.sequence -= 1;
    other_head.head_hash[0] ^= 1;
    other_epoch.revocation_epoch += 1;
    for (const auto& wrong : {behind, other_head, other_epoch}) {
        auto moved = extend_trusted_state(store_, wrong, next, {revoke}, after);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().message(),
                  "pinned trust checkpoint changed while refreshing the roster");
        EXPECT_EQ(snapshot(), before_);
    }
    auto moved = extend_trusted_state(store_, pin_, next, {revoke}, after);
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    EXPECT_EQ(**load_trust_checkpoint(store_), next.checkpoint);
    // The stored chain, verified again from its genesis, ends at the new pin.
    EXPECT_EQ(**load_verified_trust_chain(store_), next);
    // The roster snapshot and its commitment moved together with the pin; had either stayed
    // behind, this load would not return the new roster.
    EXPECT_EQ(**load_verified_roster(store_, next.checkpoint), next);
    EXPECT_EQ((*load_account_devices(store_))[1].state, DeviceState::revoked);

    // The old pin is stale now.
    auto again = extend_trusted_state(store_, pin_, next, {}, after);
    // This call carries no transitions, so a clash with a stored row cannot be the reason for the
    // refusal.
    EXPECT_EQ(again.error().message(),
              "pinned trust checkpoint changed while refreshing the roster");
}

// Two extensions of the same pin overlap: the slower one finds the pin moved and writes
// nothing, whether it carries the same transition or another one of the same sequence.
TEST_F(PinnedTrustTest, SecondExtensionOfTheSamePinIsRefusedOnThePin) {
    const auto [next, revoke] = revocation();
    ASSERT_TRUE(
        extend_trusted_state(store_, pin_, next, {revoke}, devices(DeviceState::revoked)).ok());
    // Taken after the first extension, so the comparison below protects the winner's rows and not
    // the earlier state.
    const auto extended = snapshot();

    // 2 revokes itself instead: the same sequence, another transition.
    ChainBuilder fork = chain_;
    // Built on the same two transitions as the revocation by device 1, so both forks have sequence
    // 3 but different content.
    fork.revoke(two_, two_);
    struct Case {
        const char* what;
        TransitionElement transition;
    } cases[] = {{"the same transition", revoke}, {"a fork of it", fork.chain().back()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stale =
            extend_trusted_state(store_, pin_, next, {c.transition}, devices(DeviceState::revoked));
        ASSERT_FALSE(stale.ok());
        EXPECT_EQ(stale.error().message(),
                  "pinned trust checkpoint changed while refreshing the roster");
        // A single entry means the error wraps no deeper cause. A database error about the already
        // stored sequence 3 would show up as a further entry.
        EXPECT_EQ(stale.error().chain().size(), 1u);
        EXPECT_EQ(snapshot(), extended);
    }
}

TEST_F(PinnedTrustTest, RosterSnapshotCommitNeedsTheMatchingPin) {
    // The same pin with a roster that reads differently.
    VerifiedRoster other = pinned_;
    // The checkpoint stays equal while the content shrinks to one device. The commit is accepted,
    // so it compares the pin and does not derive the roster from the chain; a caller has to pass a
    // roster it has verified itself.
    other.devices.erase(two_.id);
    auto committed = commit_roster_snapshot(store_, other);
    ASSERT_TRUE(committed.ok()) << committed.error().full();
    EXPECT_EQ(**load_verified_roster(store_, pin_), other);

    VerifiedRoster elsewhere = pinned_;
    // The roster content is unchanged here and just the sequence moves from 2 to 3, which is
    // enough for a refusal.
    elsewhere.checkpoint.sequence += 1;
    auto refused = commit_roster_snapshot(store_, elsewhere);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "pinned checkpoint changed while committing roster snapshot");
    // The refused commit left the text of the earlier one in place.
    EXPECT_EQ(**get_client_metadata(store_, "verified_roster_snapshot"),
              trust::write_verified_roster(other));
}

TEST_F(PinnedTrustTest, StoredRosterIsReturnedOnlyWhenItMatchesItsCommitment) {
    const std::string text = trust::write_verified_roster(pinned_);
    // Changes the first occurrence only. The searched text must occur in the roster: otherwise
    // find gives npos and replace throws.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    VerifiedRoster moved = pinned_;
    moved.checkpoint.sequence += 1;
    // Text and commitment of a roster at sequence 3. They agree with each other but not with the
    // stored pin at sequence 2.
    const std::string elsewhere_text = trust::write_verified_roster(moved);
    const auto elsewhere_digest = trust::roster_snapshot_digest(moved)->commitment;

    // Returns a function that runs later against the raw database. The value is captured by copy
    // because the argument is a temporary at most call sites.
    auto set_text = [](const std::string& value) {
        return [value](RawDb& db) {
            std::string quoted;
            for (char ch : value) {
                quoted += ch;
                // A single quote is doubled, as an SQL string literal requires; it would otherwise
                // end the literal early.
                if (ch == '\'') quoted += '\'';
            }
            db.exec("UPDATE client_metadata SET value = '" + quoted +
                    "' WHERE key = 'verified_roster_snapshot'");
        };
    };
    struct Case {
        const char* what;
        std::function<void(RawDb&)> damage;
        TrustCheckpoint expected;
        std::string outcome;  // "ok", "absent" or the error text
    };
    TrustCheckpoint behind = pin_;
    behind.sequence -= 1;
    const std::vector<Case> cases = {
        {"intact", [](RawDb&) {}, pin_, "ok"},
        {"caller holds another pin", [](RawDb&) {}, behind,
         "stored trust checkpoint changed while loading roster"},
        {"one character altered", set_text(replaced("\"active\"", "\"revoked\"")), pin_,
         "verified roster snapshot does not match pinned checkpoint commitment"},
        // The commitment is over the roster written again: only what the text says counts.
        {"same roster written with spaces", set_text(replaced(",", ", ")), pin_, "ok"},
        {"snapshot and commitment of another checkpoint",
         [&](RawDb& db) {
             // Both halves are replaced, so the text does match its commitment. The load must
             // still fail, because the checkpoint inside the roster is not the pinned one.
             set_text(elsewhere_text)(db);
             db.exec("UPDATE local_trust_checkpoint SET roster_snapshot_hash = " +
                     hex(elsewhere_digest));
         },
         pin_, "verified roster snapshot does not match pinned checkpoint commitment"},
        {"no snapshot text",
         [](RawDb& db) {
             db.exec("DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'");
         },
         pin_, "absent"},
        {"no commitment",
         [](RawDb& db) {
             // With either half missing there is nothing to check, so the result is an empty
             // optional and not an error. The caller can then fall back to the stored chain.
             db.exec("UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL");
         },
         pin_, "absent"},
        {"undecodable text", set_text("[]"), pin_, "decode verified roster snapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Repairs the damage of the previous case by writing text and commitment anew. This works
        // because no case touches the pin's sequence, head or epoch.
        ASSERT_TRUE(commit_roster_snapshot(store_, pinned_).ok());
        {
            // The block ends the raw connection before the store reads the damaged rows.
            RawDb db = raw();
            c.damage(db);
        }
        auto loaded = load_verified_roster(store_, c.expected);
        if (c.outcome == "ok") {
            ASSERT_TRUE(loaded.ok()) << loaded.error().full();
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ(**loaded, pinned_);
        } else if (c.outcome == "absent") {
            ASSERT_TRUE(loaded.ok()) << loaded.error().full();
            EXPECT_FALSE(loaded->has_value());
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().message(), c.outcome);
        }
    }
}

// A pin whose roster snapshot is not committed (a database from before the commitment, or
// one whose snapshot was lost): the stored chain is verified again against the pin, and
// without a chain there is no roster at all.
TEST_F(PinnedTrustTest, PinWithoutSnapshotIsVerifiedFromItsChain) {
    raw().exec(
        "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL; "
        "DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'");
    // Without snapshot and commitment this is an empty result, not an error;
    // load_verified_trust_chain is what still yields the roster.
    EXPECT_FALSE(load_verified_roster(store_, pin_)->has_value());
    auto verified = load_verified_trust_chain(store_);
    ASSERT_TRUE(verified.ok()) << verified.error().full();
    EXPECT_EQ(**verified, pinned_);

    // A stored chain that does not lead to the pin is refused with its fork text.
    raw().exec("UPDATE local_trust_checkpoint SET head_hash = zeroblob(32)");
    EXPECT_EQ(load_verified_trust_chain(store_).error().message(), "trust fork detected");
    // The right head is put back first, so the next failure comes from the damaged row and not
    // from the fork.
    raw().exec("UPDATE local_trust_checkpoint SET head_hash = " + hex(pin_.head_hash));
    // A row that is not a canonical transition.
    raw().exec("UPDATE local_trust_transitions SET signed_bytes = x'00' WHERE sequence = 2");
    EXPECT_EQ(load_verified_trust_chain(store_).error().message(),
              "decode stored trust transition");

    raw().exec("DELETE FROM local_trust_transitions");
    auto none = load_verified_trust_chain(store_);
    ASSERT_TRUE(none.ok()) << none.error().full();
    // The pin is still stored, yet without transitions nothing can be verified. The result is
    // empty and does not fall back to the bare checkpoint.
    EXPECT_FALSE(none->has_value());
}

TEST_F(PinnedTrustTest, BrokenStoredCheckpointIsReportedNotUsed) {
    // Rows written before the length checks existed.
    {
        RawDb db = raw();
        db.exec(
            "PRAGMA ignore_check_constraints = 1; UPDATE local_trust_checkpoint SET head_hash = "
            "x'00'");
    }
    // The three loaders report the same error because each has to read the pin before it can do
    // anything else.
    EXPECT_EQ(load_trust_checkpoint(store_).error().message(), "invalid stored trust head length");
    EXPECT_EQ(load_verified_roster(store_, pin_).error().message(),
              "invalid stored trust head length");
    EXPECT_EQ(load_verified_trust_chain(store_).error().message(),
              "invalid stored trust head length");
    {
        RawDb db = raw();
        db.exec(
            "PRAGMA ignore_check_constraints = 1; UPDATE local_trust_checkpoint SET "
            "head_hash = zeroblob(32), roster_snapshot_hash = x'0102'");
    }
    // The stored head is now 32 zero bytes, so the caller has to expect the same. With pin_ the
    // load could stop at the changed checkpoint and not reach the commitment length.
    auto zero_pin = pin_;
    zero_pin.head_hash.fill(0);
    EXPECT_EQ(load_verified_roster(store_, zero_pin).error().message(),
              "invalid roster snapshot commitment length");
    {
        RawDb db = raw();
        db.exec(
            "PRAGMA ignore_check_constraints = 1; UPDATE local_trust_checkpoint SET sequence = -4");
    }
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means the
    // message begins with this prefix. A negative stored sequence has no unsigned value and is
    // refused, not wrapped to a huge number.
    EXPECT_EQ(load_trust_checkpoint(store_).error().message().rfind("integer conversion error", 0),
              0u);
}

TEST_F(StoreTest, UnsignedValuesBeyondTheSignedRangeAreRefused) {
    auto cp = checkpoint(1);
    // SQLite integers are signed 64-bit with a maximum of 2^63 - 1, so this is the smallest value
    // that no longer fits. A plain cast would store it as a negative number.
    cp.revocation_epoch = 1ULL << 63;
    auto refused = replace_trusted_state(store_, roster_of(cp, {}), {element(1)}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("integer conversion error", 0), 0u);
    // The refusal leaves neither a pin nor a transition row, although the transition itself was
    // storable.
    EXPECT_FALSE(load_trust_checkpoint(store_)->has_value());
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM local_trust_transitions"), "0");
}

}  // namespace
}  // namespace quorvel::store::testing
