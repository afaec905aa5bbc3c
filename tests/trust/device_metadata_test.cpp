/*
 * Compares device lists that carry names and states with a roster verified from a chain, and
 * checks how device names are cleaned. The fixture builds the roster once per test, and the table
 * derives its lists from one matching list by changing, removing or appending an entry. A list
 * must name each device of the roster with a compatible state, while a device unknown to the
 * roster is accepted only as incomplete.
 */
#include <gtest/gtest.h>

#include "quorvel/trust/device_metadata.hpp"
#include "trust_fixture.hpp"

namespace quorvel::trust {
namespace {

using records::AccountDevice;
using testing::ChainBuilder;
using testing::TestDevice;

class DeviceMetadataTest : public ::testing::Test {
  protected:
    TestDevice a = TestDevice::make(1), b = TestDevice::make(2), c = TestDevice::make(3);
    // This id belongs to no device in the chain, so the roster cannot vouch for it.
    Uuid extra = *Uuid::parse("99999999-0000-0000-0000-000000000001");
    VerifiedRoster roster;

    void SetUp() override {
        ChainBuilder chain(testing::test_account(), a);
        // Revoking b does not remove it from the roster, so metadata that leaves b out is refused
        // just like metadata without an active device.
        chain.add(a, b).revoke(a, b).add(a, c);  // a and c active, b revoked
        roster = *verify_trust_chain(chain.chain(), std::nullopt);
    }

    static AccountDevice device(const Uuid& id, DeviceState state) {
        AccountDevice d;
        d.device_id = id;
        d.name = "n";
        d.platform = "p";
        d.state = state;
        return d;
    }

    // The table addresses entries by position: 0 is c, 1 is a and 2 is b. Changing this order
    // would silently change what the rows test.
    std::vector<AccountDevice> matching() {
        return {device(c.id, DeviceState::active), device(a.id, DeviceState::active),
                device(b.id, DeviceState::revoked)};
    }
};

TEST_F(DeviceMetadataTest, Table) {
    const std::string kContradicts = "device metadata contradicts verified roster";
    struct Case {
        const char* what;
        std::vector<AccountDevice> list;
        std::string expected;  // empty: accepted
    };
    auto with = [&](std::size_t index, DeviceState state) {
        auto list = matching();
        list[index].state = state;
        return list;
    };
    auto without = [&](std::size_t index) {
        auto list = matching();
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        return list;
    };
    auto plus = [&](AccountDevice d) {
        auto list = matching();
        list.push_back(d);
        return list;
    };
    // The states are not symmetric. An active device may be reported as security_blocked, but a
    // revoked one must be reported as revoked and nothing else. The list with a appended has every
    // device right and fails only for the repeat. For the empty list all three devices are
    // missing, and the error names a.
    const std::vector<Case> cases = {
        {"exact", matching(), ""},
        {"active reported blocked", with(1, DeviceState::security_blocked), ""},
        {"active reported revoked", with(1, DeviceState::revoked), kContradicts},
        {"active reported incomplete", with(1, DeviceState::incomplete), kContradicts},
        {"revoked reported active", with(2, DeviceState::active), kContradicts},
        {"revoked reported blocked", with(2, DeviceState::security_blocked), kContradicts},
        {"active missing", without(1),
         "device metadata is missing verified device " + a.id.to_string()},
        {"revoked missing", without(2),
         "device metadata is missing verified device " + b.id.to_string()},
        {"extra incomplete", plus(device(extra, DeviceState::incomplete)), ""},
        {"extra active", plus(device(extra, DeviceState::active)), kContradicts},
        {"extra blocked", plus(device(extra, DeviceState::security_blocked)), kContradicts},
        {"listed twice", plus(device(a.id, DeviceState::active)),
         "device metadata contains a duplicate device"},
        {"nothing", {}, "device metadata is missing verified device " + a.id.to_string()},
    };
    for (const Case& c : cases) {
        Status r = check_device_metadata(roster, c.list);
        if (c.expected.empty()) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().message(), c.expected) << c.what;
        }
    }
}

TEST_F(DeviceMetadataTest, NamesAreSanitised) {
    AccountDevice d = device(a.id, DeviceState::active);
    // The invisible override goes first and does not use up the limit: 101 characters become 100,
    // which are then cut to 80.
    d.name = "\u202E" + std::string(100, 'x');
    // Platforms have the shorter limit of 40, so 50 letters lose ten and the line feed disappears
    // as well.
    d.platform = std::string(50, 'y') + "\n";
    d.added_at_ms = 5;
    d.last_seen_at_ms = 6;
    d.current = true;
    AccountDevice clean = sanitize_account_device_names(d);
    EXPECT_EQ(clean.name, std::string(80, 'x'));
    EXPECT_EQ(clean.platform, std::string(40, 'y'));
    // Starting from d and replacing just the two texts shows that id, state, times and the current
    // flag pass through unchanged.
    AccountDevice expected = d;
    expected.name = clean.name;
    expected.platform = clean.platform;
    EXPECT_EQ(clean, expected);
    // Once the zero-width character and the spaces are gone nothing is left, so the fallback text
    // stands in, as it does for the empty platform.
    d.name = " \u200B ";
    d.platform = "";
    clean = sanitize_account_device_names(d);
    EXPECT_EQ(clean.name, "Unknown device");
    EXPECT_EQ(clean.platform, "Unknown device");
}

}  // namespace
}  // namespace quorvel::trust
