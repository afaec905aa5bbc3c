// Whole message paths through the loopback test server: two accounts, each with its own
// data directory and sync loop, exchanging messages both ways; and an independent libolm
// peer (Python binding) sending to this client and reading its reply.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>

#include "python_peer.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/sync.hpp"
#include "quorvel/store/trust.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using quorvel::testing::run_async;

// Copies the text byte for byte, so a Cyrillic string gives its UTF-8 bytes and not its letters:
// "ответ" has 5 letters but becomes 10 bytes. The body comparisons and the hex check in the last
// test depend on this.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Records what a loop run reports. Cycle summaries, plain statuses and the two failure markers go
// into one vector in order of arrival, so comparing `statuses` with a one-element list also proves
// that no failure was reported in that run.
struct QuietSink : SyncSink {
    std::vector<std::string> statuses;
    std::vector<std::string> texts;
    bool apply_sync_progress(bool, std::string status) override {
        statuses.push_back(std::move(status));
        return false;  // one cycle per run
    }
    void apply_e2ee_ready() override {}
    void apply_e2ee_failure() override { statuses.push_back("e2ee_failure"); }
    void apply_trust_unavailable() override { statuses.push_back("trust_unavailable"); }
    void apply_refreshed_session(std::string) override {}
    void apply_sync_status(std::string status) override { statuses.push_back(status); }
    void apply_session_token(std::string) override {}
    // Keeps the message text and drops the other two arguments. Texts stay in order of arrival,
    // which lets a test check the order of delivery as well as the content.
    void notify(std::string, std::string text, bool) override { texts.push_back(std::move(text)); }
    void play_sound(std::string) override {}
};

// Runs a sync loop to its end for one device at a time. Nothing of a run survives in memory except
// the returned sink. What one cycle leaves for the next, such as sessions, pins and queued items,
// is found again through the device's store path, so the order of calls in a test is the order of
// events between the accounts.
class ExchangeTest : public quorvel::testing::SharedServerSuite {
  protected:
    // One cycle of `device`'s sync loop with the window hidden; the notified texts.
    QuietSink cycle(const Device& device, outbox::DeliveryRosterFetcher roster) {
        SyncServices services;
        // Replaces the trust step with one that succeeds at once, so a run through `cycle` founds
        // and pins no chain. The roster then comes from the function the test passes in. Tests
        // about trust call `cycle_with` with the default services instead.
        services.trust_step = [](const SyncInputs&, std::string) -> boost::asio::awaitable<Status> {
            co_return Status{};
        };
        services.fetch_roster = std::move(roster);
        return cycle_with(device, std::move(services));
    }
    QuietSink cycle_with(const Device& device, SyncServices services) {
        SyncInputs in;
        in.access_token = device.token;
        in.store_path = device.store.path.string();
        in.base_url = device.base_url;
        in.device_id = device.device_id;
        in.e2ee_store_key = device.key;
        in.app_visible = std::make_shared<std::atomic<bool>>(false);
        SyncOptions options;
        options.sync_timeouts = kTestTimeouts;
        options.core_timeouts = kTestTimeouts;
        options.start_realtime = false;
        // Loading a stored session fails here by design, which leaves the loop with the token
        // given in `in`.
        options.load_session = []() -> Result<api::StoredSession> { return Error("none"); };
        QuietSink sink;
        // The context is declared after the sink, services and options that the loop is given, and
        // `run()` blocks until the loop has finished. These locals therefore outlive the coroutine
        // that works with them.
        boost::asio::io_context io;
        boost::asio::co_spawn(io, run_sync_loop(in, sink, services, options),
                              [&io](std::exception_ptr e) {
                                  // Stopping comes first because other work still pending on the
                                  // context, such as a timer, would keep `run()` from returning.
                                  // An exception from the loop is then thrown again inside the
                                  // handler, travels out of `io.run()` and fails the calling test.
                                  io.stop();
                                  if (e) std::rethrow_exception(e);
                              });
        io.run();
        return sink;
    }
    // Seals and queues one message for one device without asking for a roster: the caller's `to`
    // supplies both the boundary and the single recipient. Nothing is posted until `from` runs a
    // cycle. A failed ASSERT leaves this helper but not the test that called it; the test then
    // fails later on its counts as well.
    static void enqueue(const Device& from, const Device& to, const Uuid& conversation,
                        std::string_view text) {
        auto queued = outbox::enqueue_v2_delivery(
            from.device_client(), conversation, Uuid::new_v4(), "text", bytes_of(text),
            {boundary_of(to)}, {to.delivery_device()}, now_unix_ms());
        ASSERT_TRUE(queued) << queued.error().full();
    }
};

TEST_F(ExchangeTest, TwoAccountsTalkBothWaysThroughTheirSyncLoops) {
    auto alice = make_device(server(), "Alice");
    auto bob = make_device(server(), "Bob");
    const Uuid conversation = Uuid::new_v4();
    // A fixed roster naming both devices, shared by the cycles of either side, since these
    // accounts found no trust chain in this test.
    auto both = roster_of({alice.get(), bob.get()});

    enqueue(*alice, *bob, conversation, "Привет, Боб!");
    auto a1 = cycle(*alice, both);
    EXPECT_EQ(a1.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 1, получено 0, расшифровано 0"}));

    auto b1 = cycle(*bob, both);
    EXPECT_EQ(b1.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));
    EXPECT_EQ(b1.texts, (std::vector<std::string>{"Привет, Боб!"}));

    // Two items are queued before Bob's one cycle, so that cycle must send both, and his summary
    // counts 2. Alice then has to show them in the order they were queued, because the vectors are
    // compared element by element.
    enqueue(*bob, *alice, conversation, "Привет, Алиса");
    enqueue(*bob, *alice, conversation, "как дела?");
    auto b2 = cycle(*bob, both);
    EXPECT_EQ(b2.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 2, получено 0, расшифровано 0"}));
    auto a2 = cycle(*alice, both);
    EXPECT_EQ(a2.texts, (std::vector<std::string>{"Привет, Алиса", "как дела?"}));

    // Alice's next message rides the session both sides now hold.
    enqueue(*alice, *bob, conversation, "хорошо");
    cycle(*alice, both);
    auto b3 = cycle(*bob, both);
    EXPECT_EQ(b3.texts, (std::vector<std::string>{"хорошо"}));
    // Nothing left over: a further cycle is idle on both sides.
    EXPECT_EQ(cycle(*alice, both).statuses,
              (std::vector<std::string>{"E2EE-синхронизация активна"}));
    EXPECT_EQ(cycle(*bob, both).statuses, (std::vector<std::string>{"E2EE-синхронизация активна"}));
}

TEST_F(ExchangeTest, FirstDevicesCreateTheirTrustAndTalkOverVerifiedRosters) {
    // First devices as activation leaves them: an account, no identity.
    auto alice = make_device(server(), "Alice", false);
    auto bob = make_device(server(), "Bob", false);

    // Each loop's start creates the identity, founds the account's chain with it, pins it
    // and publishes the keys.
    for (const Device* d : {alice.get(), bob.get()}) {
        auto started = cycle_with(*d, default_sync_services());
        EXPECT_EQ(started.statuses, (std::vector<std::string>{"E2EE-синхронизация активна"}));
        // Two checks in one: the first operand says the store could be read, the second that a
        // checkpoint is really there. A store that reads well but holds no pin fails here, before
        // the values are dereferenced below.
        auto pinned = store::load_trust_checkpoint(d->store);
        ASSERT_TRUE(pinned && *pinned) << d->device_id.to_string();
        EXPECT_EQ((*pinned)->sequence, 1u);
        // The roster is loaded against the pinned checkpoint. Its entry for this device is then
        // compared with the keys in the device's own bundle, which proves that the chain was
        // founded with the identity the device holds and not with some other key.
        auto roster = store::load_verified_roster(d->store, **pinned);
        ASSERT_TRUE(roster && *roster);
        auto keys = trust::parse_delivery_key_bundle(*decode_base64url(d->delivery_bundle()));
        ASSERT_TRUE(keys);
        EXPECT_EQ((*roster)->devices.at(d->device_id).signing_key, keys->signing_key);
        EXPECT_EQ((*roster)->devices.at(d->device_id).olm_key, keys->identity_key);
        EXPECT_EQ(server().requests("/v1/devices/" + d->device_id.to_string() + "/keys").size(),
                  1u);
    }

    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    // Only Bob is named as a member. Alice takes part as the caller, since the session is opened
    // with her token.
    request.member_device_ids = {bob->device_id};
    auto created = run_async(api::create_conversation(
        *api::open_server_session(server().base_url(), alice->token), request));
    ASSERT_TRUE(created) << created.error().full();
    const Uuid conversation = created->conversation.id;

    outbox::OutgoingContent content{conversation, Uuid::new_v4(), "text",
                                    bytes_of("по проверенному списку"), now_unix_ms()};
    // Unlike `enqueue`, this call is given no boundaries or device entries. It works them out from
    // the verified roster and queues the sealed item, so it needs the chains that both devices
    // founded in the loop above.
    auto queued = run_async(select_peer_devices(alice->device_client(), content, bob->device_id));
    ASSERT_TRUE(queued) << queued.error().full();
    // A device the roster does not list is refused before anything is sealed.
    content.client_event_id = Uuid::new_v4();
    // The content is the same but carries a new event id, so this attempt cannot be taken for a
    // repeat of the item already queued. The later count of 1 sent, not 2, shows that the refusal
    // left nothing in the outbox.
    auto stranger = run_async(select_peer_devices(alice->device_client(), content, Uuid::new_v4()));
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message(),
              "selected peer is absent from the verified delivery roster");

    // The request log still holds the calls from both first starts. Clearing it makes the two
    // emptiness checks below speak for Alice's next cycle alone.
    server().control("clear_requests");
    auto sent = cycle_with(*alice, default_sync_services());
    // With a pinned checkpoint the start reads only the store.
    EXPECT_TRUE(server().requests("/v2/account/trust").empty());
    EXPECT_TRUE(server().requests("/v2/account/trust/genesis").empty());
    EXPECT_EQ(sent.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 1, получено 0, расшифровано 0"}));
    auto received = cycle_with(*bob, default_sync_services());
    EXPECT_EQ(received.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 1, расшифровано 1"}));
    EXPECT_EQ(received.texts, (std::vector<std::string>{"по проверенному списку"}));
}

TEST_F(ExchangeTest, ItemRefusedForAnOutOfDateRosterIsSealedAgainOrSetAside) {
    auto alice = make_device(server(), "Alice");
    auto bob = make_device(server(), "Bob");
    for (const Device* d : {alice.get(), bob.get()}) {
        ASSERT_EQ(cycle_with(*d, default_sync_services()).statuses,
                  (std::vector<std::string>{"E2EE-синхронизация активна"}));
    }
    records::CreateConversationRequest request;
    request.kind = records::ConversationKind::direct;
    request.member_device_ids = {bob->device_id};
    auto created = run_async(api::create_conversation(
        *api::open_server_session(server().base_url(), alice->token), request));
    ASSERT_TRUE(created) << created.error().full();
    const Uuid conversation = created->conversation.id;
    // Puts the conversation in Alice's own store with Bob's device as the chosen peer. The other
    // tests seal each item once and do without this record; here an item must be sealed again
    // during a cycle, when no caller is there to name the peer.
    ASSERT_TRUE(
        store::save_conversation(alice->store, created->conversation, "Bob", bob->device_id));
    // Returns the event id so that the test can later find the outbox row and the delivered events
    // by it. The check is an EXPECT because an ASSERT cannot be used in a lambda that returns a
    // value.
    auto queue = [&](std::string_view text) {
        outbox::OutgoingContent content{conversation, Uuid::new_v4(), "text", bytes_of(text),
                                        now_unix_ms()};
        auto queued =
            run_async(select_peer_devices(alice->device_client(), content, bob->device_id));
        EXPECT_TRUE(queued) << queued.error().full();
        return content.client_event_id;
    };
    // Reads the rosters from the body of a recorded post. The index counts from the last
    // `clear_requests`, so 0 is the first attempt of the cycle under test and 1 is the attempt
    // after sealing again.
    auto rosters_sent = [&](std::size_t index) {
        auto body = bj::parse(
            std::string(server().requests("/v2/events").at(index).at("body").as_string()));
        return body.at("rosters");
    };
    const auto bob_user = bob->user_id.to_string();

    // Sealed while Bob's account stands at its genesis; then Bob's account gains a device.
    const Uuid first = queue("до нового устройства");
    // One added device moves Bob's chain from sequence 1 to 2. The queued item was sealed before
    // this and still states 1, which is what makes the server refuse it.
    auto grown = server().control(
        "trust_chain_build",
        {{"user_id", bob_user},
         {"steps", bj::array{bj::object{
                       {"action", "add"}, {"actor", "bob-admin"}, {"subject", "bob-tablet"}}}}});
    const std::string tablet(grown.at("devices").at("bob-tablet").as_string());
    server().control("clear_requests");

    // The server refuses the stale boundary; the item is sealed anew for the current roster
    // (Bob's device and the new one) under the same event id, and sent.
    auto sent = cycle_with(*alice, default_sync_services());
    EXPECT_EQ(sent.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 1, получено 0, расшифровано 0"}));
    auto posts = server().requests("/v2/events");
    // Two posts, yet the summary above counts one message sent: the refused attempt is not
    // counted. The boundaries show the change between them, with sequence 1 for Bob in the first
    // post and 2 in the second.
    ASSERT_EQ(posts.size(), 2u);
    // Gives -1 when the post has no entry for Bob's account, so a missing roster fails the
    // comparison instead of passing as a real sequence, which starts at 1. The return type is
    // written out because the two return statements would otherwise deduce different types.
    auto sequence_of_bob = [&](const bj::value& rosters) -> std::int64_t {
        for (const auto& r : rosters.as_array()) {
            if (r.at("account_id").as_string() == bob_user) return r.at("sequence").as_int64();
        }
        return -1;
    };
    EXPECT_EQ(sequence_of_bob(rosters_sent(0)), 1);
    EXPECT_EQ(sequence_of_bob(rosters_sent(1)), 2);
    auto row = store::load_outbox_row(alice->store, first);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, store::OutboxState::sent);

    // Picks the events with the first message's id from one device's stream. Exactly one for each
    // of Bob's devices means that the refused post delivered nothing and the second post did not
    // deliver twice.
    auto stream_of = [&](const std::string& device) {
        auto events = server().control("events", {{"device_id", device}});
        bj::array out;
        for (const auto& e : events.at("events").as_array()) {
            if (e.at("client_event_id").as_string() == first.to_string()) out.push_back(e);
        }
        return out;
    };
    ASSERT_EQ(stream_of(tablet).size(), 1u);
    auto for_bob = stream_of(bob->device_id.to_string());
    ASSERT_EQ(for_bob.size(), 1u);
    auto envelope = decode_base64url(std::string(for_bob[0].at("ciphertext").as_string()));
    ASSERT_TRUE(envelope);
    auto bob_identity = crypto_state::load_e2ee_identity(bob->store, crypto::PickleKey(bob->key));
    ASSERT_TRUE(bob_identity);
    // Opens the stored envelope directly with Bob's identity and Alice's bundle, without running
    // his loop. The conversation and event id passed in are those of the first sealing, so success
    // shows that the new envelope kept them.
    auto opened = crypto::open_trusted_device_envelope(
        *bob_identity,
        *trust::parse_delivery_key_bundle(*decode_base64url(alice->delivery_bundle())),
        std::string_view(reinterpret_cast<const char*>(envelope->data()), envelope->size()),
        conversation, first);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(opened->body, bytes_of("до нового устройства"));

    // Sealed for Bob's device, which Bob's account then revokes: the current roster no longer
    // holds the chosen peer, so the item is set aside with the reason and not sent again.
    const Uuid second = queue("после отзыва");
    server().control(
        "trust_chain_build",
        {{"user_id", bob_user},
         {"steps", bj::array{bj::object{{"action", "revoke"},
                                        {"actor", "bob-admin"},
                                        {"subject_id", bob->device_id.to_string()}}}}});
    server().control("clear_requests");
    cycle_with(*alice, default_sync_services());
    EXPECT_EQ(server().requests("/v2/events").size(), 1u);
    auto parked = store::load_outbox_row(alice->store, second);
    ASSERT_TRUE(parked && *parked);
    EXPECT_EQ((*parked)->state, store::OutboxState::pending);
    // The row stays pending, but its next attempt lies at the largest 64-bit time, which never
    // comes. This is how an item is set aside without a state of its own.
    EXPECT_EQ((*parked)->next_attempt_at_ms, std::numeric_limits<std::int64_t>::max());
    // The reason joins both failures: the server's refusal of the stale item, then the error from
    // sealing again. The last part is the same text that `select_peer_devices` gives for an
    // unknown peer.
    EXPECT_EQ((*parked)->last_error,
              "server returned HTTP 400; delivery roster changed and the item cannot be sealed "
              "again: selected peer is absent from the verified delivery roster");
    // The log is not cleared before this cycle, so a count still at 1 means that the parked item
    // was not posted again.
    cycle_with(*alice, default_sync_services());
    EXPECT_EQ(server().requests("/v2/events").size(), 1u);
}

// Alice's account changes after her device pinned its chain: a device is linked to it
// (the admission signed by Alice's device, as a link does), and later that device revokes
// itself. Each time, the next send and the next decryption meet a roster whose head for
// Alice's account lies beyond her pin; the pin moves forward to the verified extension and
// both go through. The revoked device receives nothing afterwards. Once with the send
// first, once with the decryption first, so that each of them moves the pin.
TEST_F(ExchangeTest, OwnAccountChangedElsewhereMovesThePinForward) {
    // Each pass makes new accounts, because the first pass leaves Alice's pin at 3 and both orders
    // have to start from 1.
    for (const bool send_first : {true, false}) {
        SCOPED_TRACE(send_first ? "send first" : "decryption first");
        auto alice = make_device(server(), "Alice", false);
        auto bob = make_device(server(), "Bob", false);
        for (const Device* d : {alice.get(), bob.get()}) {
            ASSERT_EQ(cycle_with(*d, default_sync_services()).statuses,
                      (std::vector<std::string>{"E2EE-синхронизация активна"}));
        }
        records::CreateConversationRequest request;
        request.kind = records::ConversationKind::direct;
        request.member_device_ids = {bob->device_id};
        auto created = run_async(api::create_conversation(
            *api::open_server_session(server().base_url(), alice->token), request));
        ASSERT_TRUE(created) << created.error().full();
        const Uuid conversation = created->conversation.id;
        // Reads the store on each call, so it shows the pin as the latest cycle or send left it.
        auto pin = [&] { return (*store::load_trust_checkpoint(alice->store))->sequence; };
        ASSERT_EQ(pin(), 1u);

        const Device* const first_sender = send_first ? alice.get() : bob.get();
        const Device* const second_sender = send_first ? bob.get() : alice.get();
        // Counts on across both calls of `exchange_texts`: the first sends messages 1 and 2, the
        // second 3 and 4. Distinct texts keep an old message from passing as a new one.
        int sent = 0;
        // One message each way, the first sender's first; each arrives and opens.
        auto exchange_texts = [&] {
            // Each message is carried through before the next is queued: the sender's cycle posts
            // it, the receiver's cycle drains it. This is why the sender's summary can demand 0
            // received, and why the side that acts first is the first to meet the changed roster.
            for (const Device* from : {first_sender, second_sender}) {
                const Device* to = from == alice.get() ? bob.get() : alice.get();
                const std::string text = "сообщение " + std::to_string(++sent);
                outbox::OutgoingContent content{conversation, Uuid::new_v4(), "text",
                                                bytes_of(text), now_unix_ms()};
                auto queued =
                    run_async(select_peer_devices(from->device_client(), content, to->device_id));
                ASSERT_TRUE(queued) << queued.error().full();
                EXPECT_EQ(cycle_with(*from, default_sync_services()).statuses,
                          (std::vector<std::string>{
                              "E2EE sync: отправлено 1, получено 0, расшифровано 0"}));
                auto received = cycle_with(*to, default_sync_services());
                EXPECT_EQ(received.statuses,
                          (std::vector<std::string>{
                              "E2EE sync: отправлено 0, получено 1, расшифровано 1"}));
                EXPECT_EQ(received.texts, (std::vector<std::string>{text}));
            }
        };

        // A device linked to Alice's account.
        const std::string linked = "linked-" + alice->user_id.to_string();
        auto identity =
            crypto_state::load_e2ee_identity(alice->store, crypto::PickleKey(alice->key));
        ASSERT_TRUE(identity);
        auto keys = crypto::parse_local_identity_keys(*identity);
        // The change is made in two steps because the signature must come from Alice's identity
        // key, which lies in her store. The server drafts the bytes, the test signs them, and the
        // server appends the result. Alice's loop has no part in it, so her pin is still at 1 when
        // the exchange begins.
        auto draft = server().control("trust_transition_draft",
                                      {{"user_id", alice->user_id.to_string()},
                                       {"step",
                                        {{"action", "add"},
                                         {"actor_device",
                                          {{"device_id", alice->device_id.to_string()},
                                           {"signing_key", encode_base64url(keys->ed25519)}}},
                                         {"subject", linked}}}});
        auto raw = decode_base64url(std::string(draft.at("signed_bytes").as_string()));
        auto linked_chain = server().control(
            "trust_transition_append",
            {{"user_id", alice->user_id.to_string()},
             {"signature", encode_base64url(crypto::sign_with_account(*identity, *raw))}});
        const std::string linked_id(linked_chain.at("devices").at(linked).as_string());
        auto received_by_linked = [&] {
            return server()
                .control("events", {{"device_id", linked_id}})
                .at("events")
                .as_array()
                .size();
        };

        exchange_texts();
        EXPECT_EQ(pin(), 2u);
        // Both messages reached the linked device too: Alice's as her other device, Bob's
        // as one of Alice's.
        EXPECT_EQ(received_by_linked(), 2u);

        // The linked device leaves the account.
        server().control(
            "trust_chain_build",
            {{"user_id", alice->user_id.to_string()},
             {"steps", bj::array{bj::object{
                           {"action", "revoke"}, {"actor", linked}, {"subject", linked}}}}});
        exchange_texts();
        // The chain is now genesis 1, added device 2, revocation 3. One revocation also gives
        // epoch 1. The linked device still has the 2 events from the first exchange, so messages 3
        // and 4 did not reach it.
        EXPECT_EQ(pin(), 3u);
        EXPECT_EQ((*store::load_trust_checkpoint(alice->store))->revocation_epoch, 1u);
        EXPECT_EQ(received_by_linked(), 2u);
    }
}

TEST_F(ExchangeTest, IndependentOlmPeerSendsToUsAndReadsOurReply) {
    crypto::testing::PythonPeer peer;
    auto bob = make_device(server(), "Bob");
    auto seeded = server().control("seed_session", {{"display_name", "Peer"}});
    const std::string peer_id(seeded.at("device_id").as_string());
    const std::string peer_token(seeded.at("access_token").as_string());
    const Uuid peer_account = *Uuid::parse(std::string(seeded.at("user_id").as_string()));
    auto keys = peer.call(bj::serialize(bj::object{{"cmd", "new_device"}, {"device_id", peer_id}}));

    // The peer's delivery bundle from its published keys.
    auto key32 = [](const bj::value& text) {
        auto bytes = decode_base64_unpadded(std::string(text.as_string()));
        trust::Key32 key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        return key;
    };
    trust::DeliveryKeyBundle peer_bundle{*Uuid::parse(peer_id), key32(keys.at("ed25519")),
                                         key32(keys.at("curve25519")),
                                         key32(keys.at("fallback_key"))};
    records::DeliveryDevice peer_entry{
        peer_bundle.device_id, encode_base64url(trust::encode_delivery_key_bundle(peer_bundle))};
    std::vector<records::DeliveryDevice> entries{peer_entry, bob->delivery_device()};
    // The entries are captured by value, and a coroutine lambda reads its captures from the
    // closure, not from its own frame. The function object must therefore live until the awaited
    // call is done.
    outbox::DeliveryRosterFetcher roster = [entries](const api::DeviceApiClient&, const Uuid&)
        -> boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>> {
        co_return multi_device::VerifiedDeliveryRoster{{}, entries};
    };

    // Bob's public keys as the peer needs them.
    auto bob_identity = crypto_state::load_e2ee_identity(bob->store, crypto::PickleKey(bob->key));
    ASSERT_TRUE(bob_identity);
    const auto& bob_bundle = bob_identity->public_bundle;
    const Uuid conversation = Uuid::new_v4();
    const Uuid event_id = Uuid::new_v4();
    const std::string text = "сообщение от независимого клиента";
    std::string hex;
    // The byte has to be unsigned: UTF-8 bytes above 127 would be negative in a signed char, and
    // the shift would give a negative index. The Cyrillic "с" is the bytes D1 81 and becomes
    // "d181".
    for (unsigned char c : text) {
        const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    auto sealed = peer.call(bj::serialize(
        bj::object{{"cmd", "seal"},
                   {"device", peer_id},
                   {"recipient", bj::object{{"device_id", bob->device_id.to_string()},
                                            {"curve25519", bob_bundle.curve25519},
                                            {"fallback_key", bob_bundle.fallback_key}}},
                   {"conversation_id", conversation.to_string()},
                   {"client_event_id", event_id.to_string()},
                   {"content_kind", "text"},
                   {"body_hex", hex}}));
    const std::string envelope(sealed.at("envelope").as_string());

    // The peer posts it through the server like any client.
    auto peer_client = api::new_api_client("", server().base_url(), peer_token, kTestTimeouts);
    ASSERT_TRUE(peer_client);
    records::V2OutboxPayload payload;
    payload.rosters = {boundary_of(*bob)};
    // The peer's envelope is text already, and its bytes are encoded once more as base64url for
    // the request. The reply is decoded by the same rule before the peer gets it.
    payload.envelopes = {{bob->device_id, encode_base64url(bytes_of(envelope))}};
    auto posted = run_async(api::send_v2_event(
        *peer_client, records::write_send_v2_event_request(event_id, conversation, payload)));
    ASSERT_TRUE(posted && posted->response);

    auto received = cycle(*bob, roster);
    EXPECT_EQ(received.texts, (std::vector<std::string>{text}));

    // Bob answers; the peer opens the envelope the server stored for it.
    const Uuid reply_id = Uuid::new_v4();
    // Bob's reply states a boundary for both accounts but is sealed for the peer's device alone.
    // The peer's account was seeded without a trust chain, so its boundary is the chainless one.
    auto queued = outbox::enqueue_v2_delivery(
        bob->device_client(), conversation, reply_id, "text", bytes_of("ответ"),
        {boundary_of(*bob), chainless_boundary(peer_account)}, {peer_entry}, now_unix_ms());
    ASSERT_TRUE(queued) << queued.error().full();
    cycle(*bob, roster);
    auto stream = server().control("events", {{"device_id", peer_id}}).at("events").as_array();
    // A single event means the peer's stream holds Bob's reply and not a copy of the message the
    // peer itself posted.
    ASSERT_EQ(stream.size(), 1u);
    auto reply_envelope = decode_base64url(std::string(stream[0].at("ciphertext").as_string()));
    ASSERT_TRUE(reply_envelope);
    auto opened = peer.call(bj::serialize(
        bj::object{{"cmd", "open"},
                   {"device", peer_id},
                   {"sender", bj::object{{"device_id", bob->device_id.to_string()},
                                         {"curve25519", bob_bundle.curve25519}}},
                   {"envelope", std::string(reply_envelope->begin(), reply_envelope->end())},
                   {"conversation_id", conversation.to_string()},
                   {"client_event_id", reply_id.to_string()}}));
    // The peer reports a failure as an "error" field in its answer. Checking it first prints the
    // whole answer; otherwise the lookups below would throw on a missing field and hide the cause.
    ASSERT_FALSE(opened.contains("error")) << bj::serialize(opened);
    EXPECT_EQ(opened.at("content_kind").as_string(), "text");
    EXPECT_EQ(opened.at("body_hex").as_string(), "d0bed182d0b2d0b5d182");  // "ответ"
    // In Olm, type 0 is a pre-key message that sets up a session. Type 1 is possible here because
    // Bob had already received the peer's message and answers on the session it created.
    EXPECT_EQ(opened.at("type").as_int64(), 1);  // a normal message on the peer's session
}

}  // namespace
}  // namespace quorvel::sync::testing
