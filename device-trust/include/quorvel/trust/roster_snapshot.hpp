#pragma once
// The verified roster as it is kept between runs: one compact JSON text, always
// the same for the same roster, and its labelled digest, which is stored with the
// pinned checkpoint so that a changed snapshot is never used.

#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"
#include "quorvel/trust/chain.hpp"

namespace quorvel::trust {

// A state text as the store keeps it and the snapshot writes it (records::to_text):
// "active", "incomplete", "pending_key_setup" (incomplete), "security_blocked",
// "revoked"; any other text gives "invalid roster state".
Result<DeviceState> parse_roster_state(std::string_view text);

// Compact JSON: members in fixed order, devices by ascending id bytes, fingerprints
// by ascending bytes, no white space.
std::string write_verified_roster(const VerifiedRoster& roster);
// Members by name in any order; a missing or repeated member, a wrong type or an
// integer out of range is refused; unknown members are skipped.
Result<VerifiedRoster> read_verified_roster(std::string_view json);

struct RosterSnapshot {
    std::string json;
    Hash32 commitment{};
};

// The JSON text and its digest under "ZELT1/verified-roster-snapshot".
Result<RosterSnapshot> roster_snapshot_digest(const VerifiedRoster& roster);

}  // namespace quorvel::trust
