/*
 * Pins the JSON text of a verified roster, the commitment hashed over that text, and the reader
 * that turns it back into a roster. The writer side is checked against a hand-written string and
 * for independence from insertion order. Rosters verified from signed chains then go through
 * write, read and write again, and must come back equal both as objects and as text. The refusal
 * cases each edit one valid text built from a shared small roster, so that roster, the exact text
 * and the edits have to change together.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/trust/roster_snapshot.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using testing::ChainBuilder;
using testing::TestDevice;

// Gives the compact JSON form of a byte array filled with one value, so numbers(7, 3) is [7,7,7]
// and a count of 0 gives []. The comma goes before each element but the first, which leaves no
// trailing one.
std::string numbers(int value, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        out += std::to_string(value);
    }
    return out + "]";
}

// The hash, the two keys and the fingerprint are filled with different bytes (7, 1, 2 and 255), so
// swapped fields would show in the text. ReaderRefusals searches the written form for pieces such
// as [7, and "sequence":3, so new values here need matching edits there.
VerifiedRoster small_roster() {
    VerifiedRoster r;
    r.checkpoint.account_id = *Uuid::parse("00000000-0000-0000-0000-0000000000ac");
    r.checkpoint.sequence = 3;
    r.checkpoint.head_hash.fill(7);
    r.checkpoint.revocation_epoch = 1;
    VerifiedDevice d;
    d.device_id = *Uuid::parse("10000000-0000-0000-0000-000000000001");
    d.signing_key.fill(1);
    d.olm_key.fill(2);
    d.key_version = 1;
    d.state = DeviceState::active;
    r.devices.emplace(d.device_id, d);
    Hash32 fp;
    fp.fill(255);
    r.revoked_fingerprints.insert(fp);
    return r;
}

TEST(RosterSnapshot, ExactCompactText) {
    const std::string expected =
        "{\"checkpoint\":{\"account_id\":\"00000000-0000-0000-0000-0000000000ac\",\"sequence\":3,"
        "\"head_hash\":" +
        numbers(7, 32) +
        ",\"revocation_epoch\":1},\"devices\":{\"10000000-0000-0000-0000-000000000001\":"
        "{\"device_id\":\"10000000-0000-0000-0000-000000000001\",\"signing_key\":" +
        numbers(1, 32) + ",\"olm_key\":" + numbers(2, 32) +
        ",\"key_version\":1,\"state\":\"active\"}},\"revoked_fingerprints\":[" + numbers(255, 32) +
        "]}";
    auto snapshot = roster_snapshot_digest(small_roster());
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(snapshot->json, expected);
    // The commitment is recomputed from the hand-written text, which ties it to the exact bytes of
    // the JSON: a change of member order or spacing changes the hash as well.
    EXPECT_EQ(snapshot->commitment,
              labelled_hash("ZELT1/verified-roster-snapshot", {as_bytes(expected)}));

    // A default roster still writes every member, with zeros for the checkpoint and empty
    // containers for the rest. Nothing is left out for being empty.
    VerifiedRoster empty;
    EXPECT_EQ(write_verified_roster(empty),
              "{\"checkpoint\":{\"account_id\":\"00000000-0000-0000-0000-000000000000\","
              "\"sequence\":0,\"head_hash\":" +
                  numbers(0, 32) +
                  ",\"revocation_epoch\":0},\"devices\":{},\"revoked_fingerprints\":[]}");
}

TEST(RosterSnapshot, SameRosterSameTextWhateverTheOrder) {
    std::vector<VerifiedDevice> devices;
    for (std::uint8_t n : {9, 1, 200, 3}) {
        VerifiedDevice d;
        // The last byte runs against the first: n = 1, 3, 9, 200 gives 254, 252, 246, 55. Sorting
        // by the wrong end of the id would therefore reverse the devices and fail the position
        // checks below.
        d.device_id.bytes[0] = n;  // ordering by the first byte
        d.device_id.bytes[15] = static_cast<std::uint8_t>(255 - n);
        d.signing_key.fill(n);
        d.olm_key.fill(static_cast<std::uint8_t>(n + 1));
        d.state = n % 2 ? DeviceState::revoked : DeviceState::active;
        devices.push_back(d);
    }
    VerifiedRoster forward, backward;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        forward.devices.emplace(it->device_id, *it);
        forward.revoked_fingerprints.insert(device_fingerprint(it->signing_key, it->olm_key));
    }
    // Same devices and fingerprints, inserted last to first. Only the insertion order differs
    // between the two rosters, so any difference in the text would come from container order
    // leaking into it.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        backward.devices.emplace(it->device_id, *it);
        backward.revoked_fingerprints.insert(device_fingerprint(it->signing_key, it->olm_key));
    }
    auto a = roster_snapshot_digest(forward);
    auto b = roster_snapshot_digest(backward);
    EXPECT_EQ(a->json, b->json);
    EXPECT_EQ(a->commitment, b->commitment);
    // Devices are written by ascending id bytes.
    auto p1 = a->json.find("\"01");
    // The leading quote ties the search to the start of a string, and the byte arrays hold
    // unquoted numbers, so the hit is the start of a device id. Ids are written in hex, which is
    // why 200 is looked up as c8.
    auto p3 = a->json.find("\"03");
    auto p9 = a->json.find("\"09");
    auto p200 = a->json.find("\"c8");
    EXPECT_LT(p1, p3);
    EXPECT_LT(p3, p9);
    EXPECT_LT(p9, p200);
}

// Compares a chain of one genesis element with one of four: genesis, add b, revoke b, add c. The
// second brings a revoked device and a raised revocation epoch into the text.
TEST(RosterSnapshot, RoundTripOfVerifiedChains) {
    TestDevice a = TestDevice::make(1), b = TestDevice::make(2), c = TestDevice::make(3);
    ChainBuilder one(testing::test_account(), a);
    ChainBuilder several(testing::test_account(), a);
    several.add(a, b).revoke(a, b).add(a, c);
    for (const ChainBuilder* chain : {&one, &several}) {
        auto roster = verify_trust_chain(chain->chain(), std::nullopt);
        ASSERT_TRUE(roster.ok());
        std::string text = write_verified_roster(*roster);
        EXPECT_EQ(text.find(' '), std::string::npos);
        auto back = read_verified_roster(text);
        ASSERT_TRUE(back.ok()) << back.error().full();
        EXPECT_EQ(*back, *roster);
        // Writing the parsed roster again must give the same bytes, since the commitment is taken
        // over the text and not over the object.
        EXPECT_EQ(write_verified_roster(*back), text);
    }
}

TEST(RosterSnapshot, ReaderRefusals) {
    const std::string good = write_verified_roster(small_roster());
    // Edits a fresh copy of the valid text at the first match only. A search text that is no
    // longer present is reported by name before std::string::replace throws on the npos position.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        auto pos = s.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        return s.replace(pos, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string json;
        std::string expected;  // a part of the message
    };
    // Several edits keep the JSON well formed so that the type check is reached:
    // "checkpoint":7,"x":{ turns the old object into an unknown member x. The repeated checkpoint
    // has the wrong type 1 the first time, yet the duplicate is what must be reported. The numbers
    // sit just past their types: 18446744073709551616 is 2^64, 4294967296 is 2^32, and 256 is one
    // more than a byte holds. Dropping the first 7 leaves 31 of the 32 hash bytes.
    const std::vector<Case> cases = {
        {"not an object", "[1,2]", "expected struct VerifiedRoster"},
        {"missing devices", replace(",\"devices\":{", ",\"devicez\":{"), "missing field `devices`"},
        {"repeated checkpoint", replace("{\"checkpoint\":", "{\"checkpoint\":1,\"checkpoint\":"),
         "duplicate field `checkpoint`"},
        {"checkpoint of wrong type", replace("{\"checkpoint\":{", "{\"checkpoint\":7,\"x\":{"),
         "invalid type: integer `7`, expected struct TrustCheckpoint"},
        {"device of wrong type",
         replace("\"10000000-0000-0000-0000-000000000001\":{\"device_id",
                 "\"10000000-0000-0000-0000-000000000001\":\"x\",\"y\":{\"device_id"),
         "expected struct VerifiedDevice"},
        {"sequence negative", replace("\"sequence\":3", "\"sequence\":-3"),
         "invalid value: integer `-3`, expected u64"},
        {"sequence as 3.0", replace("\"sequence\":3", "\"sequence\":3.0"), "expected u64"},
        {"sequence past u64", replace("\"sequence\":3", "\"sequence\":18446744073709551616"),
         "expected u64"},
        {"key version past u32", replace("\"key_version\":1", "\"key_version\":4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"byte 256", replace("[7,", "[256,"), "invalid value: integer `256`, expected u8"},
        {"31 bytes", replace("[7,", "["), "invalid length 31, expected an array of length 32"},
        {"unknown state", replace("\"active\"", "\"blocked\""), "unknown variant `blocked`"},
        {"bad device key",
         replace("\"10000000-0000-0000-0000-000000000001\":{", "\"not-a-uuid\":{"),
         "UUID parsing failed"},
        {"key of another device",
         replace("\"10000000-0000-0000-0000-000000000001\":{",
                 "\"10000000-0000-0000-0000-000000000002\":{"),
         "holds the record of device 10000000-0000-0000-0000-000000000001"},
        {"devices as a list", replace("\"devices\":{", "\"devices\":[{"), ""},
        {"trailing characters", good + "x", ""},
        {"two values", good + good, ""},
        {"truncated", good.substr(0, good.size() - 1), ""},
        {"invalid UTF-8", replace("\"active\"", "\"act\xff\""), ""},
        {"empty", "", ""},
        {"deep unknown member",
         replace("{\"checkpoint\":",
                 "{\"x\":" + std::string(40, '[') + std::string(40, ']') + ",\"checkpoint\":"),
         ""},
    };
    for (const Case& c : cases) {
        auto r = read_verified_roster(c.json);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().message().find(c.expected), std::string::npos)
            << c.what << ": " << r.error().message();
    }

    // Accepted variations: members in another order, unknown members, blanks, and
    // "pending_key_setup" read as incomplete.
    std::string reordered =
        "{ \"revoked_fingerprints\" : [], \"extra\": {\"a\":[1,2,{}]}, \"devices\":{},"
        "\"checkpoint\":{\"revocation_epoch\":0,\"head_hash\":" +
        numbers(0, 32) +
        ",\"sequence\":1,\"account_id\":\"00000000-0000-0000-0000-0000000000ac\"} }";
    auto r = read_verified_roster(reordered);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // Sequence 1 comes from a checkpoint whose members are in reverse order, so it shows that
    // values are matched by name and not by position.
    EXPECT_EQ(r->checkpoint.sequence, 1u);
    auto pending = read_verified_roster(replace("\"active\"", "\"pending_key_setup\""));
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(pending->devices.begin()->second.state, DeviceState::incomplete);
    // ...and written back as "incomplete", so the commitment of such a text never matches.
    EXPECT_NE(write_verified_roster(*pending).find("\"incomplete\""), std::string::npos);
}

// State names match exactly, including case: "Active" is refused although "active" is accepted,
// and "blocked" does not stand in for "security_blocked". Two texts share the state incomplete, so
// parsing can't be undone for both.
TEST(RosterState, Texts) {
    struct Case {
        const char* text;
        // nullopt marks a text that must be refused.
        std::optional<DeviceState> state;
    };
    for (const Case& c :
         {Case{"active", DeviceState::active}, Case{"incomplete", DeviceState::incomplete},
          Case{"pending_key_setup", DeviceState::incomplete},
          Case{"security_blocked", DeviceState::security_blocked},
          Case{"revoked", DeviceState::revoked}, Case{"blocked", std::nullopt},
          Case{"Active", std::nullopt}, Case{"", std::nullopt}}) {
        auto r = parse_roster_state(c.text);
        // Success is compared with the expectation first, and the ASSERT ends the test on a
        // mismatch, so neither optional-like value below is dereferenced while empty.
        ASSERT_EQ(r.ok(), c.state.has_value()) << c.text;
        if (r.ok()) {
            EXPECT_EQ(*r, *c.state) << c.text;
        } else {
            EXPECT_EQ(r.error().message(), "invalid roster state");
        }
    }
}

}  // namespace
}  // namespace quorvel::trust
