// The sync loop and its steps against the loopback test server: pages, acknowledgement,
// stale-cursor recovery, decryption with a broken event in the middle, notifications,
// status lines and the ends of the loop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/datetime.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/envelope.hpp"

#include <functional>
#include <map>
#include <set>
#include <thread>
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/sync.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using quorvel::testing::run_async;

// Copies the bytes as they stand and adds no terminator, so a Cyrillic text keeps its multi-byte
// UTF-8 sequences and comes back from decryption byte for byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Well formed enough to be stored, but not to be opened: the sender and event ids are random and
// the ciphertext for order 3 is just the base64url of "sealed 3". Tests that need a readable event
// replace those three fields, as sealed_event does.
bj::object canned_event(std::uint64_t order, const Uuid& conversation) {
    return {{"event_order", order},
            {"conversation_id", conversation.to_string()},
            {"sender_device_id", Uuid::new_v4().to_string()},
            {"client_event_id", Uuid::new_v4().to_string()},
            {"event_kind", "message.olm.v1"},
            {"created_at", "2026-01-02T03:04:05Z"},
            {"ciphertext", encode_base64url(bytes_of("sealed " + std::to_string(order)))}};
}

// The cursor and the has_more flag are taken as given and not derived from the events, so a test
// can describe an empty page that still carries a cursor.
bj::object canned_page(std::vector<bj::object> events, std::string next, bool more) {
    bj::array list;
    for (auto& e : events) list.push_back(std::move(e));
    return {{"events", std::move(list)}, {"next_cursor", std::move(next)}, {"has_more", more}};
}

// Keeps what the loop reports in four lists. The order is kept within a list but not between
// lists, so a test can tell that e2ee_ready came before refreshed_session, but not whether a
// notification came before a status line. The callbacks without a list of their own share `calls`,
// each as its name with the argument after a colon.
struct RecordingSink : SyncSink {
    // The number of progress reports after which the sink asks the loop to stop. A loop that ends
    // by itself, for example after a refresh, may report fewer, and several tests check exactly
    // that.
    int cycles_wanted = 1;
    std::vector<std::pair<bool, std::string>> progress;
    std::vector<std::string> calls;
    std::vector<std::tuple<std::string, std::string, bool>> notifications;
    std::vector<std::string> sounds;

    bool apply_sync_progress(bool online, std::string status) override {
        progress.emplace_back(online, std::move(status));
        // The size is read after the append. With cycles_wanted = 2 the first report gives 1 < 2
        // and the loop goes on, the second gives 2 < 2 and it ends.
        return static_cast<int>(progress.size()) < cycles_wanted;
    }
    void apply_e2ee_ready() override { calls.push_back("e2ee_ready"); }
    void apply_e2ee_failure() override { calls.push_back("e2ee_failure"); }
    void apply_trust_unavailable() override { calls.push_back("trust_unavailable"); }
    void apply_refreshed_session(std::string token) override {
        // Tokens differ from run to run, so three bytes are kept: enough for an expected value to
        // be a literal such as "refreshed_session:at_".
        calls.push_back("refreshed_session:" + token.substr(0, 3));
    }
    void apply_sync_status(std::string status) override {
        calls.push_back("sync_status:" + status);
    }
    void apply_session_token(std::string token) override {
        calls.push_back("session_token:" + token.substr(0, 3));
    }
    void notify(std::string title, std::string text, bool call_offer) override {
        notifications.emplace_back(std::move(title), std::move(text), call_offer);
    }
    void play_sound(std::string name) override { sounds.push_back(std::move(name)); }
};

// Every test gets two new accounts and a new conversation id, so the stores and streams of one
// test do not mix with those of another. Alice is the peer and Bob is the device whose pull,
// decryption or loop is tested.
class SyncLoopTest : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        // Injected rules and the request log live in the server. Left over from another test, a
        // rule would answer a request of this one, and old requests would be counted in its
        // exact-number checks.
        server().control("clear_injections");
        server().control("clear_requests");
        alice_ = make_device(server(), "Alice");
        bob_ = make_device(server(), "Bob");
        conversation_ = Uuid::new_v4();
    }
    // The tests rely on three properties of a rule. Rules for one path are used in the order they
    // were injected. Without "times" a rule answers one request, while -1 keeps it in force. The
    // path is matched whole, so a rule for /v2/sync leaves /v2/sync/ack and
    // /v2/sync/cursor/recover to the server.
    static void inject(const std::string& path, bj::object rule) {
        rule["path"] = path;
        server().control("inject", std::move(rule));
    }

    // Alice seals and sends one content to Bob through her outbox.
    Uuid send_to_bob(std::string_view kind, std::string_view body) {
        // Chosen here and returned so that a test can find this very message again in Bob's store
        // after it has been through the server.
        const Uuid id = Uuid::new_v4();
        auto queued = outbox::enqueue_v2_delivery(alice_->device_client(), conversation_, id, kind,
                                                  bytes_of(body), {boundary_of(*bob_)},
                                                  {bob_->delivery_device()}, now_unix_ms());
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // has one to return.
        EXPECT_TRUE(queued) << queued.error().full();
        auto flushed = run_async(outbox::flush_outbox(alice_->client(), now_unix_ms()));
        // Exactly one: the new item went out, and nothing left in Alice's outbox by an earlier
        // call went with it.
        EXPECT_TRUE(flushed && flushed->sent == 1u);
        return id;
    }
    // An event whose envelope is not an Olm envelope at all.
    void send_garbage_to_bob() {
        // Goes to the endpoint directly, since the outbox would seal the content. The request
        // itself is in order, with Bob's current roster boundary and valid base64url, so the
        // server accepts it and the trouble shows up only when Bob tries to open the envelope.
        records::V2OutboxPayload payload;
        payload.rosters = {boundary_of(*bob_)};
        payload.envelopes = {{bob_->device_id, encode_base64url(bytes_of("{\"broken\":true}"))}};
        auto sent = run_async(api::send_v2_event(
            alice_->client(),
            records::write_send_v2_event_request(Uuid::new_v4(), conversation_, payload)));
        // A failed ASSERT ends this helper alone. The calling test goes on and fails again at its
        // own checks.
        ASSERT_TRUE(sent && sent->response);
    }

    // A 1:1 event from Alice to Bob with a chosen server order, sealed for real, for canned
    // pages (Alice's sealing state lives in memory only).
    bj::object sealed_event(std::uint64_t order, std::string_view text,
                            std::optional<Uuid> conversation = std::nullopt) {
        // Loaded on first use and then kept, so that each further seal continues from the state
        // the previous one left. Loading the identity anew for each event would start again from
        // what the store holds.
        if (!alice_sealer_) {
            auto loaded =
                crypto_state::load_e2ee_identity(alice_->store, crypto::PickleKey(alice_->key));
            EXPECT_TRUE(loaded);
            alice_sealer_ = std::move(*loaded);
        }
        auto bob_bundle =
            trust::parse_delivery_key_bundle(*decode_base64url(bob_->delivery_bundle()));
        const Uuid event_id = Uuid::new_v4();
        const Uuid in = conversation.value_or(conversation_);
        auto sealed = crypto::seal_trusted_device_content(*alice_sealer_, *bob_bundle, in, event_id,
                                                          "text", bytes_of(text));
        EXPECT_TRUE(sealed);
        auto event = canned_event(order, in);
        // canned_event filled in random ids. They are replaced by the device the roster lists for
        // Alice and by the event id that went into the seal. The conversation was already passed
        // in, so all three agree with the sealed content.
        event["sender_device_id"] = alice_->device_id.to_string();
        event["client_event_id"] = event_id.to_string();
        event["ciphertext"] = encode_base64url(bytes_of(*sealed));
        return event;
    }
    // Bob's next /v2/sync answer.
    static void next_page(std::vector<bj::object> events, std::string cursor) {
        // has_more is false, so one pull takes one such page. Two calls in a row therefore feed
        // two cycles: the first page answers the first cycle's request and the second page the
        // next one's.
        inject("/v2/sync", {{"status", 200},
                            {"body", canned_page(std::move(events), std::move(cursor), false)}});
    }
    // An item in Bob's outbox for Alice.
    void queue_from_bob(std::string_view text) {
        // Queues without flushing, unlike send_to_bob. The item stays in Bob's store until the
        // loop under test sends it, which is what the "отправлено 1" of a status line counts.
        auto queued = outbox::enqueue_v2_delivery(
            bob_->device_client(), conversation_, Uuid::new_v4(), "text", bytes_of(text),
            {boundary_of(*alice_)}, {alice_->delivery_device()}, now_unix_ms());
        ASSERT_TRUE(queued) << queued.error().full();
    }
    // New devices and a new conversation, for a case of a table.
    void fresh_devices() {
        // Must run before services(), inputs_for() and any sending of a case: those read the
        // devices when they are called. Replacing a device also destroys the former one, and its
        // destructor removes its directory with the store.
        server().control("clear_injections");
        server().control("clear_requests");
        alice_ = make_device(server(), "Alice");
        bob_ = make_device(server(), "Bob");
        // The sealer belongs to the former Alice. Kept, it would seal with her old identity while
        // the event named the new device.
        alice_sealer_.reset();
        conversation_ = Uuid::new_v4();
    }

    SyncInputs inputs_for(const Device& device, bool visible) {
        SyncInputs in;
        in.access_token = device.token;
        in.store_path = device.store.path.string();
        in.base_url = device.base_url;
        in.device_id = device.device_id;
        in.e2ee_store_key = device.key;
        // The flag is shared and not copied with the inputs. A test that keeps its SyncInputs can
        // hide the window later, even though run_loop received a copy.
        in.app_visible = std::make_shared<std::atomic<bool>>(visible);
        return in;
    }
    // Replaces the trust step by a fixed result and the roster by a fixed list, so a test decides
    // the outcome of both. The session check is left as SyncServices sets it; the test about the
    // session's owner puts the normal one in.
    SyncServices services(bool trusted = true) {
        SyncServices s;
        // The coroutine reads `trusted` from the closure and not from a copy in its own frame, so
        // the services object must outlive the call. The loop is given the object by value.
        s.trust_step = [trusted](const SyncInputs&, std::string) -> boost::asio::awaitable<Status> {
            if (!trusted) co_return Error("trust chain is empty");
            co_return Status{};
        };
        // roster_of works out the bundles now, from the identities in the stores, so both devices
        // must exist and have an identity at this point.
        s.fetch_roster = roster_of({alice_.get(), bob_.get()});
        return s;
    }
    SyncOptions options(std::optional<api::StoredSession> session = std::nullopt) {
        SyncOptions o;
        // Short, so that tests of several cycles do not wait noticeably. The realtime test
        // overrides it with a long wait to prove the opposite.
        o.cycle_wait = std::chrono::milliseconds(20);
        o.sync_timeouts = kTestTimeouts;
        o.core_timeouts = kTestTimeouts;
        o.realtime.retry_delay = std::chrono::milliseconds(100);
        // With no session given, loading fails, and then a refused token cannot be refreshed and
        // shows up as revoked. The session is captured by value, so changing the test's own object
        // later has no effect on the loop.
        o.load_session = [session]() -> Result<api::StoredSession> {
            if (!session) return Error("no secret store in this test");
            return *session;
        };
        // Reports success and keeps nothing. A test learns about a refreshed session from the
        // sink's calls and from the server's request log.
        o.refresh.save = [](const api::StoredSession&) -> Status { return {}; };
        return o;
    }
    // Runs the loop until it ends; the realtime task is stopped with the runtime.
    void run_loop(SyncInputs in, RecordingSink& sink, SyncServices s, SyncOptions o) {
        // Blocks until the loop has ended, with the loop and its realtime task on the calling
        // thread. That is why the sink may be passed by reference, and why its callbacks run on
        // the test's own thread.
        boost::asio::io_context io;
        boost::asio::co_spawn(io, run_sync_loop(std::move(in), sink, std::move(s), std::move(o)),
                              [&io](std::exception_ptr error) {
                                  // Without the stop, io.run() would go on serving the realtime
                                  // task, which has work of its own after the loop is done.
                                  io.stop();
                                  // An exception thrown from a completion handler comes out of
                                  // io.run(), so a failure inside the loop reaches the test
                                  // instead of looking like an ordinary end.
                                  if (error) std::rethrow_exception(error);
                              });
        io.run();
    }

    std::unique_ptr<Device> alice_;
    std::unique_ptr<Device> bob_;
    // Empty until sealed_event first needs it. It moves ahead of the identity in Alice's store,
    // because the seals made with it are not written back.
    std::optional<crypto::E2eeIdentity> alice_sealer_;
    // Just a random id: no conversation is set up on the server or in a store beforehand, and the
    // events themselves bring it in.
    Uuid conversation_;
};

// A roster service that fails for the listed conversations on its first `failures` calls
// for them, and otherwise answers as roster_of does.
outbox::DeliveryRosterFetcher failing_for(std::set<Uuid> conversations, int failures,
                                          outbox::DeliveryRosterFetcher otherwise) {
    // Held through a pointer, so that copies of the returned function count down together.
    // Starting from 1, the first matching call fails and the later ones pass. Starting from -1,
    // the count moves away from zero and each matching call fails.
    auto left = std::make_shared<int>(failures);
    return [conversations, left, otherwise](const api::DeviceApiClient& client,
                                            const Uuid& conversation)
               -> boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>> {
        // The conversation is compared first, so calls for other conversations pass through
        // without using up a failure.
        if (conversations.count(conversation) != 0 && *left != 0) {
            --*left;
            co_return Error("connection failed");
        }
        co_return co_await otherwise(client, conversation);
    };
}

TEST_F(SyncLoopTest, PagesArePulledBackToBackAndOnlyTheLastIsAcknowledged) {
    // The pull has to follow has_more and not the number of events: the second page has one event
    // and still announces more, and the third is empty and ends the pull. Cursor c3 comes twice,
    // and a single acknowledgement covers it.
    inject("/v2/sync",
           {{"body", canned_page({canned_event(1, conversation_), canned_event(2, conversation_)},
                                 "c1", true)},
            {"status", 200}});
    inject("/v2/sync",
           {{"body", canned_page({canned_event(3, conversation_)}, "c3", true)}, {"status", 200}});
    inject("/v2/sync", {{"body", canned_page({}, "c3", false)}, {"status", 200}});

    auto received = run_async(pull_sync_pages(bob_->client()));
    ASSERT_TRUE(received) << received.error().full();
    EXPECT_EQ(*received, 3u);
    auto gets = server().requests("/v2/sync");
    ASSERT_EQ(gets.size(), 3u);
    // No cursor parameter at all, since Bob's store holds none yet. Each later request carries the
    // cursor of the page before it.
    EXPECT_EQ(gets[0].at("query").as_string(), "limit=250");
    EXPECT_EQ(gets[1].at("query").as_string(), "limit=250&cursor=c1");
    EXPECT_EQ(gets[2].at("query").as_string(), "limit=250&cursor=c3");
    auto acks = server().requests("/v2/sync/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("body").as_string(), "{\"cursor\":\"c3\"}");
    EXPECT_EQ(*store::get_client_metadata(bob_->store, "v2_sync_cursor"), "c3");
    auto undecrypted = store::load_undecrypted_events(bob_->store, "message.olm.v1");
    ASSERT_TRUE(undecrypted);
    // All three are waiting: a pull stores the ciphertext and does not try to open it, so the
    // unreadable "sealed 1" to "sealed 3" do no harm here.
    EXPECT_EQ(undecrypted->size(), 3u);
}

TEST_F(SyncLoopTest, StaleCursorIsRecoveredOncePerPull) {
    // The stale answer below is injected, so c999 need not mean anything to the server. It only
    // makes the first request recognizable by its cursor.
    ASSERT_TRUE(store::set_client_metadata(bob_->store, "v2_sync_cursor", "c999"));
    const bj::object stale{
        {"status", 409},
        {"body",
         bj::object{{"code", "cursor_stale"}, {"message", "too old"}, {"retryable", true}}}};
    inject("/v2/sync", stale);
    // The first request meets the injected 409, the pull asks for a recovered cursor, gets c0, and
    // repeats the request from there. The rule is used up by then, so the server itself answers
    // the second one.
    auto received = run_async(pull_sync_pages(bob_->client()));
    ASSERT_TRUE(received) << received.error().full();
    auto gets = server().requests("/v2/sync");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].at("query").as_string(), "limit=250&cursor=c999");
    EXPECT_EQ(gets[1].at("query").as_string(), "limit=250&cursor=c0");
    EXPECT_EQ(server().requests("/v2/sync/cursor/recover").size(), 1u);
    EXPECT_EQ(server().requests("/v2/sync/cursor/recover")[0].at("body").as_string(), "{}");

    // Twice in one pull: the second fails with the conflict text.
    server().control("clear_requests");
    auto twice = stale;
    // The request after the recovery is refused as well. The pull then gives up instead of
    // recovering again, which keeps a server that goes on answering "stale" from holding it in a
    // loop.
    twice["times"] = 2;
    inject("/v2/sync", twice);
    auto failed = run_async(pull_sync_pages(bob_->client()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "v2 sync conflict cursor_stale: too old (retryable=true)");
    EXPECT_EQ(server().requests("/v2/sync/cursor/recover").size(), 1u);

    // Another code: no recovery at all. A body that is not a conflict record: its own text.
    server().control("clear_requests");
    // The status is 409 here too, so it is the code in the body that decides about a recovery, and
    // the message and the retryable flag only reach the error text.
    inject(
        "/v2/sync",
        {{"status", 409},
         {"body",
          bj::object{{"code", "cursor_invalid"}, {"message", "unknown"}, {"retryable", false}}}});
    auto other = run_async(pull_sync_pages(bob_->client()));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "v2 sync conflict cursor_invalid: unknown (retryable=false)");
    inject("/v2/sync", {{"status", 409}, {"body", "<html>"}});
    auto garbled = run_async(pull_sync_pages(bob_->client()));
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().message(), "decode v2 sync conflict");
    // The log was last cleared before the cursor_invalid case, so this covers both that pull and
    // the one with the garbled body.
    EXPECT_TRUE(server().requests("/v2/sync/cursor/recover").empty());
}

TEST_F(SyncLoopTest, CursorBehindTheRetainedStreamIsRecoveredToItsStart) {
    send_to_bob("text", "dropped by the server's retention");
    send_to_bob("text", "kept");
    auto stream = server()
                      .control("events", {{"device_id", bob_->device_id.to_string()}})
                      .at("events")
                      .as_array();
    ASSERT_EQ(stream.size(), 2u);
    const auto first = stream[0].at("event_order").as_int64();
    // Here the server itself finds the cursor stale. Say the two events have orders 7 and 8: with
    // the floor at 7, cursor c0 is refused, the recovery gives c7, the repeated request brings
    // event 8 alone, and c8 is what ends up in the store.
    server().control("sync_retention_floor",
                     {{"device_id", bob_->device_id.to_string()}, {"event_order", first}});
    ASSERT_TRUE(store::set_client_metadata(bob_->store, "v2_sync_cursor", "c0"));

    auto received = run_async(pull_sync_pages(bob_->client()));
    ASSERT_TRUE(received) << received.error().full();
    // One and not two: the event at the floor is gone for this device, and the pull still
    // succeeds.
    EXPECT_EQ(*received, 1u);
    const std::string recovered = "c" + std::to_string(first);
    auto gets = server().requests("/v2/sync");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].at("query").as_string(), "limit=250&cursor=" + recovered);
    EXPECT_EQ(*store::get_client_metadata(bob_->store, "v2_sync_cursor"),
              "c" + std::to_string(stream[1].at("event_order").as_int64()));
    server().control("sync_retention_floor",
                     {{"device_id", bob_->device_id.to_string()}, {"event_order", 0}});
}

TEST_F(SyncLoopTest, GroupEventFromTheServerOpensThisDevicesEntry) {
    auto alice_identity =
        crypto_state::load_e2ee_identity(alice_->store, crypto::PickleKey(alice_->key));
    ASSERT_TRUE(alice_identity);
    auto bob_bundle = trust::parse_delivery_key_bundle(*decode_base64url(bob_->delivery_bundle()));
    const Uuid event_id = Uuid::new_v4();
    auto sealed = crypto::seal_trusted_device_content(*alice_identity, *bob_bundle, conversation_,
                                                      event_id, "text", bytes_of("группа"));
    ASSERT_TRUE(sealed);
    // The server builds the group envelope from these entries. The foreign entry comes first, so
    // Bob's own has to be found by its device id and not by its place. Taking the first one would
    // try to open "{}" and count the event as undecryptable.
    server().control(
        "sync_group_event",
        {{"sender_device_id", alice_->device_id.to_string()},
         {"conversation_id", conversation_.to_string()},
         {"client_event_id", event_id.to_string()},
         {"entries", bj::array{bj::object{{"recipient_device_id", Uuid::new_v4().to_string()},
                                          {"envelope", "{}"}},
                               bj::object{{"recipient_device_id", bob_->device_id.to_string()},
                                          {"envelope", *sealed}}}}});
    ASSERT_TRUE(run_async(pull_sync_pages(bob_->client())));
    auto outcome = run_async(
        decrypt_pending_events(bob_->device_client(), roster_of({alice_.get(), bob_.get()})));
    EXPECT_EQ(outcome.decrypted, 1u);
    EXPECT_EQ(outcome.undecryptable, 0u);
    auto feed = store::load_notification_feed(bob_->store, bob_->device_id, 100);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->size(), 1u);
    EXPECT_EQ((*feed)[0].body, "группа");
}

TEST_F(SyncLoopTest, PageFailuresKeepWhatWasStored) {
    send_to_bob("text", "stored before the failed ack");
    // Fails the last step of the pull, after the page and its cursor have been written.
    inject("/v2/sync/ack", {{"status", 500}, {"body", "{}"}});
    auto failed = run_async(pull_sync_pages(bob_->client()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "v2 sync acknowledgement rejected");
    auto cursor = store::get_client_metadata(bob_->store, "v2_sync_cursor");
    ASSERT_TRUE(cursor && *cursor);
    // The cursor has moved past the stored event although the pull reported an error. The next
    // pull goes on from there, and the event does not have to be delivered again.
    EXPECT_NE(**cursor, "c0");

    struct Case {
        bj::object rule;
        std::string error;
    };
    // Three depths of failure: the status, then the page as JSON, then a single event in a page
    // that parses. Each has its own error text, so a report tells how far the answer was usable.
    const std::vector<Case> cases{
        {{{"status", 503}, {"body", "{}"}}, "v2 sync rejected"},
        {{{"status", 200}, {"body", "[1,2"}}, "decode v2 sync page"},
        {{{"status", 200},
          {"body",
           [] {
               auto event = canned_event(9, Uuid::new_v4());
               // The spaces and the exclamation mark are outside the base64url alphabet, so the
               // page decodes and this one event does not.
               event["ciphertext"] = "not base64url!";
               return canned_page({event}, "x", false);
           }()}},
         "decode v2 event envelope"},
    };
    for (const auto& c : cases) {
        inject("/v2/sync", c.rule);
        auto result = run_async(pull_sync_pages(bob_->client()));
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST_F(SyncLoopTest, BrokenEventInTheMiddleDoesNotHoldBackTheOthers) {
    const Uuid first = send_to_bob("text", "первое");
    send_garbage_to_bob();
    const Uuid third = send_to_bob("text", "третье");
    ASSERT_TRUE(run_async(pull_sync_pages(bob_->client())));

    auto outcome = run_async(
        decrypt_pending_events(bob_->device_client(), roster_of({alice_.get(), bob_.get()})));
    // An event that cannot be opened is counted and is not a failure of the step. `failure` is for
    // events that could not be tried, as with a roster that is unavailable.
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.decrypted, 2u);
    EXPECT_EQ(outcome.undecryptable, 1u);
    auto left = store::load_undecrypted_events(bob_->store, "message.olm.v1");
    ASSERT_TRUE(left);
    // The broken event has left the queue as well, because its outcome is recorded. Otherwise each
    // cycle would try it again and report the error again.
    EXPECT_TRUE(left->empty());

    auto feed = store::load_notification_feed(bob_->store, bob_->device_id, 100);
    ASSERT_TRUE(feed);
    // At least two, since this test leaves open whether the broken event has an entry in the feed.
    // The two readable texts are looked for by content.
    ASSERT_GE(feed->size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& item : *feed) bodies.push_back(item.body);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "первое"), bodies.end());
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "третье"), bodies.end());
    (void)first;
    (void)third;
}

TEST_F(SyncLoopTest, UnknownSenderAndUnavailableRosterAreToldApart) {
    send_to_bob("text", "from someone the roster does not list");
    ASSERT_TRUE(run_async(pull_sync_pages(bob_->client())));

    // A roster that cannot be fetched leaves the events for the next cycle.
    outbox::DeliveryRosterFetcher offline =
        [](const api::DeviceApiClient&,
           const Uuid&) -> boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>> {
        // An error instead of a list says nothing about who the sender is, so no verdict on the
        // event may be recorded from it.
        co_return Error("connection failed");
    };
    auto deferred = run_async(decrypt_pending_events(bob_->device_client(), offline));
    // The event is counted as deferred and keeps its place among the undecrypted ones, which is
    // what lets the second attempt below see it at all.
    ASSERT_TRUE(deferred.failure);
    EXPECT_EQ(deferred.deferred, 1u);
    EXPECT_EQ(store::load_undecrypted_events(bob_->store, "message.olm.v1")->size(), 1u);

    // A roster without the sender records the event as undecryptable.
    auto unknown =
        run_async(decrypt_pending_events(bob_->device_client(), roster_of({bob_.get()})));
    // roster_of leaves out the asking device, so Bob receives a roster with no devices: fetched
    // successfully, but without Alice. That settles the matter, and the event is recorded and not
    // tried again.
    EXPECT_EQ(unknown.undecryptable, 1u);
    EXPECT_TRUE(store::load_undecrypted_events(bob_->store, "message.olm.v1")->empty());
}

TEST_F(SyncLoopTest, GroupEnvelopesOpenThisDevicesEntryOnly) {
    // Alice seals one group message for Bob and one whose entries all name other devices.
    auto alice_identity =
        crypto_state::load_e2ee_identity(alice_->store, crypto::PickleKey(alice_->key));
    ASSERT_TRUE(alice_identity);
    auto bob_bundle = trust::parse_delivery_key_bundle(*decode_base64url(bob_->delivery_bundle()));
    ASSERT_TRUE(bob_bundle);
    // The content is sealed for Bob whatever entry_device says. Event 2 can therefore fail only
    // over the device id of its entry, and event 3 only over its version, not because the seal
    // would not open.
    auto group_event = [&](std::uint64_t order, const Uuid& event_id, const Uuid& entry_device,
                           std::string_view text, int version) {
        auto sealed = crypto::seal_trusted_device_content(
            *alice_identity, *bob_bundle, conversation_, event_id, "text", bytes_of(text));
        EXPECT_TRUE(sealed);
        bj::array ciphertext;
        // The envelope carries the sealed bytes as a JSON array of numbers. Going through unsigned
        // char keeps them in 0 to 255, where a signed char would give negative numbers.
        for (unsigned char c : *sealed) ciphertext.push_back(c);
        bj::object envelope{
            {"version", version},
            {"conversation_id", conversation_.to_string()},
            {"client_event_id", event_id.to_string()},
            {"entries", bj::array{bj::object{{"recipient_device_id", entry_device.to_string()},
                                             {"ciphertext", ciphertext}}}}};
        auto event = canned_event(order, conversation_);
        event["sender_device_id"] = alice_->device_id.to_string();
        event["client_event_id"] = event_id.to_string();
        event["event_kind"] = "message.olm.group.v1";
        event["ciphertext"] = encode_base64url(bytes_of(bj::serialize(envelope)));
        return event;
    };
    const Uuid for_bob = Uuid::new_v4();
    const Uuid for_others = Uuid::new_v4();
    const Uuid wrong_version = Uuid::new_v4();
    inject("/v2/sync",
           {{"status", 200},
            {"body", canned_page({group_event(1, for_bob, bob_->device_id, "всем", 1),
                                  group_event(2, for_others, Uuid::new_v4(), "x", 1),
                                  group_event(3, wrong_version, bob_->device_id, "y", 2)},
                                 "c3", false)}});
    ASSERT_TRUE(run_async(pull_sync_pages(bob_->client())));
    auto outcome = run_async(
        decrypt_pending_events(bob_->device_client(), roster_of({alice_.get(), bob_.get()})));
    EXPECT_EQ(outcome.decrypted, 1u);
    EXPECT_EQ(outcome.undecryptable, 2u);
    auto feed = store::load_notification_feed(bob_->store, bob_->device_id, 100);
    ASSERT_TRUE(feed);
    // Looked up by event id, so the check depends neither on the order of the feed nor on what
    // else it lists.
    std::map<Uuid, store::NotificationEntry> by_id;
    for (const auto& item : *feed) by_id[item.client_event_id] = item;
    ASSERT_TRUE(by_id.count(for_bob));
    EXPECT_EQ(by_id[for_bob].body, "всем");
    EXPECT_EQ(by_id[for_bob].content_kind, "text");
    // The two others are recorded with their reasons and never tried again.
    auto recorded = [&](const Uuid& id) {
        // Reads the table directly because the reason is kept there: an event that could not be
        // opened gets a row with a content kind of its own, and the reason takes the place of the
        // plaintext.
        auto connection = store::open_store_connection(bob_->store);
        auto select = connection->prepare(
            "SELECT content_kind, plaintext FROM decrypted_messages WHERE client_event_id = ?1");
        select->bind_uuid(1, id);
        // step() tells whether there is a row at all. Without one, the reads below would have
        // nothing to read.
        EXPECT_TRUE(*select->step());
        auto row = select->row();
        std::string kind = row.text(0);
        auto plain = row.bytes(1);
        return std::make_pair(kind, std::string(plain.begin(), plain.end()));
    };
    auto others = recorded(for_others);
    EXPECT_EQ(others.first, store::kUndecryptableContentKind);
    EXPECT_NE(others.second.find("group envelope has no entry for this device"), std::string::npos);
    auto mismatch = recorded(wrong_version);
    EXPECT_EQ(mismatch.first, store::kUndecryptableContentKind);
    EXPECT_NE(mismatch.second.find("group envelope binding mismatch"), std::string::npos);
    EXPECT_TRUE(store::load_undecrypted_events(bob_->store, "message.olm.group.v1")->empty());
}

TEST_F(SyncLoopTest, HiddenWindowNotifiesEachNewItemWithItsSound) {
    send_to_bob("text", "раз");
    send_to_bob("text", "два");
    send_to_bob("call_offer", "{\"version\":1}");

    RecordingSink sink;
    // The second cycle finds nothing new. That the lists still hold three entries each after it
    // shows that it announces nothing a second time.
    sink.cycles_wanted = 2;
    run_loop(inputs_for(*bob_, false), sink, services(), options());

    // Once for the whole loop and not once per cycle: readiness is reported when the start has
    // succeeded.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"e2ee_ready"}));
    ASSERT_EQ(sink.progress.size(), 2u);
    EXPECT_EQ(
        sink.progress[0],
        std::make_pair(true, std::string("E2EE sync: отправлено 0, получено 3, расшифровано 3")));
    EXPECT_EQ(sink.progress[1], std::make_pair(true, std::string("E2EE-синхронизация активна")));
    ASSERT_EQ(sink.notifications.size(), 3u);
    EXPECT_EQ(std::get<1>(sink.notifications[0]), "раз");
    EXPECT_FALSE(std::get<2>(sink.notifications[0]));
    // The third item is the call offer. It is the one that carries the flag, and it is also the
    // one with a ringing sound below.
    EXPECT_TRUE(std::get<2>(sink.notifications[2]));
    // The preview, never the raw content record.
    EXPECT_EQ(std::get<1>(sink.notifications[2]).find("{\"version\""), std::string::npos);
    EXPECT_EQ(sink.sounds, (std::vector<std::string>{"message_in", "message_in", "call_ring"}));
    // Identity published once, first request without a cursor.
    EXPECT_EQ(server().requests("/v1/devices/" + bob_->device_id.to_string() + "/keys").size(), 1u);
    EXPECT_EQ(server().requests("/v2/sync")[0].at("query").as_string(), "limit=250");
}

// Only what the user can read is announced: an event that cannot be decrypted raises no
// notification and no sound, and its row still says what it is.
TEST_F(SyncLoopTest, HiddenWindowAnnouncesOnlyWhatCanBeRead) {
    send_to_bob("text", "до");
    send_garbage_to_bob();
    send_to_bob("text", "после");

    RecordingSink sink;
    run_loop(inputs_for(*bob_, false), sink, services(), options());

    ASSERT_EQ(sink.progress.size(), 1u);
    // The cycle is reported as an error because of the broken event, yet the two readable messages
    // around it are still announced. The status line and the notifications are decided separately.
    EXPECT_EQ(sink.progress[0], std::make_pair(false, std::string(kStatusE2eeError)));
    ASSERT_EQ(sink.notifications.size(), 2u);
    EXPECT_EQ(std::get<1>(sink.notifications[0]), "до");
    EXPECT_EQ(std::get<1>(sink.notifications[1]), "после");
    EXPECT_EQ(sink.sounds, (std::vector<std::string>{"message_in", "message_in"}));
    auto page = store::load_message_window(bob_->store, conversation_, bob_->device_id, 50);
    ASSERT_TRUE(page) << page.error().full();
    std::vector<std::string> rows;
    for (const auto& row : page->rows) rows.push_back(row.text);
    // The row stands where the message arrived, between the two others, so the reader sees that
    // something is missing there.
    EXPECT_EQ(rows, (std::vector<std::string>{"до", "Получено сообщение с ошибкой E2EE", "после"}));
}

// Until the server has said whose session the loop holds, nothing is sent, pulled or
// acknowledged with it. A check the server cannot answer is asked again after the cycle's
// wait while the status line says why the loop waits; a token the server refuses is
// refreshed, or shown as revoked, as after a refused send.
TEST_F(SyncLoopTest, NothingGoesOutOrComesInUntilTheSessionsOwnerIsKnown) {
    const std::string unchecked(kStatusSessionUnchecked);
    const std::string revoked(kStatusRevoked);
    // The item queued before the loop starts is sent in the cycle that follows the successful
    // check, and nothing has come in for Bob.
    const std::pair<bool, std::string> sent_one{
        true, "E2EE sync: отправлено 1, получено 0, расшифровано 0"};
    struct Case {
        std::string name;
        // The first check gets a 500, which leaves the owner unknown. It is neither a refusal nor
        // a yes.
        bool check_fails_once;
        // The token is valid but belongs to a device of another account. Using it would send Bob's
        // messages in the name of someone else's session.
        bool another_devices_session;
        bool token_revoked;
        bool refresh_token;
        std::vector<std::pair<bool, std::string>> progress;
        std::vector<std::string> calls;  // with the refreshed token cut to its first 3 bytes
        bool item_sent;
    };
    // In the first case the unchecked report is followed, after the wait, by a normal cycle. The
    // second ends at the answered check, after one report. In the third both checks are refused
    // and the sink ends the loop at its second report. In the last the refresh ends the loop
    // before any report.
    const std::vector<Case> cases{
        {"one failed check, then this device's session",
         true,
         false,
         false,
         false,
         {{false, unchecked}, sent_one},
         {"e2ee_ready"},
         true},
        {"one failed check, then another device's session",
         true,
         true,
         false,
         false,
         {{false, unchecked}},
         {"sync_status:" + std::string(kStatusSessionElsewhere)},
         false},
        {"a refused token without a refresh token",
         false,
         false,
         true,
         false,
         {{false, revoked}, {false, revoked}},
         {},
         false},
        {"a refused token with a refresh token",
         false,
         false,
         true,
         true,
         {},
         {"refreshed_session:at_"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_devices();
        auto elsewhere = make_device(server(), "Bob, другой каталог");
        const Uuid item = Uuid::new_v4();
        ASSERT_TRUE(outbox::enqueue_v2_delivery(bob_->device_client(), conversation_, item, "text",
                                                bytes_of("до проверки"), {boundary_of(*alice_)},
                                                {alice_->delivery_device()}, now_unix_ms()));
        if (c.check_fails_once) inject("/v2/account/devices", {{"status", 500}, {"body", "{}"}});
        const std::string token = c.another_devices_session ? elsewhere->token : bob_->token;
        if (c.token_revoked) server().control("revoke_access_token", {{"token", token}});
        std::optional<api::StoredSession> session;
        if (c.refresh_token) {
            session.emplace();
            session->version = 1;
            session->access_token = token;
            session->refresh_token = bob_->refresh_token;
            ASSERT_TRUE(api::save_stored_session(*session));
        }
        auto in = inputs_for(*bob_, true);
        in.access_token = token;
        auto s = services();
        // The normal services' check asks the server at /v2/account/devices, which is the path the
        // failing rule and the count below refer to.
        s.session_check = default_sync_services().session_check;
        RecordingSink sink;
        sink.cycles_wanted = 2;
        run_loop(in, sink, std::move(s), options(session));

        EXPECT_EQ(sink.progress, c.progress);
        EXPECT_EQ(sink.calls, c.calls);
        auto row = store::load_outbox_row(bob_->store, item);
        ASSERT_TRUE(row && *row);
        // Compared with the expected value and not just asserted, so the item must also still be
        // waiting in the cases where nothing may go out.
        EXPECT_EQ((*row)->state == store::OutboxState::sent, c.item_sent);
        // In the order the server got them: nothing of the stream or the outbox before the
        // check that answered.
        const auto all = server().control("requests").at("requests").as_array();
        std::size_t checks = 0;
        for (const auto& request : all) {
            const std::string path(request.at("path").as_string());
            if (path == "/v2/account/devices") ++checks;
            // The prefix takes in the acknowledgement and the cursor recovery as well as the pull
            // itself.
            const bool uses_session = path == "/v2/events" || path.rfind("/v2/sync", 0) == 0;
            if (uses_session) {
                EXPECT_TRUE(c.item_sent) << "the session was used: " << path;
                // `checks` holds the number seen before this request. In the one case that uses
                // the session it must already be 2, the failed check and the answered one, so a
                // request slipping out between them would be noticed.
                EXPECT_EQ(checks, 2u) << path;
            }
        }
        // Two after a failed check, since it is asked again. One with a refresh token, because the
        // refresh ends the loop. Two for the revoked session, which is asked about in both cycles.
        EXPECT_EQ(checks, c.check_fails_once ? 2u : c.refresh_token ? 1u : 2u);
    }
}

// A sink that, after the first cycle, has Alice send a message from another thread; the
// server's realtime push must wake the loop long before its (very long) wait ends.
struct WakingSink : RecordingSink {
    std::function<void()> after_first;
    std::thread sender;
    bool apply_sync_progress(bool online, std::string status) override {
        // The base class appends the report first, so a size of 1 means that the first cycle has
        // just ended, and the sender starts once.
        bool more = RecordingSink::apply_sync_progress(online, std::move(status));
        // On a thread of its own because it waits for Bob's socket. Waiting here would block the
        // thread that runs the loop, and the socket could never be opened.
        if (progress.size() == 1) sender = std::thread(after_first);
        return more;
    }
    ~WakingSink() override {
        // Destroying a thread that is still joinable terminates the program. If the loop ended
        // without a report, there is no thread and nothing to join.
        if (sender.joinable()) sender.join();
    }
};

TEST_F(SyncLoopTest, RealtimePushStartsTheNextCycleAtOnce) {
    WakingSink sink;
    sink.cycles_wanted = 2;
    sink.after_first = [this] {
        // Wait for Bob's realtime socket, then send.
        for (int i = 0; i < 400; ++i) {
            // At most 400 looks 25 ms apart, about ten seconds, and then it sends anyway. A
            // message sent before the socket is there might be delivered without a push to wake
            // the loop.
            auto count = server().control("ws_count", {{"device_id", bob_->device_id.to_string()}});
            if (count.at("count").as_int64() > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        send_to_bob("text", "разбуди");
    };
    auto opts = options();
    opts.cycle_wait = std::chrono::minutes(10);  // only a wake-up ends this wait in time
    run_loop(inputs_for(*bob_, true), sink, services(), opts);
    ASSERT_EQ(sink.progress.size(), 2u);
    EXPECT_EQ(sink.progress[1].second, "E2EE sync: отправлено 0, получено 1, расшифровано 1");
}

TEST_F(SyncLoopTest, VisibleWindowNeverNotifiesLater) {
    send_to_bob("text", "seen in the window");
    RecordingSink visible;
    auto in = inputs_for(*bob_, true);
    run_loop(in, visible, services(), options());
    EXPECT_TRUE(visible.notifications.empty());
    EXPECT_TRUE(visible.sounds.empty());

    // Changes the flag both runs share, so the second loop starts hidden with otherwise the same
    // inputs.
    in.app_visible->store(false);
    RecordingSink hidden;
    run_loop(in, hidden, services(), options());
    // The two loops have nothing in common but Bob's store and the server. How far the feed has
    // been dealt with must therefore outlast the first loop, or the old message would be announced
    // now.
    EXPECT_TRUE(hidden.notifications.empty());
}

TEST_F(SyncLoopTest, StartFailuresEndTheLoopWithTheirOwnResult) {
    // Each of the three loops ends before its first cycle. The default of one wanted report plays
    // no part, and the single entry in `calls` is the whole outcome.
    RecordingSink untrusted;
    run_loop(inputs_for(*bob_, true), untrusted, services(false), options());
    EXPECT_EQ(untrusted.calls, (std::vector<std::string>{"trust_unavailable"}));
    EXPECT_TRUE(untrusted.progress.empty());

    RecordingSink unpublished;
    // Fails the publishing of the identity keys. The trust step has passed, so this ends as an
    // E2EE failure and not as missing trust, and e2ee_ready is not reported.
    inject("/v1/devices/" + bob_->device_id.to_string() + "/keys",
           {{"status", 500}, {"body", "{}"}});
    run_loop(inputs_for(*bob_, true), unpublished, services(), options());
    EXPECT_EQ(unpublished.calls, (std::vector<std::string>{"e2ee_failure"}));

    RecordingSink no_client;
    auto in = inputs_for(*bob_, true);
    // Blanks only: the token is not an empty string, but the loop treats it as one and ends before
    // it talks to the server with it.
    in.access_token = "   ";
    run_loop(in, no_client, services(), options());
    EXPECT_EQ(no_client.calls,
              (std::vector<std::string>{"sync_status:access token cannot be empty"}));
}

TEST_F(SyncLoopTest, RefusedAuthorizationRefreshesOrShowsRevokedSession) {
    // An item waiting in Bob's outbox meets 401 on every cycle.
    ASSERT_TRUE(outbox::enqueue_v2_delivery(bob_->device_client(), conversation_, Uuid::new_v4(),
                                            "text", bytes_of("hi"), {boundary_of(*alice_)},
                                            {alice_->delivery_device()}, 1));
    // A count of -1 keeps the rule for the rest of the test, so the item queued for the second
    // loop is refused as well.
    inject("/v2/events", {{"status", 401}, {"body", "{}"}, {"times", -1}});

    RecordingSink revoked;
    revoked.cycles_wanted = 2;
    run_loop(inputs_for(*bob_, true), revoked, services(), options());
    // The loop goes on after the refusal (the item then waits for its back-off).
    ASSERT_EQ(revoked.progress.size(), 2u);
    EXPECT_EQ(revoked.progress[0], std::make_pair(false, std::string("Сессия отозвана")));

    // With a refresh token the cycle refreshes and the loop ends with the new token. (The
    // item is queued in another conversation: the first one, in its back-off, holds back
    // what is queued after it in its own.)
    server().control("clear_requests");
    ASSERT_TRUE(outbox::enqueue_v2_delivery(bob_->device_client(), Uuid::new_v4(), Uuid::new_v4(),
                                            "text", bytes_of("again"), {boundary_of(*alice_)},
                                            {alice_->delivery_device()}, 2));
    // No expiry is set, so the check at the start leaves this session alone. What triggers the
    // refresh in this loop is the 401 for the queued item.
    api::StoredSession session;
    session.version = 1;
    session.access_token = bob_->token;
    session.refresh_token = bob_->refresh_token;
    ASSERT_TRUE(api::save_stored_session(session));
    RecordingSink refreshed;
    run_loop(inputs_for(*bob_, true), refreshed, services(), options(session));
    // A refresh ends the loop before the cycle makes its report. The owner is expected to start
    // again with the token it was handed.
    EXPECT_TRUE(refreshed.progress.empty());
    ASSERT_EQ(refreshed.calls.size(), 2u);
    EXPECT_EQ(refreshed.calls[0], "e2ee_ready");
    EXPECT_EQ(refreshed.calls[1].rfind("refreshed_session:", 0), 0u);
    EXPECT_EQ(server().requests("/v2/sessions/refresh").size(), 1u);
}

TEST_F(SyncLoopTest, SessionAboutToExpireIsRefreshedAtStartAndHandedOver) {
    api::StoredSession session;
    session.version = 1;
    session.access_token = bob_->token;
    session.refresh_token = bob_->refresh_token;
    // Twenty seconds left, which is inside the 30 s margin, so the refresh comes at the start and
    // not after a refused request.
    session.access_expires_at = format_rfc3339(DateTime::from_unix_ms(now_unix_ms() + 20'000));
    ASSERT_TRUE(api::save_stored_session(session));
    RecordingSink sink;
    run_loop(inputs_for(*bob_, true), sink, services(), options(session));
    ASSERT_GE(sink.calls.size(), 2u) << (sink.calls.empty() ? "" : sink.calls[0]);
    // Refreshing at the start differs from refreshing in a cycle: the new token is handed over as
    // session_token and the same loop carries on with it, where refreshed_session would be its
    // end.
    EXPECT_EQ(sink.calls[0].rfind("session_token:", 0), 0u);
    EXPECT_EQ(sink.calls[1], "e2ee_ready");
    ASSERT_EQ(sink.progress.size(), 1u);
    EXPECT_TRUE(sink.progress[0].first);

    // Expiry checks: a text that is not a date never refreshes; the margin is 30 s.
    api::StoredSession odd = session;
    odd.access_expires_at = "tomorrow";
    EXPECT_FALSE(session_needs_refresh(odd, 0));
    // The token expires at 1,030,000 ms. At 1,000,000 exactly 30,000 ms are left and it is
    // refreshed; one millisecond earlier 30,001 are left and it is not. The margin includes its
    // limit.
    odd.access_expires_at = format_rfc3339(DateTime::from_unix_ms(1'000'000 + 30'000));
    EXPECT_TRUE(session_needs_refresh(odd, 1'000'000));
    EXPECT_FALSE(session_needs_refresh(odd, 1'000'000 - 1));
    odd.access_expires_at.reset();
    // A session without an expiry is never refreshed by the clock, only after the server has
    // refused it.
    EXPECT_FALSE(session_needs_refresh(odd, 0));
}

TEST_F(SyncLoopTest, StatusLineFollowsTheFirstFailingStep) {
    const std::string offline(kStatusOffline);
    const std::string e2ee_error(kStatusE2eeError);
    struct Case {
        std::string name;
        // Prepares the case on fresh devices; may replace the roster service.
        std::function<void(SyncServices&)> arrange;
        bool online;
        std::string status;
    };
    // Evaluated when a case calls it, so the conversation and the devices are those of that case.
    // The count of -1 keeps the roster unavailable for every try in it.
    auto failing_roster = [this](SyncServices& s) {
        s.fetch_roster = failing_for({conversation_}, -1, roster_of({alice_.get(), bob_.get()}));
    };
    auto unreadable_send_reply = [this] {
        queue_from_bob("for Alice");
        // A success status with a body cut off in the middle: the sender cannot tell what became
        // of the item, so the flush itself fails and not just one delivery.
        inject("/v2/events", {{"status", 200}, {"body", "{\"event_order\":"}});
    };
    // The precedence the table fixes: a refused authorization comes before a failed flush or pull,
    // those come before trouble with decryption, and only a cycle without any of them shows counts
    // or the idle text. The cases with two failures at once are there to separate these ranks.
    const std::vector<Case> cases{
        {"nothing to do", [](SyncServices&) {}, true, std::string(kStatusIdle)},
        {"sent, received and decrypted",
         [&](SyncServices&) {
             send_to_bob("text", "привет");
             queue_from_bob("ответ");
         },
         true, "E2EE sync: отправлено 1, получено 1, расшифровано 1"},
        {"flush failed",
         [&](SyncServices&) {
             send_to_bob("text", "decrypted all the same");
             // Has to come after Alice's send. Both senders use /v2/events and a rule answers one
             // request, so in the other order it would spoil her message instead of Bob's.
             unreadable_send_reply();
         },
         false, offline},
        {"pull failed",
         [](SyncServices&) {
             inject("/v2/sync", {{"status", 503}, {"body", "{}"}});
         },
         false, offline},
        {"acknowledgement refused",
         [&](SyncServices&) {
             send_to_bob("text", "stored, not acknowledged");
             inject("/v2/sync/ack", {{"status", 500}, {"body", "{}"}});
         },
         false, offline},
        {"roster unavailable",
         [&](SyncServices& s) {
             send_to_bob("text", "left for the next cycle");
             failing_roster(s);
         },
         false, e2ee_error},
        {"undecryptable event",
         [&](SyncServices&) {
             send_to_bob("text", "good");
             send_garbage_to_bob();
         },
         false, e2ee_error},
        {"pull failed before a decryption that would fail",
         [&](SyncServices& s) {
             send_to_bob("text", "not pulled");
             inject("/v2/sync", {{"status", 503}, {"body", "{}"}});
             failing_roster(s);
         },
         false, offline},
        {"flush failed beside an undecryptable event",
         [&](SyncServices&) {
             send_garbage_to_bob();
             // The same order as above: the broken event must have reached the server before the
             // rule for /v2/events is set.
             unreadable_send_reply();
         },
         false, offline},
        {"authorization refused, no refresh token, pull failed too",
         [&](SyncServices&) {
             queue_from_bob("refused");
             inject("/v2/events", {{"status", 401}, {"body", "{}"}});
             inject("/v2/sync", {{"status", 503}, {"body", "{}"}});
         },
         false, std::string(kStatusRevoked)},
    };
    for (const auto& c : cases) {
        fresh_devices();
        // Made after fresh_devices, so the roster lists this case's devices, and before arrange,
        // which may replace it.
        auto s = services();
        c.arrange(s);
        RecordingSink sink;
        run_loop(inputs_for(*bob_, true), sink, std::move(s), options());
        ASSERT_EQ(sink.progress.size(), 1u) << c.name;
        EXPECT_EQ(sink.progress[0], std::make_pair(c.online, c.status)) << c.name;
        // The same in every row: these are failures inside a cycle, after a start that went well,
        // and none of them ends the loop through another callback.
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"e2ee_ready"})) << c.name;
    }
}

TEST_F(SyncLoopTest, HiddenWindowIsNotifiedOnlyAfterADecryptionThatDidNotFail) {
    // The older message waits for its conversation's roster while a newer one in another
    // conversation decrypts: that cycle notifies nothing, or the feed would move past the
    // older message for good. The next cycle decrypts it and notifies both, in order.
    const Uuid waiting = Uuid::new_v4();
    next_page({sealed_event(1, "сначала", waiting), sealed_event(2, "потом")}, "c2");
    auto s = services();
    // One failure: the first fetch for `waiting` fails and the one in the next cycle answers. The
    // fetch for the other conversation passes through in the first cycle.
    s.fetch_roster = failing_for({waiting}, 1, roster_of({alice_.get(), bob_.get()}));
    RecordingSink sink;
    sink.cycles_wanted = 2;
    run_loop(inputs_for(*bob_, false), sink, std::move(s), options());

    ASSERT_EQ(sink.progress.size(), 2u);
    EXPECT_EQ(sink.progress[0], std::make_pair(false, std::string(kStatusE2eeError)));
    // One decrypted and not two, since the newer message already got its content in the first
    // cycle. Its notification was held back, though, and so this cycle announces both.
    EXPECT_EQ(
        sink.progress[1],
        std::make_pair(true, std::string("E2EE sync: отправлено 0, получено 0, расшифровано 1")));
    ASSERT_EQ(sink.notifications.size(), 2u);
    EXPECT_EQ(std::get<1>(sink.notifications[0]), "сначала");
    EXPECT_EQ(std::get<1>(sink.notifications[1]), "потом");
    EXPECT_EQ(sink.sounds, (std::vector<std::string>{"message_in", "message_in"}));
}

TEST_F(SyncLoopTest, FailedPullStillNotifiesWhatWasDecryptedBefore) {
    send_to_bob("text", "decrypted by an earlier step");
    ASSERT_TRUE(run_async(pull_sync_pages(bob_->client())));
    // Done outside the loop, so the message is readable in the store while nothing has been
    // announced yet.
    auto decrypted = run_async(
        decrypt_pending_events(bob_->device_client(), roster_of({alice_.get(), bob_.get()})));
    ASSERT_EQ(decrypted.decrypted, 1u);

    // With no new page there is nothing to decrypt, and so no decryption that failed. That is the
    // condition for notifying, and a failed pull does not stand in its way.
    inject("/v2/sync", {{"status", 503}, {"body", "{}"}});
    RecordingSink sink;
    run_loop(inputs_for(*bob_, false), sink, services(), options());
    ASSERT_EQ(sink.progress.size(), 1u);
    EXPECT_EQ(sink.progress[0], std::make_pair(false, std::string(kStatusOffline)));
    ASSERT_EQ(sink.notifications.size(), 1u);
    EXPECT_EQ(std::get<1>(sink.notifications[0]), "decrypted by an earlier step");
}

// A sink that moves the loop's clock forward after each cycle.
struct ClockSink : RecordingSink {
    // Shared with the loop's now_ms, which reads it. The test sets both to the same object;
    // without that, moving this one would not be noticed by the loop.
    std::shared_ptr<std::atomic<std::int64_t>> clock;
    std::int64_t step_ms = 0;
    bool apply_sync_progress(bool online, std::string status) override {
        // Runs in the report at the end of a cycle, so a cycle sees one time throughout and the
        // next one sees it moved by step_ms.
        clock->fetch_add(step_ms);
        return RecordingSink::apply_sync_progress(online, std::move(status));
    }
};

TEST_F(SyncLoopTest, AccessTokenExpiringBetweenCyclesRefreshesAndEndsTheLoop) {
    const std::int64_t start = now_unix_ms();
    struct Case {
        // Empty stands for Bob's own refresh token, which exists only after fresh_devices has made
        // the case's devices.
        std::string refresh_token;
        std::string call;
    };
    // A refresh token the server knows gives a new session; one it does not know fails.
    const std::vector<Case> cases{
        {"", "refreshed_session:at_"},
        {"rt-unknown", "sync_status:Session refresh failed: device session refresh rejected"},
    };
    for (const auto& c : cases) {
        fresh_devices();
        api::StoredSession session;
        session.version = 1;
        session.access_token = bob_->token;
        session.refresh_token = c.refresh_token.empty() ? bob_->refresh_token : c.refresh_token;
        // Not within the 30 s margin at start, within it 20 s later.
        session.access_expires_at = format_rfc3339(DateTime::from_unix_ms(start + 40'000));
        ASSERT_TRUE(api::save_stored_session(session));

        ClockSink sink;
        // More than the loop can reach, so it is the refresh and not the sink that ends it.
        sink.cycles_wanted = 5;
        sink.clock = std::make_shared<std::atomic<std::int64_t>>(start);
        // At the start 40 s are left, more than the margin of 30 s. After the first report the
        // clock stands 20 s later with 20 s left, and the check at the top of the second cycle
        // refreshes.
        sink.step_ms = 20'000;
        auto o = options(session);
        o.now_ms = [clock = sink.clock] { return clock->load(); };
        run_loop(inputs_for(*bob_, true), sink, services(), o);

        // One full cycle, then the expiry check of the second ends the loop with the refresh.
        ASSERT_EQ(sink.progress.size(), 1u) << c.call;
        EXPECT_TRUE(sink.progress[0].first) << c.call;
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"e2ee_ready", c.call}));
        EXPECT_EQ(server().requests("/v2/sessions/refresh").size(), 1u) << c.call;
        // One pull for two begun cycles: the expiry is checked before the cycle uses the token for
        // anything else.
        EXPECT_EQ(server().requests("/v2/sync").size(), 1u) << c.call;
    }
}

TEST_F(SyncLoopTest, PendingEventsAreFoundAboveTheMarkAndWhileWaiting) {
    auto connection = open_decryption_connection(bob_->store.path.string());
    ASSERT_TRUE(connection);
    // The ciphertext is not a real seal. The watermark looks at sequences, kinds and whether an
    // event has content yet, and nothing here is opened.
    auto event = [&](std::uint64_t order, std::string_view kind = "message.olm.v1") {
        return store::SyncEvent{order,
                                conversation_,
                                alice_->device_id,
                                Uuid::new_v4(),
                                std::string(kind),
                                bytes_of("sealed"),
                                DateTime::from_unix_ms(1'700'000'000'000)};
    };
    PendingEventWatermark pending;
    // Stores a page as a cycle does, telling the watermark.
    auto store_page = [&](std::vector<store::SyncEvent> events) {
        ASSERT_TRUE(store::store_sync_page(bob_->store, events, "c"));
        // Tells the watermark about each stored order. Without this it would not learn of an event
        // that arrives below its mark, and the next scan would pass it by.
        for (const auto& e : events) pending.note_stored(e.event_order);
    };
    std::map<std::int64_t, Uuid> ids;
    auto scan = [&]() {
        auto found = pending.scan(*connection);
        EXPECT_TRUE(found) << found.error().full();
        std::vector<std::int64_t> sequences;
        for (const auto& e : found->events) {
            sequences.push_back(e.server_sequence);
            // Remembered for `commit`, which is given sequences while the store records content by
            // event id. An event must therefore have been scanned before it can be committed.
            ids[e.server_sequence] = e.client_event_id;
        }
        return std::make_pair(sequences, found->highest_sequence);
    };
    // Gives the listed events their content, as a committed decryption does.
    auto commit = [&](std::vector<std::int64_t> sequences) {
        std::vector<store::DecryptedMessage> messages;
        for (auto sequence : sequences)
            messages.push_back({ids.at(sequence), "text", bytes_of("x")});
        auto written = store::immediate_transaction(*connection, [&]() -> Status {
            return store::store_decrypted_batch(*connection, messages, {});
        });
        ASSERT_TRUE(written) << written.error().full();
    };

    store_page({event(10), event(20), event(30), event(35, "other")});
    auto [first, highest] = scan();
    EXPECT_EQ(first, (std::vector<std::int64_t>{10, 20, 30}));
    // 35 is of another kind and is not returned, but it counts towards the highest sequence. The
    // mark can then move past it instead of reading it again in each scan.
    EXPECT_EQ(highest, 35);
    commit({10, 30});
    // The mark goes to 35 although 20 has no content. Naming 20 as waiting is what brings it back
    // in the next scan.
    pending.advance(highest, std::vector<std::int64_t>{20});  // 20's roster was unavailable

    // 15 arrives after 30 was handled (the server's order is not the arrival order).
    store_page({event(40), event(15)});
    auto [second, highest2] = scan();
    // Three different ways in: 15 lies below the mark and was noted when it was stored, 20 is
    // waiting for its roster, and 40 is above the mark. 10 and 30 have their content and stay out.
    EXPECT_EQ(second, (std::vector<std::int64_t>{15, 20, 40}));
    commit({15, 20, 40});
    pending.advance(highest2, {});
    EXPECT_TRUE(scan().first.empty());

    // A batch that did not commit is read again, and so is all of it by a new loop.
    store_page({event(50), event(45)});
    auto [third, highest3] = scan();
    EXPECT_EQ(third, (std::vector<std::int64_t>{45, 50}));
    // All of them are named as waiting, as a cycle does when its transaction fails. The mark moves
    // on and the next scan still returns both.
    pending.advance(highest3, third);
    EXPECT_EQ(scan().first, (std::vector<std::int64_t>{45, 50}));
    // A new loop has no mark and no waiting list, and so looks at the whole store. It finds 45 and
    // 50 and nothing else, because the earlier events have content.
    pending = PendingEventWatermark{};
    EXPECT_EQ(scan().first, (std::vector<std::int64_t>{45, 50}));
}

TEST_F(SyncLoopTest, EventsArrivingBelowHandledOnesAreDecryptedInTheirCycle) {
    // Cycle 1 handles event 10; cycle 2 brings event 5, older in the server's order.
    next_page({sealed_event(10, "десять")}, "c10");
    // The cursor stays at c10 while the event is older than the last one, so neither the cursor
    // nor the highest handled order may be used to decide what is new.
    next_page({sealed_event(5, "пять")}, "c10");
    RecordingSink sink;
    sink.cycles_wanted = 2;
    run_loop(inputs_for(*bob_, true), sink, services(), options());
    ASSERT_EQ(sink.progress.size(), 2u);
    const std::string one = "E2EE sync: отправлено 0, получено 1, расшифровано 1";
    EXPECT_EQ(sink.progress[0], std::make_pair(true, one));
    EXPECT_EQ(sink.progress[1], std::make_pair(true, one));

    // A loop that ended with events left over: the next loop starts knowing nothing.
    next_page({sealed_event(3, "три")}, "c10");
    auto s = services();
    // Fails for as long as this loop runs, so event 3 is stored without content when it ends.
    s.fetch_roster = failing_for({conversation_}, -1, roster_of({alice_.get(), bob_.get()}));
    RecordingSink deferred;
    run_loop(inputs_for(*bob_, true), deferred, std::move(s), options());
    EXPECT_EQ(deferred.progress[0], std::make_pair(false, std::string(kStatusE2eeError)));
    RecordingSink restarted;
    run_loop(inputs_for(*bob_, true), restarted, services(), options());
    // Nothing received and one decrypted: the event comes out of the store, where the first scan
    // of the new loop found it.
    EXPECT_EQ(
        restarted.progress[0],
        std::make_pair(true, std::string("E2EE sync: отправлено 0, получено 0, расшифровано 1")));
    EXPECT_TRUE(store::load_undecrypted_events(bob_->store, "message.olm.v1")->empty());
}

// The loop's decryption connection breaks between two cycles: the journal is removed under
// it, as an outside process may remove it (after a checkpoint emptied it here, so no event
// goes with it), and the cycle's stored page makes a new one that the kept connection does
// not see; its reads fail with an I/O error. The cycle opens it again and decrypts at once,
// the status line says what happened, and nothing received is lost or doubled.
TEST_F(SyncLoopTest, ABrokenDecryptionConnectionIsOpenedAgainWithinTheCycle) {
    struct BreakingSink : RecordingSink {
        std::function<void()> between;
        bool apply_sync_progress(bool online, std::string status) override {
            const bool more = RecordingSink::apply_sync_progress(online, std::move(status));
            // Once, after the first cycle. The loop is inside its own callback at that moment, so
            // no read or write of it is under way while the journal is removed.
            if (progress.size() == 1) between();
            return more;
        }
    };
    const Uuid before = send_to_bob("text", "до");
    Uuid after;
    BreakingSink sink;
    // A normal cycle, then the one that meets the broken connection, then a quiet one, which shows
    // that the reopened connection works and that the message is not repeated.
    sink.cycles_wanted = 3;
    sink.between = [&] {
        {
            // The enclosing block closes this connection and its statement before the journal is
            // removed, so they do not take part in what follows.
            auto connection = store::open_store_connection(bob_->store);
            ASSERT_TRUE(connection) << connection.error().full();
            auto checkpoint = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
            ASSERT_TRUE(checkpoint && *checkpoint->step());
            auto row = checkpoint->row();
            // Not busy, and every frame is in the database file.
            ASSERT_EQ(row.integer(0), 0);
            ASSERT_EQ(row.integer(1), 0);
        }
        // remove() returns false when there is no such file. SQLite deletes the journal when the
        // last connection closes, so finding it here also shows that the loop has kept its
        // connection open.
        ASSERT_TRUE(std::filesystem::remove(bob_->store.path.string() + "-wal"));
        // Sent after the removal, so it is the next cycle that stores it, and that write creates
        // the new journal. Alice's send touches her own store and the server, not Bob's files.
        after = send_to_bob("text", "после");
    };
    run_loop(inputs_for(*bob_, true), sink, services(), options());

    ASSERT_EQ(sink.progress.size(), 3u);
    const std::string one = "E2EE sync: отправлено 0, получено 1, расшифровано 1";
    EXPECT_EQ(sink.progress[0], std::make_pair(true, one));
    // Still reported as online: the reads failed once, but the work of the cycle was completed.
    // The text ends with the error SQLite gave, so the cause is not lost.
    EXPECT_EQ(sink.progress[1],
              std::make_pair(true, std::string(kStatusStoreReopened) + "disk I/O error"));
    EXPECT_EQ(sink.progress[2], std::make_pair(true, std::string(kStatusIdle)));
    auto page = store::load_message_window(bob_->store, conversation_, bob_->device_id, 50);
    ASSERT_TRUE(page) << page.error().full();
    std::vector<std::pair<Uuid, std::string>> rows;
    for (const auto& row : page->rows) rows.emplace_back(row.client_event_id, row.text);
    // Ids and texts are both compared, and in order, so a lost message, a repeated one or one
    // without its content would all fail here.
    EXPECT_EQ(rows, (std::vector<std::pair<Uuid, std::string>>{{before, "до"}, {after, "после"}}));
    auto connection = store::open_store_connection(bob_->store);
    ASSERT_TRUE(connection);
    // The file was changed from under an open connection, so the database itself is checked as
    // well as the rows. SQLite answers with a single row "ok" when it finds nothing wrong.
    auto check = connection->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->row().text(0), "ok");
}

}  // namespace
}  // namespace quorvel::sync::testing
