// The crypto snapshot row with its compare-and-swap, and the trust state: transitions,
// the pinned checkpoint with its roster commitment, and the device list.

#include "quorvel/store/trust.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "store_test_support.hpp"

namespace quorvel::store::testing {
namespace {

Digest digest_of(std::uint8_t fill) {
    Digest d;
    d.fill(fill);
    return d;
}

TrustCheckpoint checkpoint(std::uint64_t sequence, std::uint8_t head = 0x11,
                           std::uint64_t epoch = 0) {
    return {id(1, 0xac), sequence, digest_of(head), epoch};
}

StoredTransition transition(std::uint64_t sequence) {
    StoredTransition t;
    t.sequence = sequence;
    t.signed_bytes = Bytes(279, static_cast<std::uint8_t>(sequence));
    t.signature.fill(static_cast<std::uint8_t>(0x50 + sequence));
    t.transition_hash = digest_of(static_cast<std::uint8_t>(0x60 + sequence));
    return t;
}

RosterSnapshot roster(const TrustCheckpoint& cp, std::vector<RosterDevice> devices,
                      const std::string& json = R"({"roster":1})", std::uint8_t digest = 0x77) {
    return {cp, std::move(devices), json, digest_of(digest)};
}

AccountDevice device(std::uint32_t n, DeviceState state, std::int64_t added, bool current = false) {
    return {id(n, 0xd0), "Device " + std::to_string(n), "linux", state, added, std::nullopt,
            current};
}

// The decoder the trust code gives: here the JSON text carries nothing, so it answers with
// the checkpoint and digest it was told to.
RosterDecoder decoder(const TrustCheckpoint& cp, const Digest& digest) {
    return [=](std::string_view json) -> Result<DecodedRoster> {
        if (json.find("roster") == std::string_view::npos)
            return Error("missing field `checkpoint`");
        return DecodedRoster{cp, digest};
    };
}

TEST_F(StoreTest, CryptoSnapshotSaveLoadAndSwap) {
    EXPECT_FALSE(load_crypto_snapshot(store_)->has_value());
    auto empty = save_crypto_snapshot(store_, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "encrypted crypto snapshot cannot be empty");
    ASSERT_TRUE(save_crypto_snapshot(store_, bytes_of("one")).ok());
    EXPECT_EQ(save_crypto_snapshot(store_, {}).error().message(),
              "encrypted crypto snapshot cannot be empty");
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("one"));

    EXPECT_EQ(*swap_crypto_snapshot(store_, bytes_of("old"), bytes_of("two")),
              SnapshotCommit::stale);
    EXPECT_EQ(*swap_crypto_snapshot(store_, std::nullopt, bytes_of("two")), SnapshotCommit::stale);
    EXPECT_EQ(*swap_crypto_snapshot(store_, bytes_of("one"), bytes_of("two")),
              SnapshotCommit::committed);
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("two"));
    EXPECT_EQ(swap_crypto_snapshot(store_, bytes_of("two"), {}).error().message(),
              "encrypted crypto snapshot cannot be empty");
}

TEST_F(StoreTest, NewIdentityIsInsertedOnlyIfAbsentAndClearsThePublishedMarker) {
    ASSERT_TRUE(set_client_metadata(store_, "e2ee_identity_published", "1").ok());
    auto first = insert_crypto_snapshot_if_absent(store_, bytes_of("identity A"));
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(*first);
    EXPECT_FALSE(get_client_metadata(store_, "e2ee_identity_published")->has_value());

    ASSERT_TRUE(set_client_metadata(store_, "e2ee_identity_published", "1").ok());
    auto second = insert_crypto_snapshot_if_absent(store_, bytes_of("identity B"));
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second);  // the stored identity wins, its upload stays recorded
    EXPECT_EQ(**load_crypto_snapshot(store_), bytes_of("identity A"));
    EXPECT_EQ(**get_client_metadata(store_, "e2ee_identity_published"), "1");
}

TEST_F(StoreTest, FirstTrustStateIsPinnedAndReadBack) {
    EXPECT_FALSE(load_trust_checkpoint(store_)->has_value());
    EXPECT_FALSE(load_stored_trust_chain(store_)->has_value());
    const auto cp = checkpoint(2);
    auto r = roster(cp, {{id(1, 0xd0), DeviceState::active}, {id(2, 0xd0), DeviceState::revoked}});
    auto pinned = replace_trusted_state(
        store_, r, {transition(1), transition(2)},
        {device(1, DeviceState::active, 10, true), device(2, DeviceState::revoked, 20),
         device(3, DeviceState::incomplete, 30)});
    ASSERT_TRUE(pinned.ok()) << pinned.error().full();

    EXPECT_EQ(**load_trust_checkpoint(store_), cp);
    auto chain = load_stored_trust_chain(store_);
    ASSERT_TRUE(chain.ok());
    ASSERT_TRUE(chain->has_value());
    EXPECT_EQ((*chain)->checkpoint, cp);
    ASSERT_EQ((*chain)->transitions.size(), 2u);
    EXPECT_EQ((*chain)->transitions[1].first, transition(2).signed_bytes);
    EXPECT_EQ((*chain)->transitions[1].second.size(), 64u);
    std::string hash_hex;
    for (int i = 0; i < 32; ++i) hash_hex += "61";
    EXPECT_EQ(
        raw().value("SELECT hex(transition_hash) FROM local_trust_transitions WHERE sequence = 1"),
        hash_hex);
    EXPECT_EQ(**get_client_metadata(store_, "verified_roster_snapshot"), R"({"roster":1})");
    EXPECT_EQ(
        raw().value("SELECT hex(roster_snapshot_hash) FROM local_trust_checkpoint").substr(0, 4),
        "7777");
    auto devices = load_account_devices(store_);
    ASSERT_TRUE(devices.ok()) << devices.error().full();
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ((*devices)[0], device(1, DeviceState::active, 10, true));

    auto loaded = load_verified_roster(store_, cp, decoder(cp, digest_of(0x77)));
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_EQ(**loaded, R"({"roster":1})");
}

TEST_F(StoreTest, DevicesListCurrentFirstThenByStateNewestFirst) {
    const auto cp = checkpoint(1);
    auto r = roster(cp, {{id(1, 0xd0), DeviceState::active},
                         {id(2, 0xd0), DeviceState::active},
                         {id(3, 0xd0), DeviceState::revoked},
                         {id(4, 0xd0), DeviceState::active},
                         {id(5, 0xd0), DeviceState::active}});
    std::vector<AccountDevice> devices = {
        device(3, DeviceState::revoked, 500),   device(2, DeviceState::active, 100),
        device(6, DeviceState::incomplete, 50), device(4, DeviceState::security_blocked, 900),
        device(5, DeviceState::active, 300),    device(1, DeviceState::active, 1, true),
        device(7, DeviceState::incomplete, 60),
    };
    devices[1].last_seen_at_ms = 12345;
    ASSERT_TRUE(replace_trusted_state(store_, r, {transition(1)}, devices).ok());
    auto loaded = load_account_devices(store_);
    ASSERT_TRUE(loaded.ok());
    std::vector<std::uint32_t> order;
    for (const auto& d : *loaded) order.push_back(d.device_id.bytes[15]);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 5, 2, 7, 6, 4, 3}));
    EXPECT_EQ((*loaded)[2].last_seen_at_ms, 12345);
    EXPECT_EQ(raw().value("SELECT state FROM local_account_devices WHERE is_current = 1"),
              "active");

    raw().exec("UPDATE local_account_devices SET device_id = 'x' WHERE is_current = 1");
    EXPECT_EQ(load_account_devices(store_).error().message(),
              "conversion error at index 0 (device_id)");
}

TEST_F(StoreTest, DeviceMetadataMustAgreeWithTheRoster) {
    const auto cp = checkpoint(1);
    struct Case {
        DeviceState roster_state;  // listed in the roster with this state
        bool listed;
        DeviceState reported;
        bool accepted;
    };
    using S = DeviceState;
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
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        std::vector<RosterDevice> roster_devices = {{id(1, 0xd0), S::active}};
        if (c.listed) roster_devices.push_back({id(2, 0xd0), c.roster_state});
        auto result = check_device_against_roster(device(2, c.reported, 1), roster_devices);
        EXPECT_EQ(result.ok(), c.accepted);
        if (!result.ok()) {
            EXPECT_EQ(result.error().message(), "device metadata contradicts verified roster");
        }
    }
    // Inside the trust write a contradicting device undoes everything.
    auto refused =
        replace_trusted_state(store_, roster(cp, {{id(1, 0xd0), S::active}}), {transition(1)},
                              {device(1, S::active, 1), device(2, S::active, 2)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "device metadata contradicts verified roster");
    RawDb db = raw();
    EXPECT_EQ(
        db.value("SELECT (SELECT COUNT(*) FROM local_trust_checkpoint) + "
                 "(SELECT COUNT(*) FROM local_trust_transitions) + "
                 "(SELECT COUNT(*) FROM local_account_devices) + "
                 "(SELECT COUNT(*) FROM client_metadata WHERE key = 'verified_roster_snapshot')"),
        "0");
}

TEST_F(StoreTest, StoredStatesParseWithTheirAliases) {
    EXPECT_EQ(*parse_roster_state("pending_key_setup"), DeviceState::incomplete);
    EXPECT_EQ(*parse_roster_state("security_blocked"), DeviceState::security_blocked);
    EXPECT_EQ(parse_roster_state("Active").error().message(), "invalid roster state");
    EXPECT_EQ(records::to_text(DeviceState::incomplete), "incomplete");
}

class PinnedTrustTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        pin_ = checkpoint(3, 0x33);
        ASSERT_TRUE(replace_trusted_state(store_,
                                          roster(pin_, {{id(1, 0xd0), DeviceState::active}}),
                                          {transition(1), transition(2), transition(3)},
                                          {device(1, DeviceState::active, 1, true)})
                        .ok());
        before_ = snapshot();
    }
    std::vector<std::vector<std::string>> snapshot() {
        RawDb db = raw();
        auto rows = db.rows("SELECT * FROM local_trust_checkpoint");
        for (auto& r : db.rows("SELECT sequence FROM local_trust_transitions")) rows.push_back(r);
        for (auto& r : db.rows("SELECT * FROM local_account_devices")) rows.push_back(r);
        for (auto& r :
             db.rows("SELECT value FROM client_metadata WHERE key = 'verified_roster_snapshot'")) {
            rows.push_back(r);
        }
        return rows;
    }
    TrustCheckpoint pin_;
    std::vector<std::vector<std::string>> before_;
};

TEST_F(PinnedTrustTest, FullReplacementIsRefusedOncePinned) {
    auto replaced =
        replace_trusted_state(store_, roster(checkpoint(1), {{id(1, 0xd0), DeviceState::active}}),
                              {transition(1)}, {device(1, DeviceState::active, 1, true)});
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message(), "pinned trust checkpoint already exists");
    EXPECT_EQ(snapshot(), before_);
}

TEST_F(PinnedTrustTest, ExtensionMovesThePinOnlyFromTheExpectedCheckpoint) {
    const auto next = checkpoint(5, 0x55, 1);
    auto r = roster(next, {{id(1, 0xd0), DeviceState::active}, {id(2, 0xd0), DeviceState::active}},
                    R"({"roster":2})", 0x88);
    std::vector<AccountDevice> devices = {device(1, DeviceState::active, 1, true),
                                          device(2, DeviceState::active, 2)};

    // A pin one behind, another head, another epoch: refused, nothing changes.
    for (const auto& wrong : {checkpoint(2, 0x33), checkpoint(3, 0x34), checkpoint(3, 0x33, 1)}) {
        auto moved =
            extend_trusted_state(store_, wrong, r, {transition(4), transition(5)}, devices);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().message(),
                  "pinned trust checkpoint changed while refreshing the roster");
        EXPECT_EQ(snapshot(), before_);
    }
    auto moved = extend_trusted_state(store_, pin_, r, {transition(4), transition(5)}, devices);
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    EXPECT_EQ(**load_trust_checkpoint(store_), next);
    EXPECT_EQ((*load_stored_trust_chain(store_))->transitions.size(), 5u);
    EXPECT_EQ(load_account_devices(store_)->size(), 2u);
    EXPECT_EQ(**load_verified_roster(store_, next, decoder(next, digest_of(0x88))),
              R"({"roster":2})");

    // The old pin is stale now.
    auto again = extend_trusted_state(store_, pin_, r, {}, devices);
    EXPECT_EQ(again.error().message(),
              "pinned trust checkpoint changed while refreshing the roster");
}

TEST_F(PinnedTrustTest, RosterSnapshotCommitNeedsTheMatchingPin) {
    auto r = roster(pin_, {{id(1, 0xd0), DeviceState::active}}, R"({"roster":"v2"})", 0x99);
    auto committed = commit_roster_snapshot(store_, r);
    ASSERT_TRUE(committed.ok()) << committed.error().full();
    EXPECT_EQ(**load_verified_roster(store_, pin_, decoder(pin_, digest_of(0x99))),
              R"({"roster":"v2"})");

    auto elsewhere = roster(checkpoint(4, 0x33), {}, R"({"roster":"v3"})", 0xaa);
    auto refused = commit_roster_snapshot(store_, elsewhere);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "pinned checkpoint changed while committing roster snapshot");
    EXPECT_EQ(**get_client_metadata(store_, "verified_roster_snapshot"), R"({"roster":"v2"})");
}

TEST_F(PinnedTrustTest, StoredRosterIsReturnedOnlyWhenItMatchesItsCommitment) {
    struct Case {
        const char* what;
        std::function<void(RawDb&)> damage;
        TrustCheckpoint expected;
        TrustCheckpoint decoded_checkpoint;
        std::uint8_t decoded_digest;
        std::string outcome;  // "ok", "absent" or the error text
    };
    const std::vector<Case> cases = {
        {"intact", [](RawDb&) {}, pin_, pin_, 0x77, "ok"},
        {"caller holds another pin", [](RawDb&) {}, checkpoint(2, 0x33), pin_, 0x77,
         "stored trust checkpoint changed while loading roster"},
        {"text altered", [](RawDb&) {}, pin_, pin_, 0x78,
         "verified roster snapshot does not match pinned checkpoint commitment"},
        {"snapshot names another checkpoint", [](RawDb&) {}, pin_, checkpoint(3, 0x34), 0x77,
         "verified roster snapshot does not match pinned checkpoint commitment"},
        {"no snapshot text",
         [](RawDb& db) {
             db.exec("DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'");
         },
         pin_, pin_, 0x77, "absent"},
        {"no commitment",
         [](RawDb& db) {
             db.exec("UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL");
         },
         pin_, pin_, 0x77, "absent"},
        {"undecodable text",
         [](RawDb& db) {
             db.exec(
                 "UPDATE client_metadata SET value = '[]' WHERE key = 'verified_roster_snapshot'");
         },
         pin_, pin_, 0x77, "decode verified roster snapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(commit_roster_snapshot(store_, roster(pin_, {}, R"({"roster":1})", 0x77)).ok());
        {
            RawDb db = raw();
            c.damage(db);
        }
        auto loaded = load_verified_roster(
            store_, c.expected, decoder(c.decoded_checkpoint, digest_of(c.decoded_digest)));
        if (c.outcome == "ok") {
            ASSERT_TRUE(loaded.ok()) << loaded.error().full();
            EXPECT_TRUE(loaded->has_value());
        } else if (c.outcome == "absent") {
            ASSERT_TRUE(loaded.ok()) << loaded.error().full();
            EXPECT_FALSE(loaded->has_value());
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error().message(), c.outcome);
        }
    }
}

TEST_F(PinnedTrustTest, BrokenStoredCheckpointIsReportedNotUsed) {
    // Rows written before the length checks existed.
    {
        RawDb db = raw();
        db.exec(
            "PRAGMA ignore_check_constraints = 1; UPDATE local_trust_checkpoint SET head_hash = "
            "x'00'");
    }
    EXPECT_EQ(load_trust_checkpoint(store_).error().message(), "invalid stored trust head length");
    EXPECT_EQ(load_verified_roster(store_, pin_, decoder(pin_, digest_of(0x77))).error().message(),
              "invalid stored trust head length");
    {
        RawDb db = raw();
        db.exec(
            "PRAGMA ignore_check_constraints = 1; UPDATE local_trust_checkpoint SET "
            "head_hash = zeroblob(32), roster_snapshot_hash = x'0102'");
    }
    auto zero_pin = pin_;
    zero_pin.head_hash.fill(0);
    EXPECT_EQ(load_verified_roster(store_, zero_pin, decoder(zero_pin, digest_of(0x77)))
                  .error()
                  .message(),
              "invalid roster snapshot commitment length");
    {
        RawDb db = raw();
        db.exec(
            "PRAGMA ignore_check_constraints = 1; UPDATE local_trust_checkpoint SET sequence = -4");
    }
    EXPECT_EQ(load_trust_checkpoint(store_).error().message().rfind("integer conversion error", 0),
              0u);
}

TEST_F(StoreTest, UnsignedValuesBeyondTheSignedRangeAreRefused) {
    auto cp = checkpoint(1);
    cp.revocation_epoch = 1ULL << 63;
    auto refused = replace_trusted_state(store_, roster(cp, {}), {transition(1)}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("integer conversion error", 0), 0u);
    EXPECT_FALSE(load_trust_checkpoint(store_)->has_value());
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM local_trust_transitions"), "0");
}

}  // namespace
}  // namespace quorvel::store::testing
