/*
 * Writes a verified roster as one JSON text, reads such a text back, and hashes the text into a
 * commitment. Writing appends to a string in a fixed member order, and since the commitment covers
 * those exact bytes, a change of order, spacing or number form changes it. Reading parses the text
 * into a tree, picks members by name, converts them one by one and returns the first failure, so
 * no half-filled roster gets out. Reading is looser than writing: a text with reordered or unknown
 * members is accepted but would be written back differently.
 */
#include "quorvel/trust/roster_snapshot.hpp"

#include <limits>

#include "quorvel/json/tree.hpp"

namespace quorvel::trust {
namespace {

using json::describe_json;
using json::JsonNode;

// ------------------------------------------------------------------- writing

void write_bytes(std::string& out, ByteView bytes) {
    // Bytes go out as decimal numbers, so 0, 10, 255 becomes [0,10,255]; read_array32 takes this
    // form back.
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bytes[i]);
    }
    out += ']';
}

// Nothing is escaped here, which works because the values are UUID text and numbers. A free-text
// member would need JSON escaping first.
void write_checkpoint(std::string& out, const TrustCheckpoint& c) {
    out += "{\"account_id\":\"" + c.account_id.to_string() + "\",\"sequence\":";
    out += std::to_string(c.sequence);
    out += ",\"head_hash\":";
    write_bytes(out, c.head_hash);
    out += ",\"revocation_epoch\":" + std::to_string(c.revocation_epoch) + "}";
}

void write_device(std::string& out, const VerifiedDevice& d) {
    out += "{\"device_id\":\"" + d.device_id.to_string() + "\",\"signing_key\":";
    write_bytes(out, d.signing_key);
    out += ",\"olm_key\":";
    write_bytes(out, d.olm_key);
    out += ",\"key_version\":" + std::to_string(d.key_version);
    // The state text goes between the quotes as it is, and must be a word parse_roster_state
    // knows, or the written roster cannot be read again.
    out += ",\"state\":\"";
    out += records::to_text(d.state);
    out += "\"}";
}

// ------------------------------------------------------------------- reading

Error invalid_type(const JsonNode& node, std::string_view expected) {
    return Error("invalid type: " + describe_json(node) + ", expected " + std::string(expected));
}

// The members of a record by name; a repeated or missing one is refused and
// unknown ones are skipped.
class Members {
  public:
    // Finds each wanted member by a linear search and stores it at the position of its name in
    // `names`. Callers index by that position, so reordering the list means changing the indexes
    // too.
    static Result<Members> of(const JsonNode& node, std::string_view record,
                              std::initializer_list<std::string_view> names) {
        if (node.kind != JsonNode::Kind::object) return invalid_type(node, record);
        Members m;
        m.names_.assign(names.begin(), names.end());
        m.found_.assign(m.names_.size(), nullptr);
        // Keys and items are parallel lists: items[k] is the value of keys[k].
        for (std::size_t k = 0; k < node.keys.size(); ++k) {
            const std::string& key = node.keys[k];
            const JsonNode& value = node.items[k];
            for (std::size_t i = 0; i < m.names_.size(); ++i) {
                if (key != m.names_[i]) continue;
                // A filled slot doubles as the "seen" mark, so a repeat is refused even when both
                // values are equal.
                if (m.found_[i]) return Error("duplicate field `" + key + "`");
                m.found_[i] = &value;
            }
        }
        // Runs in the order of `names`, so an empty checkpoint object is reported as missing
        // `account_id`.
        for (std::size_t i = 0; i < m.names_.size(); ++i) {
            if (!m.found_[i]) return Error("missing field `" + std::string(m.names_[i]) + "`");
        }
        return m;
    }
    // There is no bounds check, but a slot within range is non-null because of() has refused
    // missing members.
    const JsonNode& operator[](std::size_t i) const { return *found_[i]; }

  private:
    // Views of the caller's names, which are string literals here and so outlive the call.
    std::vector<std::string_view> names_;
    // Borrowed pointers into the node given to of(); that node must outlive this object.
    std::vector<const JsonNode*> found_;
};

// A negative or too large number is an "invalid value", while any other kind of node is an
// "invalid type". For u8, 255 passes and 256 is refused.
template <class T>
Result<T> read_unsigned(const JsonNode& node, std::string_view type_name) {
    if (node.kind == JsonNode::Kind::negative ||
        (node.kind == JsonNode::Kind::unsigned_int &&
         node.unsigned_int > std::numeric_limits<T>::max())) {
        return Error("invalid value: " + describe_json(node) + ", expected " +
                     std::string(type_name));
    }
    if (node.kind != JsonNode::Kind::unsigned_int) return invalid_type(node, type_name);
    // The range test above must come first: cast to u8 without it, 256 would silently become 0.
    return static_cast<T>(node.unsigned_int);
}

Result<std::array<std::uint8_t, 32>> read_array32(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::array) return invalid_type(node, "an array of length 32");
    // The loop below indexes 32 items without looking at the size, so the exact length has to be
    // settled here.
    if (node.items.size() != 32) {
        return Error("invalid length " + std::to_string(node.items.size()) +
                     ", expected an array of length 32");
    }
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto b = read_unsigned<std::uint8_t>(node.items[i], "u8");
        if (!b) return std::move(b).error();
        out[i] = *b;
    }
    return out;
}

// Other layouts that Uuid::parse accepts, such as upper case or braces, pass too, but are written
// back hyphenated in lower case.
Result<Uuid> read_uuid(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::string) return invalid_type(node, "a UUID string");
    return Uuid::parse(node.text);
}

Result<TrustCheckpoint> read_checkpoint(const JsonNode& node) {
    auto m = Members::of(node, "struct TrustCheckpoint",
                         {"account_id", "sequence", "head_hash", "revocation_epoch"});
    if (!m) return std::move(m).error();
    TrustCheckpoint c;
    // The indexes here and below follow the name list given to Members::of: 0 is account_id, 3 is
    // revocation_epoch.
    auto account = read_uuid((*m)[0]);
    if (!account) return std::move(account).error();
    c.account_id = *account;
    auto sequence = read_unsigned<std::uint64_t>((*m)[1], "u64");
    if (!sequence) return std::move(sequence).error();
    c.sequence = *sequence;
    auto head = read_array32((*m)[2]);
    if (!head) return std::move(head).error();
    c.head_hash = *head;
    auto epoch = read_unsigned<std::uint64_t>((*m)[3], "u64");
    if (!epoch) return std::move(epoch).error();
    c.revocation_epoch = *epoch;
    return c;
}

Result<DeviceState> read_state(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::string) return invalid_type(node, "enum DeviceState");
    auto state = parse_roster_state(node.text);
    if (!state) {
        // Replaces the fixed message of parse_roster_state with one that quotes the text and lists
        // the accepted words.
        return Error("unknown variant `" + node.text +
                     "`, expected one of `active`, `incomplete`, `security_blocked`, `revoked`");
    }
    return *state;
}

Result<VerifiedDevice> read_device(const JsonNode& node) {
    auto m = Members::of(node, "struct VerifiedDevice",
                         {"device_id", "signing_key", "olm_key", "key_version", "state"});
    if (!m) return std::move(m).error();
    VerifiedDevice d;
    auto id = read_uuid((*m)[0]);
    if (!id) return std::move(id).error();
    d.device_id = *id;
    auto signing = read_array32((*m)[1]);
    if (!signing) return std::move(signing).error();
    d.signing_key = *signing;
    auto olm = read_array32((*m)[2]);
    if (!olm) return std::move(olm).error();
    d.olm_key = *olm;
    auto version = read_unsigned<std::uint32_t>((*m)[3], "u32");
    if (!version) return std::move(version).error();
    d.key_version = *version;
    auto state = read_state((*m)[4]);
    if (!state) return std::move(state).error();
    d.state = *state;
    return d;
}

}  // namespace

Result<DeviceState> parse_roster_state(std::string_view text) {
    auto state = records::device_state_from_text(text);
    if (!state) return Error("invalid roster state");
    return *state;
}

// Devices and fingerprints appear in the iteration order of their containers, so equal rosters
// give equal text, and thus equal commitments, only while that order depends on the contents
// alone.
std::string write_verified_roster(const VerifiedRoster& roster) {
    std::string out;
    // Only an estimate to save reallocations; the string grows if it falls short. A fingerprint
    // takes at most 129 characters (32 three-digit numbers, 31 commas, 2 brackets), plus a
    // separating comma: 130.
    out.reserve(256 + roster.devices.size() * 320 + roster.revoked_fingerprints.size() * 130);
    out += "{\"checkpoint\":";
    write_checkpoint(out, roster.checkpoint);
    out += ",\"devices\":{";
    bool first = true;
    for (const auto& [id, device] : roster.devices) {
        if (!first) out += ',';
        first = false;
        // The name is taken from the record rather than the map key, so both agree in the text, as
        // read_verified_roster demands.
        out += '"' + device.device_id.to_string() + "\":";
        write_device(out, device);
    }
    out += "},\"revoked_fingerprints\":[";
    // Must be reset, or the list would open with a comma whenever a device was written.
    first = true;
    for (const Hash32& fingerprint : roster.revoked_fingerprints) {
        if (!first) out += ',';
        first = false;
        write_bytes(out, fingerprint);
    }
    out += "]}";
    return out;
}

Result<VerifiedRoster> read_verified_roster(std::string_view json) {
    // The tree owns the nodes that `m` points into, so it has to stay alive until the end of the
    // function.
    auto tree = json::parse_json_tree(json);
    if (!tree) return std::move(tree).error();
    auto m = Members::of(*tree, "struct VerifiedRoster",
                         {"checkpoint", "devices", "revoked_fingerprints"});
    if (!m) return std::move(m).error();
    VerifiedRoster roster;
    auto checkpoint = read_checkpoint((*m)[0]);
    if (!checkpoint) return std::move(checkpoint).error();
    roster.checkpoint = *checkpoint;

    const JsonNode& devices = (*m)[1];
    if (devices.kind != JsonNode::Kind::object) return invalid_type(devices, "a map");
    for (std::size_t k = 0; k < devices.keys.size(); ++k) {
        const std::string& key = devices.keys[k];
        const JsonNode& value = devices.items[k];
        auto id = Uuid::parse(key);
        if (!id) return std::move(id).error();
        auto device = read_device(value);
        if (!device) return std::move(device).error();
        // Lookups go by the key; a key naming another device would attach one
        // device's keys and state to a different id.
        if (device->device_id != *id) {
            return Error("device `" + key + "` holds the record of device " +
                         device->device_id.to_string());
        }
        // Compares parsed ids, so the same UUID spelled once in upper and once in lower case
        // counts as a duplicate although the JSON names differ.
        if (!roster.devices.emplace(*id, *device).second) {
            return Error("duplicate device `" + key + "`");
        }
    }

    const JsonNode& revoked = (*m)[2];
    if (revoked.kind != JsonNode::Kind::array) return invalid_type(revoked, "a sequence");
    for (const JsonNode& item : revoked.items) {
        auto fingerprint = read_array32(item);
        if (!fingerprint) return std::move(fingerprint).error();
        // The result of insert is not looked at, so a repeated fingerprint is no error, unlike a
        // repeated device.
        roster.revoked_fingerprints.insert(*fingerprint);
    }
    return roster;
}

Result<RosterSnapshot> roster_snapshot_digest(const VerifiedRoster& roster) {
    RosterSnapshot snapshot;
    snapshot.json = write_verified_roster(roster);
    // Hashes the stored string itself, so this must follow the assignment above. To check a
    // commitment, hash the kept text rather than a rewritten one.
    snapshot.commitment = labelled_hash(labels::kVerifiedRosterSnapshot, {as_bytes(snapshot.json)});
    return snapshot;
}

}  // namespace quorvel::trust
