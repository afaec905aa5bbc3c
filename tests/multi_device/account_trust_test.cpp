// Account trust fetch and genesis against the loopback server, whose trust code is an
// independent Python implementation of the same byte layouts.

#include <sqlite3.h>

#include <boost/asio/detached.hpp>
#include <functional>

#include "quorvel/base/time.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/trust/roster_snapshot.hpp"
#include "trust_test_support.hpp"

namespace quorvel::testing {
namespace {

using multi_device::AccountTrustState;

constexpr const char* kTrustPath = "/v2/account/trust";
constexpr const char* kDevicesPath = "/v2/account/devices";
constexpr const char* kGenesisPath = "/v2/account/trust/genesis";

// Adds the local side to the server fixture: the account row, the crypto snapshot and a way to
// look at the stored identity. The helpers open the device's own store file by its path, so they
// see what the code under test has written.
class AccountTrustTest : public TrustServerTest {
  protected:
    // Storing and reading must use the same key, so both helpers take it from here, and the
    // genesis test passes the same one to establish_account_trust.
    static std::array<std::uint8_t, 32> pickle_key() {
        std::array<std::uint8_t, 32> key{};
        key.fill(0x3c);
        return key;
    }
    static void save_account(const TestDevice& device, const std::string& name) {
        ASSERT_TRUE(store::save_local_account(store::ClientStore{device.store_path},
                                              {device.user_id, device.device_id, name}));
    }
    // Stores the device's identity as its crypto snapshot under pickle_key().
    static void store_identity(const TestDevice& device) {
        const auto key = pickle_key();
        auto snapshot = crypto::encode_encrypted_snapshot(device.identity, crypto::PickleKey(key));
        ASSERT_TRUE(snapshot.ok());
        ASSERT_TRUE(store::save_crypto_snapshot(store::ClientStore{device.store_path},
                                                as_bytes(*snapshot)));
    }
    // Turns each load failure into nullopt, so a missing snapshot and one that does not open look
    // alike. The tests use it to show that no usable identity was left behind.
    static std::optional<crypto::E2eeIdentity> stored_identity(const TestDevice& device) {
        const auto key = pickle_key();
        auto identity = crypto_state::load_e2ee_identity(store::ClientStore{device.store_path},
                                                         crypto::PickleKey(key));
        if (!identity) return std::nullopt;
        return std::move(*identity);
    }
};

// Follows one device through a first fetch, a fetch with nothing new and an extension, comparing
// the returned roster with what the store holds after each step.
TEST_F(AccountTrustTest, ChainBuiltByServerVerifiesStoresAndExtends) {
    TestDevice device = new_device();
    // The server's device name carries invisible and control characters.
    build_chain(
        device,
        {bj::object{{"action", "genesis"},
                    {"actor", "s1"},
                    {"name", "Ноут\xE2\x80\x8B  бук\x07"},
                    {"platform", " linux \t x64 "}},
         bj::object{{"action", "add"}, {"actor", "s1"}, {"subject_device", subject_of(device)}}});

    auto first = fetch(device);
    ASSERT_TRUE(first.ok()) << first.error().full();
    // The genesis is sequence 1 and the admission of this device is sequence 2.
    EXPECT_EQ(first->roster.checkpoint.sequence, 2u);
    EXPECT_EQ(first->roster.checkpoint.account_id, device.user_id);
    ASSERT_EQ(first->roster.devices.size(), 2u);
    EXPECT_EQ(first->roster.devices.at(device.device_id).signing_key, device.keys.ed25519);
    ASSERT_EQ(first->devices.size(), 2u);
    // The zero-width space and the bell character are gone and the two spaces became one. The
    // platform " linux \t x64 " is trimmed and its inner run of blanks collapses in the same way,
    // giving "linux x64".
    EXPECT_EQ(first->devices[0].name, "Ноут бук");
    EXPECT_EQ(first->devices[0].platform, "linux x64");
    // The list follows the order of admission: the founder at index 0, this device at index 1.
    EXPECT_TRUE(first->devices[1].current);

    Stored pinned = stored(device);
    ASSERT_TRUE(pinned.checkpoint.has_value());
    EXPECT_EQ(pinned.checkpoint->sequence, 2u);
    // The pin must hold the head of the chain that was just verified, because the next suffix has
    // to link to exactly this hash.
    EXPECT_EQ(pinned.checkpoint->head_hash, first->roster.checkpoint.head_hash);
    EXPECT_EQ(pinned.devices.size(), 2u);

    // Nothing new: the pin stays and the request names it.
    auto again = fetch(device);
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(stored(device), pinned);
    auto asked = server().requests(kTrustPath);
    // One request for each fetch so far. Without a pin the client asks from 0, which brings the
    // whole chain; with the pin at 2 it asks only for what follows.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(str(asked[0].at("query")), "after_sequence=0");
    EXPECT_EQ(str(asked[1].at("query")), "after_sequence=2");

    // The founder leaves: the suffix moves the pin forward.
    build_chain(device, {bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}}});
    auto extended = fetch(device);
    ASSERT_TRUE(extended.ok()) << extended.error().full();
    // The revocation is sequence 3 and also raises the revocation epoch from 0 to 1; the admission
    // before it had only raised the sequence.
    EXPECT_EQ(extended->roster.checkpoint.sequence, 3u);
    EXPECT_EQ(extended->roster.checkpoint.revocation_epoch, 1u);
    EXPECT_EQ(stored(device).checkpoint->sequence, 3u);
    // Still 2 after the founder has left: a revocation does not shrink the stored list.
    EXPECT_EQ(stored(device).devices.size(), 2u);
    // The stored chain still verifies against the new pin.
    auto reloaded = multi_device::load_pinned_roster(device.store_path);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().full();
    // The first star takes the value out of the Result, the second reaches the roster inside it.
    // Equality with the fetched roster shows that the stored transitions and the pin moved
    // together.
    EXPECT_EQ(**reloaded, extended->roster);
}

// Runs a locally built genesis through the server: accepted, repeated without harm, read back as a
// chain of one, and then a second, different genesis refused.
TEST_F(AccountTrustTest, GenesisMadeHereIsAcceptedByTheServerAndFetched) {
    TestDevice device = new_device("Анна");
    // The keys state who the founder is and the identity signs for them, so the two have to belong
    // together for the genesis to verify.
    auto genesis = multi_device::build_genesis_transition(device.user_id, device.keys,
                                                          now_unix_ms(), device.identity);
    ASSERT_TRUE(genesis.ok()) << genesis.error().full();
    EXPECT_EQ(genesis->transition.sequence, 1u);
    EXPECT_EQ(genesis->transition.subject_olm_key, device.keys.curve25519);

    // The name ends in a right-to-left override character. The server must receive it without that
    // character, which the check on the posted name below shows.
    auto posted = run_async(multi_device::create_trust_genesis(context(device), *genesis,
                                                               "Анна\xE2\x80\xAE", "windows"));
    ASSERT_TRUE(posted.ok()) << posted.error().full();
    // Posting the same genesis again is a repeat the server recognises.
    auto repeated =
        run_async(multi_device::create_trust_genesis(context(device), *genesis, "Анна", "windows"));
    ASSERT_TRUE(repeated.ok()) << repeated.error().full();

    auto state = server().control("trust_state", {{"user_id", device.user_id.to_string()}});
    auto body = state.at("genesis_posts").as_array().at(0).as_object();
    Uuid nonce;
    // Reads the genesis nonce as the bytes of a UUID. The idempotency key is therefore fixed by
    // the genesis itself, and posting the same genesis again sends the same key without the client
    // having to remember one.
    std::copy(genesis->transition.nonce.begin(), genesis->transition.nonce.end(),
              nonce.bytes.begin());
    EXPECT_EQ(str(body.at("idempotency_key")), nonce.to_string());
    EXPECT_EQ(str(body.at("name")), "Анна");
    EXPECT_EQ(str(body.at("platform")), "windows");
    // Pins the number of posted fields, so a field that is added or dropped fails here even when
    // the three compared above are right.
    EXPECT_EQ(body.size(), 5u);

    auto fetched = fetch(device);
    ASSERT_TRUE(fetched.ok()) << fetched.error().full();
    EXPECT_EQ(fetched->roster.checkpoint.sequence, 1u);
    // With a single transition in the chain, the head hash is simply the hash of that transition.
    EXPECT_EQ(fetched->roster.checkpoint.head_hash, trust::hash_transition(*genesis));

    // Another genesis for an account that has a chain is refused by the server.
    auto other = multi_device::build_genesis_transition(device.user_id, device.keys, now_unix_ms(),
                                                        device.identity);
    ASSERT_TRUE(other.ok());
    // Account, keys and identity are the same as before, but each build draws a new nonce. This is
    // therefore a competing genesis with its own idempotency key, and not a repeat.
    EXPECT_NE(other->transition.nonce, genesis->transition.nonce);
    auto refused =
        run_async(multi_device::create_trust_genesis(context(device), *other, "Анна", "windows"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "account trust genesis rejected");
}

// Checks the three conditions a genesis has to meet before it is sent, with one genesis that
// breaks each: the device id, the keys and the signature.
TEST_F(AccountTrustTest, GenesisIsRefusedWhenNotBoundToThisDevice) {
    TestDevice device = new_device();
    TestDevice stranger = new_device();
    // Consistent in itself, since the stranger's identity signs for the stranger's keys; it simply
    // names another device than the context does.
    auto foreign = multi_device::build_genesis_transition(device.user_id, stranger.keys,
                                                          now_unix_ms(), stranger.identity);
    ASSERT_TRUE(foreign.ok());
    // Same device id, but keys that are not this device's.
    crypto::LocalIdentityKeys relabelled = stranger.keys;
    // With the id relabelled, a comparison of device ids alone would let this genesis through, so
    // the refusal has to come from comparing the keys.
    relabelled.device_id = device.device_id;
    auto disguised = multi_device::build_genesis_transition(device.user_id, relabelled,
                                                            now_unix_ms(), stranger.identity);
    ASSERT_TRUE(disguised.ok());
    auto forged = multi_device::build_genesis_transition(device.user_id, device.keys, now_unix_ms(),
                                                         device.identity);
    ASSERT_TRUE(forged.ok());
    // Flips the lowest bit of one signature byte after the build. Id and keys still match this
    // device, so only the signature check can refuse it.
    forged->signature[5] ^= 1;

    struct Case {
        const char* name;
        trust::TransitionElement genesis;
        const char* text;
    } cases[] = {
        {"other device id", *foreign, "genesis is not bound to the current device"},
        {"other keys", *disguised, "genesis is not bound to the current device"},
        {"bad signature", *forged, "invalid local genesis signature"},
    };
    for (const auto& c : cases) {
        auto result = run_async(
            multi_device::create_trust_genesis(context(device), c.genesis, "n", "windows"));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.text) << c.name;
    }
    // The requests are counted over all three cases: each refusal happens locally, before anything
    // goes to the server.
    EXPECT_EQ(server().requests(kGenesisPath).size(), 0u);
}

// The reply has to repeat the account, sequence 1 and the head hash of the genesis that was sent.
// Each mismatch case changes one of these and keeps the others right.
TEST_F(AccountTrustTest, GenesisReplyMustDescribeThisGenesis) {
    TestDevice device = new_device();
    auto genesis = multi_device::build_genesis_transition(device.user_id, device.keys,
                                                          now_unix_ms(), device.identity);
    ASSERT_TRUE(genesis.ok());
    // Computed from the local genesis, so the replies below can carry the correct head wherever
    // another field is the one under test.
    std::string right_head = encode_base64url(trust::hash_transition(*genesis));
    trust::Hash32 other{};
    // Encodes to well-formed base64url of the right length, so the reply that carries it is
    // refused for naming another head and not for its form.
    other[0] = 1;
    struct Case {
        const char* name;
        bj::value body;
        int status;
        const char* text;
    } cases[] = {
        {"sequence 2",
         bj::object{
             {"account_id", device.user_id.to_string()},
             {"trust", {{"sequence", 2}, {"head_hash", right_head}, {"revocation_epoch", 0}}}},
         200, "account trust genesis response mismatch"},
        {"other head",
         bj::object{
             {"account_id", device.user_id.to_string()},
             {"trust",
              {{"sequence", 1}, {"head_hash", encode_base64url(other)}, {"revocation_epoch", 0}}}},
         200, "account trust genesis response mismatch"},
        {"other account",
         bj::object{
             {"account_id", Uuid::new_v4().to_string()},
             {"trust", {{"sequence", 1}, {"head_hash", right_head}, {"revocation_epoch", 0}}}},
         200, "account trust genesis response mismatch"},
        {"padded head",
         bj::object{{"account_id", device.user_id.to_string()},
                    {"trust",
                     {{"sequence", 1}, {"head_hash", right_head + "="}, {"revocation_epoch", 0}}}},
         200, "invalid unpadded base64url"},
        {"not a record", bj::value("{\"accepted\":true}"), 200, "decode account trust genesis"},
        {"conflict", bj::value("{}"), 409, "account trust genesis rejected"},
    };
    for (const auto& c : cases) {
        // Removes the answer of the previous case first, so that the one served next is the only
        // one in force.
        server().control("clear_injections");
        serve(kGenesisPath, c.body, c.status, "POST");
        auto result = run_async(
            multi_device::create_trust_genesis(context(device), *genesis, "n", "windows"));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.text) << c.name;
    }
    server().control("clear_injections");
    // A dropped connection gives no status to judge, so the error names the attempt, while the 409
    // above is reported as a rejection. A caller can tell from this whether the server has
    // answered.
    inject({{"path", kGenesisPath}, {"drop", true}});
    auto dropped =
        run_async(multi_device::create_trust_genesis(context(device), *genesis, "n", "windows"));
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().message(), "create account trust genesis");
}

// Founding an account is allowed on one answer only, a chain that the server reports as empty. The
// test goes through the failures first, then the missing account, a new identity, an existing
// chain and an identity stored earlier.
TEST_F(AccountTrustTest, GenesisOnlyWhenTheServerHasNoChain) {
    const std::array<std::uint8_t, 32> key = pickle_key();
    // Each failure of the first fetch leaves no genesis behind and stores nothing, not even
    // an identity: the account and the identity are needed only for a genesis.
    struct Case {
        const char* name;
        bj::object rule;
        const char* text;
    } failures[] = {
        {"trust 500",
         {{"path", kTrustPath}, {"status", 500}, {"body", "{}"}},
         "account trust chain rejected"},
        {"trust dropped", {{"path", kTrustPath}, {"drop", true}}, "fetch account trust chain"},
        {"trust stalled", {{"path", kTrustPath}, {"stall", true}}, "fetch account trust chain"},
        {"trust garbage",
         {{"path", kTrustPath}, {"status", 200}, {"body", "[1,"}},
         "decode account trust chain"},
        {"devices 503",
         {{"path", kDevicesPath}, {"status", 503}, {"body", "{}"}},
         "account devices rejected"},
        {"devices dropped", {{"path", kDevicesPath}, {"drop", true}}, "fetch account devices"},
    };
    for (const auto& c : failures) {
        // A new device for each case keeps the store empty, so the two checks on stored state
        // speak about this failure alone.
        TestDevice device = new_device();
        // With the account in place, the missing genesis can be explained only by the failed fetch
        // and not by a missing account.
        save_account(device, "Имя");
        server().control("clear_injections");
        // The request log is shared by the whole server, so it is emptied before each case; the
        // count of genesis posts then belongs to this case.
        server().control("clear_requests");
        inject(c.rule);
        auto result = run_async(
            multi_device::establish_account_trust(context(device, false), key, "windows"));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.text) << c.name;
        // Treating an error as "no chain yet" would found a second chain for an account that may
        // already have one, so a failure must end without a post.
        EXPECT_EQ(server().requests(kGenesisPath).size(), 0u) << c.name;
        EXPECT_FALSE(stored(device).checkpoint.has_value()) << c.name;
        EXPECT_FALSE(stored_identity(device).has_value()) << c.name;
    }

    // A new account's empty chain is the one answer that founds it.
    server().control("clear_injections");
    TestDevice fresh = new_device();
    // A plain fetch reports the empty chain as an error and founds nothing; only
    // establish_account_trust goes on from there.
    auto plain = fetch(fresh);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), "trust chain is empty");
    EXPECT_FALSE(stored(fresh).checkpoint.has_value());

    // The genesis needs the local account.
    auto no_account =
        run_async(multi_device::establish_account_trust(context(fresh, false), key, "windows"));
    ASSERT_FALSE(no_account.ok());
    // The account is looked up before an identity is made, as the check below shows: the refused
    // attempt leaves no identity in the store.
    EXPECT_EQ(no_account.error().message(), "local account is unavailable for trust genesis");
    EXPECT_EQ(server().requests(kGenesisPath).size(), 0u);
    EXPECT_FALSE(stored_identity(fresh).has_value());

    // A first device has no identity yet: it is made, stored, and signs the genesis.
    save_account(fresh, "Имя\xE2\x80\x8B");
    // The invisible character at the end of the saved name is there to show that the account's
    // name is cleaned on its way into the genesis post.
    auto founded =
        run_async(multi_device::establish_account_trust(context(fresh, false), key, "windows"));
    ASSERT_TRUE(founded.ok()) << founded.error().full();
    EXPECT_EQ(founded->roster.checkpoint.sequence, 1u);
    EXPECT_EQ(stored(fresh).checkpoint->sequence, 1u);
    // Nothing was posted since the log was last cleared in the failure loop, so this count of 1 is
    // the founding itself.
    EXPECT_EQ(server().requests(kGenesisPath).size(), 1u);
    auto identity = stored_identity(fresh);
    ASSERT_TRUE(identity.has_value());
    // The keys are read back from the stored snapshot and compared with those in the verified
    // roster. Had the genesis been signed by an identity that was not saved, the chain would name
    // keys this device no longer holds.
    auto made_keys = *crypto::parse_local_identity_keys(*identity);
    const auto& founder = founded->roster.devices.at(fresh.device_id);
    EXPECT_EQ(founder.signing_key, made_keys.ed25519);
    EXPECT_EQ(founder.olm_key, made_keys.curve25519);
    auto state = server().control("trust_state", {{"user_id", fresh.user_id.to_string()}});
    auto body = state.at("genesis_posts").as_array().at(0).as_object();
    EXPECT_EQ(str(body.at("name")), "Имя");
    EXPECT_EQ(str(body.at("platform")), "windows");

    // With a chain in place nothing more is founded.
    auto again =
        run_async(multi_device::establish_account_trust(context(fresh, false), key, "windows"));
    ASSERT_TRUE(again.ok()) << again.error().full();
    // Still 1: the second call found the chain on the server and took it as it is.
    EXPECT_EQ(server().requests(kGenesisPath).size(), 1u);

    // An identity stored before (a start that ended after creating it) signs the genesis.
    TestDevice prepared = new_device();
    save_account(prepared, "Второй");
    // Saved before the call, so the store already holds an identity when the empty chain is seen.
    store_identity(prepared);
    auto kept = run_async(multi_device::establish_account_trust(context(prepared), key, "windows"));
    ASSERT_TRUE(kept.ok()) << kept.error().full();
    // The founder's key is the one stored beforehand. A newly made identity would show another key
    // here and would have replaced one that peers may already know.
    EXPECT_EQ(kept->roster.devices.at(prepared.device_id).signing_key, prepared.keys.ed25519);
}

// Answers of a dishonest server: each is refused with its text and nothing is stored.
using Mutation = std::function<void(bj::object& trust, bj::object& devices)>;

// Returns a reference into the answer, so a mutation edits the transitions in place.
bj::array& transitions(bj::object& trust) { return trust.at("transitions").as_array(); }

// Changes one base64url character of a text so that it still decodes canonically.
std::string flip_first(std::string text) {
    // The replacement must differ from the old character, hence the two-way choice: "AQ" becomes
    // "BQ" and "xQ" becomes "AQ". The first character carries six full data bits, whereas the last
    // may hold padding bits that a canonical text keeps at zero.
    text[0] = text[0] == 'A' ? 'B' : 'A';
    return text;
}

// Serves an honest answer with one change at a time to a device without a pin. The cases cover the
// transitions, the two trust summaries and the device list, and each expects the message of the
// check that has to catch it.
TEST_F(AccountTrustTest, FirstFetchRefusesTamperedAnswers) {
    struct Case {
        const char* name;
        Mutation mutate;
        const char* text;
    } cases[] = {
        {"forged signature",
         [](bj::object& t, bj::object&) {
             // Index 1 is the admission of s2. The genesis before it stays intact, so the
             // verification gets past the first link.
             auto& sig = transitions(t)[1].as_object()["signature"];
             sig = flip_first(str(sig));
         },
         "trust transition signature invalid"},
        {"forged body",
         [](bj::object& t, bj::object&) {
             // Change the created time of the admission, keep its signature.
             auto& body = transitions(t)[1].as_object()["signed_bytes"];
             // Decoding, changing one bit and encoding again keeps the text canonical. The refusal
             // therefore comes from the signature, which no longer covers these bytes, and not
             // from the decoder.
             auto raw = *decode_base64url(str(body));
             raw[275] ^= 0x01;
             body = encode_base64url(raw);
         },
         "trust transition signature invalid"},
        {"reordered",
         [](bj::object& t, bj::object&) { std::swap(transitions(t)[0], transitions(t)[1]); },
         "incremental trust response is not contiguous"},
        {"reordered suffix",
         [](bj::object& t, bj::object&) { std::swap(transitions(t)[1], transitions(t)[2]); },
         "invalid trust transition successor"},
        {"missing link",
         [](bj::object& t, bj::object&) { transitions(t).erase(transitions(t).begin() + 1); },
         "invalid trust transition successor"},
        {"not from genesis",
         [](bj::object& t, bj::object&) { transitions(t).erase(transitions(t).begin()); },
         "incremental trust response is not contiguous"},
        {"empty chain", [](bj::object& t, bj::object&) { transitions(t).clear(); },
         "trust chain is empty"},
        {"non-canonical transition text",
         [](bj::object& t, bj::object&) {
             // The padding sign alone makes the text non-canonical, although the transition it
             // carries is unchanged; the refusal comes at decoding, before a signature is looked
             // at.
             auto& body = transitions(t)[0].as_object()["signed_bytes"];
             body = str(body) + "=";
         },
         "decode trust transition"},
        {"summary one ahead",
         [](bj::object& t, bj::object&) { t["sequence"] = t.at("sequence").to_number<int>() + 1; },
         "server trust checkpoint does not match verified chain"},
        {"device summary of another head",
         [](bj::object&, bj::object& d) {
             // The device answer carries its own trust summary. Only this copy is changed, which
             // shows that it is compared with the verified chain as well as the one in the trust
             // answer.
             auto& head = d["trust"].as_object()["head_hash"];
             head = flip_first(str(head));
         },
         "server trust checkpoint does not match verified chain"},
        {"summary head not canonical", [](bj::object& t, bj::object&) { t["head_hash"] = "AAAA"; },
         "non-canonical binary field"},
        {"devices of another account",
         [](bj::object&, bj::object& d) { d["account_id"] = Uuid::new_v4().to_string(); },
         "account device response binding mismatch"},
        {"devices for another device",
         [](bj::object&, bj::object& d) { d["current_device_id"] = Uuid::new_v4().to_string(); },
         "account device response binding mismatch"},
        {"device added by the server alone",
         [](bj::object&, bj::object& d) {
             // Starts from the founder's honest entry and changes only the id and the marker, so
             // the entry is well formed and its one fault is that no transition admitted the
             // device.
             auto extra = d["devices"].as_array()[0].as_object();
             extra["device_id"] = Uuid::new_v4().to_string();
             extra["current"] = false;
             d["devices"].as_array().push_back(extra);
         },
         "device metadata contradicts verified roster"},
        {"verified device left out",
         [](bj::object&, bj::object& d) {
             // Removes s1, which the chain still holds as active. The expected text ends in a
             // space because the message continues after it; the comparison below looks only at
             // the beginning.
             d["devices"].as_array().erase(d["devices"].as_array().begin());
         },
         "device metadata is missing verified device "},
        {"device listed twice",
         [](bj::object&, bj::object& d) {
             // Repeats s2, which is not the current device, so there is still exactly one marker
             // and the duplicate is the only thing wrong.
             d["devices"].as_array().push_back(d["devices"].as_array()[1]);
         },
         "device metadata contains a duplicate device"},
        {"marker on another device",
         [](bj::object&, bj::object& d) {
             // Moves the marker from this device at index 2 to s1 at index 0. There is still
             // exactly one, so counting markers would not be enough.
             d["devices"].as_array()[0].as_object()["current"] = true;
             d["devices"].as_array()[2].as_object()["current"] = false;
         },
         "device roster has invalid current-device marker"},
        {"marker on two devices",
         [](bj::object&, bj::object& d) {
             // This device at index 2 keeps its marker, which makes two.
             d["devices"].as_array()[0].as_object()["current"] = true;
         },
         "device roster has invalid current-device marker"},
        {"no marker",
         [](bj::object&, bj::object& d) {
             // Index 2 held the only marker, so none is left.
             d["devices"].as_array()[2].as_object()["current"] = false;
         },
         "device roster has invalid current-device marker"},
    };

    TestDevice device = new_device();
    // Four transitions, so that reordering and gaps inside the chain can be shown; the
    // device list is then s1 (active), s2 (revoked), this device (current).
    build_chain(
        device,
        {bj::object{{"action", "genesis"}, {"actor", "s1"}},
         bj::object{{"action", "add"}, {"actor", "s1"}, {"subject", "s2"}},
         bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s2"}},
         bj::object{{"action", "add"}, {"actor", "s1"}, {"subject_device", subject_of(device)}}});
    // Taken once from sequence 0, so it holds all four transitions; the cases work on copies of
    // it.
    const bj::object honest = view(device, 0);

    for (const auto& c : cases) {
        // Both objects are copied for each case, so a mutation cannot leak into the next one or
        // into the honest answer.
        bj::object trust = honest.at("trust").as_object();
        bj::object devices = honest.at("devices").as_object();
        c.mutate(trust, devices);
        server().control("clear_injections");
        serve(kTrustPath, trust);
        serve(kDevicesPath, devices);
        auto result = fetch(device);
        ASSERT_FALSE(result.ok()) << c.name;
        // rfind with start 0 can match only at position 0, which makes this a test for a prefix.
        EXPECT_EQ(result.error().message().rfind(c.text, 0), 0u)
            << c.name << ": " << result.error().full();
        // The same device serves all the cases. A pin left by one of them would turn the next
        // fetch into an extension, and the later cases would no longer test a first fetch.
        EXPECT_FALSE(stored(device).checkpoint.has_value()) << c.name;
        EXPECT_TRUE(stored(device).devices.empty()) << c.name;
    }

    // The honest answer is accepted after all of them.
    server().control("clear_injections");
    // Asks the real server with the same device, which shows that the refusals left nothing behind
    // that blocks a good answer. Sequence 4 counts the genesis, two admissions and one revocation.
    auto honest_result = fetch(device);
    ASSERT_TRUE(honest_result.ok()) << honest_result.error().full();
    EXPECT_EQ(honest_result->roster.checkpoint.sequence, 4u);
}

// Starts from a pin at sequence 2 and offers tampered suffixes, a full chain, forks and finally an
// older state. The pin may move only along transitions that follow from its own head.
TEST_F(AccountTrustTest, PinnedStateNeverMovesBackOrSideways) {
    TestDevice device = new_device();
    found_with(device);
    // Recorded while the chain ends at 2, so it has no transitions after the pin. It is correct
    // now and becomes the outdated answer in the rollback step at the end.
    const bj::object at_two = view(device, 2);
    ASSERT_TRUE(fetch(device).ok());

    // The founder leaves; the honest extension is what the forks below are compared with.
    build_chain(device, {bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}}});
    // Asked from 2, this holds just transition 3, the founder's revocation; the full chain below
    // holds transitions 1 to 3.
    const bj::object honest_suffix = view(device, 2);
    const bj::object full_chain = view(device, 0);
    // The pin is still at 2 here, since the revocation has been built on the server but not
    // fetched by the device.
    const Stored pinned = stored(device);

    // A different chain of the same devices: same length, other head.
    server().control("trust_chain_reset", {{"user_id", device.user_id.to_string()}});
    // Founds the chain anew for the same devices. Sequences and members repeat, but the hashes
    // differ, so only the head can tell the two chains apart.
    found_with(device);
    // Ends at 2 like the pin and brings no transitions, so the head in its summary is the only
    // sign that it belongs to another chain.
    const bj::object fork_same_length = view(device, 2);
    build_chain(device, {bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}}});
    // Holds one transition with the expected sequence 3, which follows the fork's head and not the
    // pinned one. A check of sequence numbers alone would accept it.
    const bj::object fork_longer = view(device, 2);

    struct Case {
        const char* name;
        bj::object answer;
        Mutation mutate;
        const char* text;
    } cases[] = {
        {"forged suffix signature", honest_suffix,
         [](bj::object& t, bj::object&) {
             // Index 0 is now sequence 3, because the answer starts after the pin and not at the
             // genesis.
             auto& sig = transitions(t)[0].as_object()["signature"];
             sig = flip_first(str(sig));
         },
         "trust suffix signature invalid"},
        {"whole chain again", full_chain, [](bj::object&, bj::object&) {},
         "incremental trust response is not contiguous"},
        {"suffix left out", honest_suffix,
         [](bj::object& t, bj::object&) { transitions(t).clear(); },
         "server trust checkpoint does not match verified chain"},
        {"fork of the same length", fork_same_length, [](bj::object&, bj::object&) {},
         "server trust checkpoint does not match verified chain"},
        {"longer fork", fork_longer, [](bj::object&, bj::object&) {},
         "trust suffix is not the unique successor of the pinned head"},
    };
    for (const auto& c : cases) {
        bj::object trust = c.answer.at("trust").as_object();
        bj::object devices = c.answer.at("devices").as_object();
        c.mutate(trust, devices);
        server().control("clear_injections");
        serve(kTrustPath, trust);
        serve(kDevicesPath, devices);
        auto result = fetch(device);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.text) << c.name << ": " << result.error().full();
        // Compares the whole stored state and not just the sequence, so a refused answer may not
        // change the head or the devices either.
        EXPECT_EQ(stored(device), pinned) << c.name;
    }

    // Rollback: after the honest extension the pin is at 3; the old state at 2 is refused.
    server().control("clear_injections");
    // The server itself holds the fork by now, so the honest extension has to be served from the
    // recorded answer.
    serve(kTrustPath, honest_suffix.at("trust"));
    serve(kDevicesPath, honest_suffix.at("devices"));
    ASSERT_TRUE(fetch(device).ok());
    const Stored at_three = stored(device);
    // Makes sure that the pin really moved from 2 to 3; otherwise the older answer below would be
    // no step back.
    ASSERT_EQ(at_three.checkpoint->sequence, 3u);
    server().control("clear_injections");
    // This very state was accepted at the start of the test. Now its summary says 2 while the pin
    // is at 3, and it brings no transitions to explain the difference.
    serve(kTrustPath, at_two.at("trust"));
    serve(kDevicesPath, at_two.at("devices"));
    auto rolled_back = fetch(device);
    ASSERT_FALSE(rolled_back.ok());
    EXPECT_EQ(rolled_back.error().message(),
              "server trust checkpoint does not match verified chain");
    EXPECT_EQ(stored(device), at_three);
}

// A pin whose roster snapshot is not committed: the stored chain is verified again
// against it, and the fetch commits that roster before it extends it. Without a stored
// chain there is no verified state to build on.
TEST_F(AccountTrustTest, PinWithoutCommittedRoster) {
    TestDevice device = new_device();
    found_with(device);
    auto first = fetch(device);
    ASSERT_TRUE(first.ok()) << first.error().full();
    // A copy of the roster at sequence 2, kept as the value that the rebuilt one has to equal.
    const trust::VerifiedRoster pinned = first->roster;
    // Clears the snapshot hash in the checkpoint row and deletes the snapshot itself, while the
    // pinned sequence and head and the stored transitions stay. It works through its own
    // connection to the same file, which it closes before the code under test opens the store
    // again.
    auto drop_snapshot = [&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(device.store_path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL; "
                               "DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    };
    drop_snapshot();
    // With the snapshot gone, the roster can come only from replaying the stored transitions up to
    // the pinned head.
    auto rebuilt = multi_device::load_pinned_roster(device.store_path);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().full();
    EXPECT_EQ(**rebuilt, pinned);

    // The fetch verifies the chain again, commits its roster and extends it.
    build_chain(device, {bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}}});
    auto extended = fetch(device);
    ASSERT_TRUE(extended.ok()) << extended.error().full();
    EXPECT_EQ(extended->roster.checkpoint.sequence, 3u);
    // Reads the committed snapshot directly for the new checkpoint. load_pinned_roster would not
    // do here, since it can also rebuild the roster from the chain and would hide a snapshot that
    // was not written.
    auto committed = store::load_verified_roster(store::ClientStore{device.store_path},
                                                 extended->roster.checkpoint);
    ASSERT_TRUE(committed.ok() && committed->has_value());
    EXPECT_EQ(**committed, extended->roster);

    // Neither a snapshot nor a chain: nothing to verify with.
    drop_snapshot();
    {
        sqlite3* db = nullptr;
        // Deletes the transitions as well, so the pin remains as a bare sequence and hash from
        // which no list of devices can be derived.
        ASSERT_EQ(sqlite3_open(device.store_path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(db, "DELETE FROM local_trust_transitions", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    const Stored before = stored(device);
    auto unavailable = multi_device::load_pinned_roster(device.store_path);
    ASSERT_FALSE(unavailable.ok());
    EXPECT_EQ(unavailable.error().message(), "verified roster state is unavailable");
    server().control("clear_requests");
    auto refused = fetch(device);
    ASSERT_FALSE(refused.ok());
    // The fetch fails with the same message as the load. It does not start over as a first fetch,
    // which would replace the pin with whatever chain the server presents.
    EXPECT_EQ(refused.error().message(), "verified roster state is unavailable");
    EXPECT_EQ(stored(device), before);
}

// Two fetches of the same device overlap: both read the same pin (or none), the slower
// one must not overwrite what the faster one stored.
TEST_F(AccountTrustTest, OverlappingFetchesStoreOnlyOnce) {
    struct Case {
        const char* name;
        bool pinned_first;
        std::vector<std::string> texts;  // the store notices the moved pin when it reads or writes
    } cases[] = {
        {"first pin", false, {"pinned trust checkpoint already exists"}},
        {"extension",
         true,
         {"pinned trust checkpoint changed while refreshing the roster",
          "stored trust checkpoint changed while loading roster"}},
    };
    for (const auto& c : cases) {
        TestDevice device = new_device();
        found_with(device);
        // The second case needs a stored pin and something new to fetch, so it fetches once and
        // then lets the founder leave. In the first case both fetches start without a pin.
        if (c.pinned_first) {
            ASSERT_TRUE(fetch(device).ok()) << c.name;
            build_chain(device,
                        {bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}}});
        }
        server().control("clear_injections");
        // The first device-list request is held back, so both fetches read the store first.
        inject({{"path", kDevicesPath}, {"delay_ms", 400}});
        // Both fetches run on this one thread and interleave where they wait for the network, so
        // the test itself needs no locking.
        boost::asio::io_context io;
        // Declared before the coroutines start and filled by them, so both have to outlive
        // io.run().
        std::optional<Result<AccountTrustState>> slow;
        std::optional<Result<AccountTrustState>> fast;
        // The coroutines reach the captured device through this lambda object, so it must stay
        // alive until io.run() returns; a temporary lambda in the co_spawn call would be gone too
        // early.
        auto run =
            [&](std::optional<Result<AccountTrustState>>& out) -> boost::asio::awaitable<void> {
            // The temporary context lives until the end of this full expression, and so for as
            // long as the awaited fetch is running.
            out.emplace(co_await multi_device::fetch_account_trust(context(device)));
        };
        boost::asio::co_spawn(io, run(slow), boost::asio::detached);
        boost::asio::co_spawn(io, run(fast), boost::asio::detached);
        io.run();
        // Both are filled once io.run() has returned. An empty one means that its coroutine ended
        // by an exception, which detached does not pass on.
        ASSERT_TRUE(slow && fast) << c.name;
        // Exactly one of them may succeed. Two successes would mean that the later write went over
        // the earlier one, and two failures that the pin blocked both.
        ASSERT_NE(slow->ok(), fast->ok()) << c.name;
        // Which of the two loses is read from the results; the names slow and fast only give the
        // order in which they were started.
        const auto& refused = slow->ok() ? *fast : *slow;
        EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), refused.error().message()),
                  c.texts.end())
            << c.name << ": " << refused.error().full();
        const auto& accepted = slow->ok() ? *slow : *fast;
        // The stored head belongs to the fetch that reported success, so the refused one has left
        // no trace in the pin.
        EXPECT_EQ(stored(device).checkpoint->head_hash, accepted->roster.checkpoint.head_hash)
            << c.name;
    }
}

// A valid chain is not enough for this device: it has to be listed with its own keys, and the
// marker has to stand on a device that the chain holds.
TEST_F(AccountTrustTest, ThisDeviceIsCheckedByItsKeys) {
    TestDevice device = new_device();
    TestDevice impostor = new_device();
    // The server admits this device's id with another device's keys.
    bj::object subject = subject_of(impostor);
    // The admission carries this device's id with the impostor's keys. The server builds and signs
    // the chain in the regular way, so its signatures hold and only the comparison with the
    // device's own keys can object.
    subject["device_id"] = device.device_id.to_string();
    build_chain(device,
                {bj::object{{"action", "genesis"}, {"actor", "s1"}},
                 bj::object{{"action", "add"}, {"actor", "s1"}, {"subject_device", subject}}});
    auto result = fetch(device);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "verified roster holds other keys for this device");
    EXPECT_FALSE(stored(device).checkpoint.has_value());

    // A chain that does not hold this device at all.
    TestDevice outsider = new_device();
    build_chain(outsider, {bj::object{{"action", "genesis"}, {"actor", "s9"}}});
    bj::object answer = view(outsider, 0);
    // A reference into the answer, so the entry added next is part of what is served.
    auto& listed = answer["devices"].as_object()["devices"].as_array();
    // The chain holds only s9, so the honest list has no entry for the outsider. This one adds it
    // with the current marker. Unlike the unmarked extra device in the tampering test, it is
    // expected to fail on the marker and not on the contradiction with the roster.
    listed.push_back({{"device_id", outsider.device_id.to_string()},
                      {"name", "x"},
                      {"platform", "y"},
                      {"state", "incomplete"},
                      {"added_at_ms", 1},
                      {"last_seen_at_ms", nullptr},
                      {"current", true}});
    serve(kTrustPath, answer.at("trust"));
    serve(kDevicesPath, answer.at("devices"));
    auto absent = fetch(outsider);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message(), "device roster has invalid current-device marker");
}

TEST_F(AccountTrustTest, ContextNeedsCanonicalOrigin) {
    // Each origin departs from the canonical form in one way: the default port written out, plain
    // http, a capital letter in the host, and a slash at the end.
    for (const char* origin : {"https://127.0.0.1:443", "http://127.0.0.1:8443",
                               "https://Example.org", "https://example.org/"}) {
        auto built =
            multi_device::check_multi_device_origin("x.sqlite3", origin, "token", Uuid::new_v4());
        ASSERT_FALSE(built.ok()) << origin;
        EXPECT_EQ(built.error().message(), "multi-device server origin must be canonical HTTPS");
        // The message is the outer error, the same for each origin; the last entry of the chain is
        // the underlying cause.
        EXPECT_EQ(built.error().chain().back(), "origin is not canonical ZELT v1 ASCII");
    }
    // The loopback server's own origin passes the same check, so the refusals above are not simply
    // the answer to any input.
    auto built = multi_device::check_multi_device_origin("x.sqlite3", server().base_url(), "token",
                                                         Uuid::new_v4());
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->http.timeouts().request, std::chrono::seconds(45));
    // The origin is good here and only the token is at fault. CR LF ends a header line in HTTP, so
    // such a token could bring a header line "X: y" of its own into a request.
    EXPECT_FALSE(multi_device::check_multi_device_origin("x.sqlite3", server().base_url(),
                                                         "tok\r\nX: y", Uuid::new_v4())
                     .ok());
}

}  // namespace
}  // namespace quorvel::testing
