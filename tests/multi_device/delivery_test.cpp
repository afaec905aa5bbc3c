// Delivery rosters: what the server lists for a conversation, held to this device's pinned
// trust state, and the recipient checks of direct and group sends.

#include <sodium.h>

#include <functional>

#include "quorvel/api/client.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/multi_device/delivery.hpp"
#include "quorvel/trust/canonical.hpp"
#include "trust_test_support.hpp"

namespace quorvel::testing {
namespace {

using multi_device::VerifiedDeliveryRoster;

// Each call fills a fresh key with random bytes from libsodium, so two calls do not collide in
// practice. The bytes belong to no key pair, which suits keys that are compared or passed on but
// not used to sign.
trust::Key32 random_key() {
    trust::Key32 key;
    randombytes_buf(key.data(), key.size());
    return key;
}

// The device id goes inside the bundle as well as beside it in the roster entry. Callers pass the
// entry's own id for a well-formed entry and a different one to break the binding.
std::string bundle_text(const Uuid& device_id, const trust::Key32& signing, const trust::Key32& olm,
                        const trust::Key32& fallback) {
    return encode_base64url(trust::encode_delivery_key_bundle({device_id, signing, olm, fallback}));
}

// Each test starts with `own` pinned at sequence 2 of its account chain, with `s1` as founder, and
// with a direct conversation between `own` and `peer`. Tests then either fetch the server's real
// roster or take `honest_roster`, alter the copy and serve it at `path` before calling
// `fetch_roster`.
class DeliveryRosterTest : public TrustServerTest {
  protected:
    void SetUp() override {
        TrustServerTest::SetUp();
        own = std::make_unique<TestDevice>(new_device("Own"));
        peer = std::make_unique<TestDevice>(new_device("Peer"));
        auto chain = found_with(*own);
        founder = *Uuid::parse(str(chain.at("devices").at("s1")));
        // `own` registers its real fallback key, while `peer` below gets three random keys: no
        // test here pins the peer's account, so its keys are accepted as listed.
        server().control("trust_device_keys", {{"device_id", own->device_id.to_string()},
                                               {"fallback_key", b64url(own->keys.fallback_key)}});
        server().control("trust_device_keys", {{"device_id", peer->device_id.to_string()},
                                               {"signing_key", b64url(random_key())},
                                               {"olm_key", b64url(random_key())},
                                               {"fallback_key", b64url(random_key())}});
        // This fetch pins the trust state in the store of `own`. It has to come after the chain
        // exists and before any roster fetch, which fails without a pin.
        auto fetched = fetch(*own);
        ASSERT_TRUE(fetched.ok()) << fetched.error().full();
        // A copy from setup time. It keeps the state at sequence 2 even when a later roster fetch
        // moves the stored pin forward.
        pinned = fetched->roster;

        records::CreateConversationRequest request;
        request.kind = records::ConversationKind::direct;
        request.member_device_ids = {peer->device_id};
        auto created = run_async(api::create_conversation(
            *api::open_server_session(server().base_url(), own->access_token), request));
        ASSERT_TRUE(created.ok()) << created.error().full();
        conversation = created->conversation.id;
        // The same string is used to inject answers and to count requests, so it must equal the
        // path the client asks for.
        path = "/v2/conversations/" + conversation.to_string() + "/delivery-roster";
    }

    // Each call builds a new client over the device's store, so whatever one fetch pins reaches
    // the next one through the store alone.
    api::DeviceApiClient client(const TestDevice& device) {
        auto built = api::new_long_api_client(
            device.store_path, server().base_url(), device.access_token, device.device_id, {},
            api::HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(5)});
        // An ASSERT macro needs a function that returns void, hence EXPECT here.
        EXPECT_TRUE(built.ok());
        return std::move(*built);
    }

    Result<VerifiedDeliveryRoster> fetch_roster() {
        return run_async(multi_device::fetch_delivery_roster(client(*own), conversation));
    }

    // Asks the test server for the roster it would list for `own` at this moment and returns it as
    // an object the caller may change. After the chain has changed, call it again: an earlier copy
    // still names the old head.
    bj::object honest_roster() {
        return server()
            .control("trust_delivery_view", {{"device_id", own->device_id.to_string()},
                                             {"conversation_id", conversation.to_string()}})
            .at("roster")
            .as_object();
    }

    // The account entry of `account` in a roster answer.
    static bj::object& account_of(bj::object& roster, const Uuid& account) {
        // Returns a reference into `roster`, so edits through it change the roster that is served.
        // Adding or removing accounts may invalidate it.
        for (auto& entry : roster["accounts"].as_array()) {
            if (str(entry.at("account_id")) == account.to_string()) return entry.as_object();
        }
        // Ends the test with an exception, as a mutation applied to a missing account would
        // otherwise test nothing.
        throw std::runtime_error("account not listed");
    }

    std::unique_ptr<TestDevice> own;
    std::unique_ptr<TestDevice> peer;
    Uuid founder;
    trust::VerifiedRoster pinned;
    Uuid conversation;
    std::string path;
};

TEST_F(DeliveryRosterTest, HonestRosterGivesBoundariesAndRecipients) {
    auto roster = fetch_roster();
    ASSERT_TRUE(roster.ok()) << roster.error().full();
    // One boundary for each of the two accounts, own and peer.
    ASSERT_EQ(roster->boundaries.size(), 2u);
    // Without this flag the loop would pass even if no boundary belonged to the own account.
    bool own_seen = false;
    for (const auto& boundary : roster->boundaries) {
        if (boundary.account_id != own->user_id) continue;
        own_seen = true;
        EXPECT_EQ(boundary.sequence, pinned.checkpoint.sequence);
        // The boundary carries the head as base64url text and the checkpoint as raw bytes, so the
        // pinned one is encoded before comparing.
        EXPECT_EQ(boundary.head_hash, encode_base64url(pinned.checkpoint.head_hash));
    }
    EXPECT_TRUE(own_seen);
    // Every device but this one, in device-id order: the founder and the peer.
    ASSERT_EQ(roster->devices.size(), 2u);
    EXPECT_LT(roster->devices[0].device_id, roster->devices[1].device_id);
    // Which of the two ids sorts first is not fixed, so presence is checked apart from order.
    std::vector<Uuid> ids{roster->devices[0].device_id, roster->devices[1].device_id};
    EXPECT_NE(std::find(ids.begin(), ids.end(), founder), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), peer->device_id), ids.end());

    EXPECT_TRUE(multi_device::verify_peer_in_roster(*roster, peer->device_id).ok());
    auto absent = multi_device::verify_peer_in_roster(*roster, Uuid::new_v4());
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message(),
              "selected peer is absent from the verified delivery roster");
    // This device is never its own recipient.
    EXPECT_FALSE(multi_device::verify_peer_in_roster(*roster, own->device_id).ok());

    // The own device counts as a member although the roster's recipients leave it out; passing its
    // id as the last argument is what excuses it.
    std::vector<Uuid> members{own->device_id, peer->device_id};
    EXPECT_TRUE(multi_device::verify_group_members(*roster, members, own->device_id).ok());
    // One member the roster does not list is enough to refuse the whole group, even with the other
    // two in order.
    members.push_back(Uuid::new_v4());
    auto contradicted = multi_device::verify_group_members(*roster, members, own->device_id);
    ASSERT_FALSE(contradicted.ok());
    EXPECT_EQ(contradicted.error().message(),
              "local group membership contradicts the verified delivery roster");
}

using Mutation = std::function<void(bj::object& roster)>;

TEST_F(DeliveryRosterTest, DishonestRostersAreRefused) {
    // The mutations below capture these locals by reference, which holds because they run before
    // this test returns.
    const Uuid own_account = own->user_id;
    const Uuid peer_account = peer->user_id;
    const Uuid own_device = own->device_id;
    const Uuid founder_id = founder;
    const trust::VerifiedDevice founder_keys = pinned.devices.at(founder);
    const crypto::LocalIdentityKeys own_keys = own->keys;

    // `text` is the exact top-level message expected, so a case fails if its roster is refused for
    // some other reason.
    struct Case {
        const char* name;
        Mutation mutate;
        const char* text;
    } cases[] = {
        {"other conversation",
         [](bj::object& r) { r["conversation_id"] = Uuid::new_v4().to_string(); },
         "verified delivery roster binding mismatch"},
        {"no accounts", [](bj::object& r) { r["accounts"].as_array().clear(); },
         "verified delivery roster binding mismatch"},
        {"head of 31 bytes",
         [&](bj::object& r) {
             // The text is valid base64url and decodes, so the refusal comes from the length
             // check: 31 bytes where a head has 32.
             std::vector<std::uint8_t> short_head(31, 7);
             account_of(r, peer_account)["boundary"].as_object()["head_hash"] =
                 encode_base64url(short_head);
         },
         "delivery trust head has invalid length"},
        {"padded head",
         [&](bj::object& r) {
             // A 32-byte head encodes to 43 characters, and one `=` would be its regular padding
             // to 44. The decoder takes the unpadded form alone.
             auto& head = account_of(r, peer_account)["boundary"].as_object()["head_hash"];
             head = str(head) + "=";
         },
         "decode delivery trust head"},
        {"own boundary ahead of the pin",
         [&](bj::object& r) {
             // The sequence goes from 2 to 3 while the head stays. That looks like an extension of
             // the pin, but the server's chain has no third element to back it.
             auto& boundary = account_of(r, own_account)["boundary"].as_object();
             boundary["sequence"] = boundary.at("sequence").to_number<int>() + 1;
         },
         "delivery roster own account does not match pinned trust state"},
        {"own boundary with another head",
         [&](bj::object& r) {
             // The length is right and the sequence still equals the pin, so the differing hash
             // alone marks a fork.
             std::vector<std::uint8_t> head(32, 9);
             account_of(r, own_account)["boundary"].as_object()["head_hash"] =
                 encode_base64url(head);
         },
         "delivery roster own account does not match pinned trust state"},
        {"own account left out",
         [&](bj::object& r) {
             // Erasing invalidates the iterator, so the loop has to stop right after it.
             auto& accounts = r["accounts"].as_array();
             for (auto it = accounts.begin(); it != accounts.end(); ++it) {
                 if (str(it->at("account_id")) == own_account.to_string()) {
                     accounts.erase(it);
                     break;
                 }
             }
         },
         "delivery roster own account does not match pinned trust state"},
        {"own device added by the server alone",
         [&](bj::object& r) {
             // The entry is well formed and its bundle names the same id. What it lacks is an
             // admission in the pinned chain.
             Uuid extra = Uuid::new_v4();
             account_of(r, own_account)["devices"].as_array().push_back(
                 {{"device_id", extra.to_string()},
                  {"key_bundle", bundle_text(extra, random_key(), random_key(), random_key())}});
         },
         "delivery roster lists an unverified own device"},
        {"verified own device with other keys",
         [&](bj::object& r) {
             // The Olm key stays the pinned one and the signing key changes: a partial match must
             // not pass.
             for (auto& device : account_of(r, own_account)["devices"].as_array()) {
                 if (str(device.at("device_id")) != founder_id.to_string()) continue;
                 device.as_object()["key_bundle"] =
                     bundle_text(founder_id, random_key(), founder_keys.olm_key, random_key());
             }
         },
         "delivery roster lists an unverified own device"},
        {"this device with other keys",
         [&](bj::object& r) {
             // The own device is dropped from the recipients, yet its entry is still checked. Here
             // the signing key is right and the Olm key is not.
             for (auto& device : account_of(r, own_account)["devices"].as_array()) {
                 if (str(device.at("device_id")) != own_device.to_string()) continue;
                 device.as_object()["key_bundle"] =
                     bundle_text(own_device, own_keys.ed25519, random_key(), random_key());
             }
         },
         "delivery roster lists an unverified own device"},
        {"own device id under the peer account with other keys",
         [&](bj::object& r) {
             // Peer entries are otherwise taken as listed, so this shows that an id pinned for the
             // own account is held to its pinned keys under another account too.
             account_of(r, peer_account)["devices"].as_array().push_back(
                 {{"device_id", founder_id.to_string()},
                  {"key_bundle",
                   bundle_text(founder_id, random_key(), random_key(), random_key())}});
         },
         "delivery roster lists an unverified own device"},
        {"own bundle naming another device",
         [&](bj::object& r) {
             // The entry keeps the founder's id and pinned keys while the bundle inside names a
             // random id, so the refusal comes from the binding of the two.
             for (auto& device : account_of(r, own_account)["devices"].as_array()) {
                 if (str(device.at("device_id")) != founder_id.to_string()) continue;
                 device.as_object()["key_bundle"] = bundle_text(
                     Uuid::new_v4(), founder_keys.signing_key, founder_keys.olm_key, random_key());
             }
         },
         "delivery key bundle device binding mismatch"},
        {"own bundle of 113 bytes",
         [&](bj::object& r) {
             // The text decodes cleanly to 113 bytes, which puts the refusal in the bundle parser
             // and not in the base64url step.
             std::vector<std::uint8_t> bytes(113, 0);
             bytes[1] = 1;
             account_of(r, own_account)["devices"].as_array()[0].as_object()["key_bundle"] =
                 encode_base64url(bytes);
         },
         "delivery key bundle is not canonical ZELT v1"},
        {"own bundle not base64url",
         [&](bj::object& r) {
             // `+` and `/` belong to the standard base64 alphabet; base64url uses `-` and `_` in
             // their place.
             account_of(r, own_account)["devices"].as_array()[0].as_object()["key_bundle"] = "+/+/";
         },
         "decode verified delivery key bundle"},
    };
    const bj::object honest = honest_roster();
    for (const auto& c : cases) {
        // Each case changes its own copy, so mutations do not add up.
        bj::object roster = honest;
        c.mutate(roster);
        // Removes the previous case's injected answer before the next one is served, so that each
        // result belongs to its own case.
        server().control("clear_injections");
        serve(path, roster);
        auto result = fetch_roster();
        // A fatal check, because an accepted roster has no error to read on the next line.
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.text) << c.name << ": " << result.error().full();
    }

    server().control("clear_injections");
    // The body is valid JSON, so it is the status 500 that leads to the rejection.
    serve(path, bj::value("{}"), 500);
    auto rejected = fetch_roster();
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().message(), "verified delivery roster rejected");
    server().control("clear_injections");
    // Status and JSON syntax are fine, but the id is a number, which fails in decoding and gives a
    // different message from the one above.
    serve(path, bj::value("{\"conversation_id\":1}"));
    auto undecodable = fetch_roster();
    ASSERT_FALSE(undecodable.ok());
    EXPECT_EQ(undecodable.error().message(), "decode verified delivery roster");
    server().control("clear_injections");
    // With the connection dropped there is no answer to judge, so the test asks for a failure
    // without fixing its text.
    inject({{"path", path}, {"drop", true}});
    EXPECT_FALSE(fetch_roster().ok());
}

TEST_F(DeliveryRosterTest, PeerDevicesAreTakenAsListedOnce) {
    bj::object roster = honest_roster();
    auto& peer_devices = account_of(roster, peer->user_id)["devices"].as_array();
    // The peer's second device, and the first one listed twice.
    Uuid second = Uuid::new_v4();
    peer_devices.push_back(
        {{"device_id", second.to_string()},
         {"key_bundle", bundle_text(second, random_key(), random_key(), random_key())}});
    // The peer's list now has three entries for two devices. With the founder, the result must
    // hold 3 recipients, not 4.
    peer_devices.push_back(peer_devices[0]);
    serve(path, roster);
    auto result = fetch_roster();
    ASSERT_TRUE(result.ok()) << result.error().full();
    ASSERT_EQ(result->devices.size(), 3u);
    // Strictly ascending neighbours prove both the order and the absence of duplicates.
    for (std::size_t i = 1; i < result->devices.size(); ++i) {
        EXPECT_LT(result->devices[i - 1].device_id, result->devices[i].device_id);
    }
    EXPECT_TRUE(multi_device::verify_peer_in_roster(*result, second).ok());
}

TEST_F(DeliveryRosterTest, NeedsAPinnedTrustState) {
    // This device has an account but has not fetched its trust chain, so its store holds no pin.
    TestDevice unpinned = new_device();
    auto result = run_async(multi_device::fetch_delivery_roster(client(unpinned), conversation));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "verified roster state is unavailable");
    // The pin is looked up before anything is sent: setup makes no request to this path, and the
    // failed fetch adds none.
    EXPECT_EQ(server().requests(path).size(), 0u);
}

// The own account's chain goes on after this device pinned it: the founder leaves, then
// this device admits another one (signed here, as a link would be). Each time the next
// roster names a head beyond the pin, the suffix is fetched, verified and pinned, and the
// roster is accepted against the new pin.
TEST_F(DeliveryRosterTest, OwnHeadBeyondThePinMovesItForward) {
    const std::string trust_path = "/v2/account/trust";
    // Setup has already fetched the trust chain once; clearing lets the counts below start from
    // zero.
    server().control("clear_requests");

    // The founder revokes itself, which takes the chain from sequence 2 to 3 and the revocation
    // epoch to 1.
    build_chain(*own, {bj::object{{"action", "revoke"}, {"actor", "s1"}, {"subject", "s1"}}});
    auto after_revoke = fetch_roster();
    ASSERT_TRUE(after_revoke.ok()) << after_revoke.error().full();
    EXPECT_EQ(stored(*own).checkpoint->sequence, 3u);
    EXPECT_EQ(stored(*own).checkpoint->revocation_epoch, 1u);
    ASSERT_EQ(after_revoke->devices.size(), 1u);  // the founder receives nothing any more
    EXPECT_EQ(after_revoke->devices[0].device_id, peer->device_id);
    auto asked = server().requests(trust_path);
    ASSERT_EQ(asked.size(), 1u);
    // The request starts after the pinned sequence, so the device receives the suffix and not the
    // whole chain.
    EXPECT_EQ(str(asked[0].at("query")), "after_sequence=2");
    // The device list came with it and was stored with the new pin.
    auto devices = stored(*own).devices;
    // A revoked device stays in the stored list with its state changed, although it is no longer a
    // recipient.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].device_id, founder);
    EXPECT_EQ(devices[1].state, records::DeviceState::revoked);

    // An admission signed by this device.
    TestDevice linked = new_device("Linked");
    server().control("trust_device_keys", {{"device_id", linked.device_id.to_string()},
                                           {"fallback_key", b64url(linked.keys.fallback_key)}});
    // The server prepares the transition but cannot sign it for `own`. The draft comes back as
    // bytes, is signed here and then appended with the signature.
    auto draft = server().control("trust_transition_draft",
                                  {{"user_id", own->user_id.to_string()},
                                   {"step",
                                    {{"action", "add"},
                                     {"actor_device",
                                      {{"device_id", own->device_id.to_string()},
                                       {"signing_key", b64url(own->keys.ed25519)}}},
                                     {"subject_device", subject_of(linked)}}}});
    // The signature covers the decoded bytes, not their base64url text.
    auto raw = *decode_base64url(str(draft.at("signed_bytes")));
    server().control(
        "trust_transition_append",
        {{"user_id", own->user_id.to_string()},
         {"signature", encode_base64url(crypto::sign_with_account(own->identity, raw))}});
    auto after_add = fetch_roster();
    ASSERT_TRUE(after_add.ok()) << after_add.error().full();
    EXPECT_EQ(stored(*own).checkpoint->sequence, 4u);
    EXPECT_TRUE(multi_device::verify_peer_in_roster(*after_add, linked.device_id).ok());
    // Requests have not been cleared since the revocation, so this is one fetch for sequence 3 and
    // one for sequence 4.
    EXPECT_EQ(server().requests(trust_path).size(), 2u);

    // The pin is where the server's head is: no further trust request.
    ASSERT_TRUE(fetch_roster().ok());
    EXPECT_EQ(server().requests(trust_path).size(), 2u);

    // A later sequence at an epoch below the pinned one is a rollback, not an extension.
    bj::object rolled_back = honest_roster();
    // Sequence 5 is past the pinned 4 and would pass as an extension by itself; epoch 0 against
    // the pinned 1 gives it away. The refusal therefore comes without a trust request, and the pin
    // stays at 4.
    auto& own_boundary = account_of(rolled_back, own->user_id)["boundary"].as_object();
    own_boundary["sequence"] = 5;
    own_boundary["revocation_epoch"] = 0;
    serve(path, rolled_back);
    auto refused = fetch_roster();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "delivery roster own account does not match pinned trust state");
    EXPECT_EQ(server().requests(trust_path).size(), 2u);
    EXPECT_EQ(stored(*own).checkpoint->sequence, 4u);
}

// Heads that do not extend the pin stay refused, and the pin stays where it is.
TEST_F(DeliveryRosterTest, OwnHeadThatDoesNotExtendThePinIsRefused) {
    const char* kOwnBoundary = "delivery roster own account does not match pinned trust state";
    const std::string trust_path = "/v2/account/trust";
    const Uuid own_account = own->user_id;
    // The return type is spelled out because a plain lambda would return a copy, and the mutations
    // would then miss the served roster.
    auto boundary = [&](bj::object& r) -> bj::object& {
        return account_of(r, own_account)["boundary"].as_object();
    };
    // The complete stored state is compared after each refusal, so a change to any compared part
    // shows, not just a moved checkpoint.
    const Stored before = stored(*own);
    // Serves `roster` (changed by `mutate`) and expects the refusal; `trust_fetched` tells
    // whether the head looked like an extension, `cause` the trust fetch's failure.
    auto refused = [&](const char* name, bj::object roster, const Mutation& mutate,
                       bool trust_fetched, const char* cause) {
        SCOPED_TRACE(name);
        mutate(roster);
        server().control("clear_requests");
        serve(path, roster);
        auto result = fetch_roster();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), kOwnBoundary) << result.error().full();
        if (cause) {
            // Entry 0 is the top message checked above and entry 1 the cause below it; the size
            // check guards that index.
            ASSERT_GE(result.error().chain().size(), 2u);
            EXPECT_EQ(result.error().chain()[1], cause);
        }
        // A head at or below the pinned sequence is refused on sight. One beyond it costs exactly
        // one trust request before the refusal.
        EXPECT_EQ(server().requests(trust_path).size(), trust_fetched ? 1u : 0u);
        EXPECT_EQ(stored(*own), before);
        // Also removes an injection made before the call, such as the failing trust answer below.
        server().control("clear_injections");
    };

    const bj::object honest = honest_roster();
    refused(
        "rollback below the pin", honest, [&](bj::object& r) { boundary(r)["sequence"] = 1; },
        false, nullptr);
    refused(
        "fork at the pinned sequence", honest,
        [&](bj::object& r) {
            // The sequence stays at the pinned 2, where there can be one head, so another hash is
            // refused without a fetch.
            boundary(r)["head_hash"] = encode_base64url(std::vector<std::uint8_t>(32, 9));
        },
        false, nullptr);
    // The server's chain ends at the pin: the fetch finds nothing to extend it with.
    refused(
        "head beyond the pin that the chain does not reach", honest,
        [&](bj::object& r) { boundary(r)["sequence"] = 3; }, true, nullptr);
    // Injected before the call, since `refused` clears injections at its end and not at its start.
    inject({{"path", trust_path}, {"status", 500}, {"body", "{}"}});
    refused(
        "trust fetch failing on the way", honest,
        [&](bj::object& r) { boundary(r)["sequence"] = 3; }, true, "account trust chain rejected");

    // The same account founded again: a chain whose third element does not follow the
    // pinned second one.
    server().control("trust_chain_reset", {{"user_id", own->user_id.to_string()}});
    found_with(*own, "s7");
    // Brings the new chain to sequence 3, one past the pin. Left at 2, it would be refused as a
    // fork at the pinned sequence without a trust fetch.
    build_chain(*own, {bj::object{{"action", "revoke"}, {"actor", "s7"}, {"subject", "s7"}}});
    refused(
        "fork beyond the pin", honest_roster(), [](bj::object&) {}, true,
        "trust suffix is not the unique successor of the pinned head");
}

}  // namespace
}  // namespace quorvel::testing
