// The outbox against the loopback test server and real stores: sealing per recipient,
// claims, leases, back-off, failures tied to their claim, and what reaches the recipient.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "quorvel/api/endpoints.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/sync.hpp"
#include "run_async.hpp"
#include "sync_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using quorvel::testing::run_async;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class OutboxTest : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        server().control("clear_injections");
        server().control("clear_requests");
        alice_ = make_device(server(), "Alice");
        bob_ = make_device(server(), "Bob");
        conversation_ = Uuid::new_v4();
    }

    // Queues one text from Alice to Bob at `now`.
    Uuid enqueue(std::string_view text, std::int64_t now = 1'000) {
        return enqueue_in(conversation_, text, now);
    }
    Uuid enqueue_in(const Uuid& conversation, std::string_view text, std::int64_t now,
                    Uuid id = Uuid::new_v4()) {
        auto queued = outbox::enqueue_v2_delivery(alice_->device_client(), conversation, id, "text",
                                                  bytes_of(text), {boundary_of(*bob_)},
                                                  {bob_->delivery_device()}, now);
        EXPECT_TRUE(queued) << queued.error().full();
        return id;
    }
    // The client event ids of the sends the server received, in the order it received them.
    std::vector<Uuid> posted_ids() {
        std::vector<Uuid> ids;
        for (const auto& request : server().requests("/v2/events")) {
            auto body = bj::parse(std::string(request.at("body").as_string()));
            ids.push_back(*Uuid::parse(std::string(body.at("client_event_id").as_string())));
        }
        return ids;
    }
    outbox::OutboxFlushResult flush(std::int64_t now) {
        auto result = run_async(outbox::flush_outbox(alice_->client(), now));
        EXPECT_TRUE(result) << result.error().full();
        return result ? *result : outbox::OutboxFlushResult{};
    }
    store::OutboxRow row(const Uuid& id) {
        auto loaded = store::load_outbox_row(alice_->store, id);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : store::OutboxRow{};
    }
    std::size_t posts() { return server().requests("/v2/events").size(); }

    std::unique_ptr<Device> alice_;
    std::unique_ptr<Device> bob_;
    Uuid conversation_;
};

TEST_F(OutboxTest, SentItemReachesTheRecipientWhoCanOpenIt) {
    const Uuid id = enqueue("привет, Боб");
    EXPECT_EQ(row(id).state, store::OutboxState::pending);

    auto result = flush(2'000);
    EXPECT_EQ(result.sent, 1u);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_FALSE(result.authorization_failed);
    const auto sent = row(id);
    EXPECT_EQ(sent.state, store::OutboxState::sent);
    EXPECT_EQ(sent.attempt_count, 1u);
    EXPECT_FALSE(sent.lease_until_ms);
    ASSERT_TRUE(sent.server_sequence);

    // The body is the generic object with ascending keys.
    auto body = bj::parse(std::string(server().requests("/v2/events")[0].at("body").as_string()));
    std::vector<std::string> keys;
    for (const auto& member : body.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"client_event_id", "conversation_id", "envelopes",
                                              "event_kind", "rosters"}));
    EXPECT_EQ(body.at("event_kind").as_string(), "message.olm.v1");

    // Bob's stream holds the envelope and Bob's identity opens it.
    auto events = server()
                      .control("events", {{"device_id", bob_->device_id.to_string()}})
                      .at("events")
                      .as_array();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event_order").as_int64(), *sent.server_sequence);
    auto envelope = decode_base64url(std::string(events[0].at("ciphertext").as_string()));
    ASSERT_TRUE(envelope);
    auto bob_identity = crypto_state::load_e2ee_identity(bob_->store, crypto::PickleKey(bob_->key));
    ASSERT_TRUE(bob_identity);
    trust::DeliveryKeyBundle alice_bundle =
        *trust::parse_delivery_key_bundle(*decode_base64url(alice_->delivery_bundle()));
    auto opened = crypto::open_trusted_device_envelope(
        *bob_identity, alice_bundle,
        std::string_view(reinterpret_cast<const char*>(envelope->data()), envelope->size()),
        conversation_, id);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(opened->content_kind, "text");
    EXPECT_EQ(opened->body, bytes_of("привет, Боб"));

    // Nothing is left: a second flush sends nothing.
    EXPECT_EQ(flush(100'000).sent, 0u);
    EXPECT_EQ(posts(), 1u);
}

TEST_F(OutboxTest, ServerErrorIsRecordedWithBackOffAndTheNextDueFlushSends) {
    const Uuid id = enqueue("one");
    server().control("inject", {{"path", "/v2/events"}, {"status", 500}, {"body", "{}"}});
    auto failed = flush(5'000);
    EXPECT_EQ(failed.sent, 0u);
    EXPECT_EQ(failed.failed, 1u);
    auto pending = row(id);
    EXPECT_EQ(pending.state, store::OutboxState::pending);
    EXPECT_EQ(pending.last_error, "server returned HTTP 500");
    EXPECT_FALSE(pending.lease_until_ms);
    EXPECT_GE(pending.next_attempt_at_ms, 5'500);

    // Not yet due: no request.
    EXPECT_EQ(flush(5'100).sent, 0u);
    EXPECT_EQ(posts(), 1u);
    // Due after the back-off: sent, error cleared.
    EXPECT_EQ(flush(pending.next_attempt_at_ms).sent, 1u);
    auto sent = row(id);
    EXPECT_EQ(sent.state, store::OutboxState::sent);
    EXPECT_EQ(sent.attempt_count, 2u);
    EXPECT_FALSE(sent.last_error);
}

// A refusal the roster check cannot explain (its boundaries are current) is the event's own:
// a 400, 404, 409, 410, 413 or 422 would meet every later attempt, so the item is set aside
// with the refusal, never sent again, and the next message of its conversation goes out in
// the same flush. So is a 403 once the roster check, made with the same session, showed the
// session accepted; a 403 the check cannot clear stays a refused authorization. Other
// failures (a time-out, too many requests, a server fault), and any refusal whose roster
// check fails, are recorded with back-off, hold the conversation's next message back, and
// the same payload goes out after the back-off.
TEST_F(OutboxTest, RefusalOfTheEventItselfSetsItAsideOtherFailuresAreRetried) {
    auto unreachable =
        [](const api::DeviceApiClient&,
           const Uuid&) -> boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>> {
        co_return Error("verified delivery roster rejected");
    };
    const auto current = roster_of({bob_.get()});
    enum class Then { set_aside, retried, authorization };
    struct Case {
        int status;
        bool roster_reachable;
        Then then;
        std::string recorded;
    };
    const std::vector<Case> cases{
        {400, true, Then::set_aside, "server returned HTTP 400"},
        {404, true, Then::set_aside, "server returned HTTP 404"},
        {409, true, Then::set_aside, "server returned HTTP 409"},
        {410, true, Then::set_aside, "server returned HTTP 410"},
        {413, true, Then::set_aside, "server returned HTTP 413"},
        {422, true, Then::set_aside, "server returned HTTP 422"},
        {403, true, Then::set_aside, "server returned HTTP 403"},
        {408, true, Then::retried, "server returned HTTP 408"},
        {429, true, Then::retried, "server returned HTTP 429"},
        {500, true, Then::retried, "server returned HTTP 500"},
        {409, false, Then::retried,
         "server returned HTTP 409; delivery roster check failed: verified delivery roster "
         "rejected"},
        {422, false, Then::retried,
         "server returned HTTP 422; delivery roster check failed: verified delivery roster "
         "rejected"},
        {403, false, Then::authorization, "authorization failed"},
    };
    std::int64_t now = 5'000;
    for (const auto& c : cases) {
        const std::string name =
            std::to_string(c.status) + (c.roster_reachable ? " current" : " unreachable");
        SCOPED_TRACE(name);
        const Uuid id = enqueue(name, now);
        const Uuid next = enqueue(name + ", the next one", now);
        server().control("clear_requests");
        server().control("inject", {{"path", "/v2/events"},
                                    {"body_contains", id.to_string()},
                                    {"status", c.status},
                                    {"body", "{}"}});
        auto reseal = outbox::resealer_for(alice_->device_client(),
                                           c.roster_reachable ? current : unreachable);
        auto result = run_async(outbox::flush_outbox(alice_->client(), now, reseal));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->failed, 1u);
        EXPECT_EQ(result->authorization_failed, c.then == Then::authorization);
        const auto refused = row(id);
        EXPECT_EQ(refused.last_error, c.recorded);
        EXPECT_EQ(refused.state, store::OutboxState::pending);
        if (c.then == Then::set_aside) {
            EXPECT_EQ(refused.next_attempt_at_ms, store::kOutboxNeverDue);
            EXPECT_TRUE(store::outbox_row_set_aside(refused));
            // Nothing held back.
            EXPECT_EQ(posted_ids(), (std::vector<Uuid>{id, next}));
            EXPECT_EQ(row(next).state, store::OutboxState::sent);
            // Never tried again.
            auto later = run_async(outbox::flush_outbox(alice_->client(), now + 3'600'000, reseal));
            ASSERT_TRUE(later && later->sent == 0u && later->failed == 0u);
            EXPECT_EQ(posts(), 2u);
        } else {
            EXPECT_LT(refused.next_attempt_at_ms, now + store::kOutboxBackoffMaxMs);
            EXPECT_FALSE(store::outbox_row_set_aside(refused));
            // The next message waits for it.
            EXPECT_EQ(posted_ids(), (std::vector<Uuid>{id}));
            EXPECT_NE(row(next).state, store::OutboxState::sent);
            // The same payload goes out after the back-off, and the next one after it; a
            // refused authorization ended the flush that had claimed the next one, which then
            // waits for that claim's lease.
            auto again = run_async(
                outbox::flush_outbox(alice_->client(), refused.next_attempt_at_ms, reseal));
            ASSERT_TRUE(again);
            if (c.then == Then::authorization) {
                EXPECT_EQ(again->sent, 1u);
                again = run_async(outbox::flush_outbox(alice_->client(),
                                                       now + 2 * store::kOutboxLeaseMs, reseal));
                ASSERT_TRUE(again);
                EXPECT_EQ(again->sent, 1u);
            } else {
                EXPECT_EQ(again->sent, 2u);
            }
            EXPECT_EQ(posted_ids(), (std::vector<Uuid>{id, id, next}));
            auto bodies = server().requests("/v2/events");
            ASSERT_EQ(bodies.size(), 3u);
            EXPECT_EQ(bodies[0].at("body"), bodies[1].at("body"));
        }
        now += 10 * store::kOutboxLeaseMs;
    }
}

// One event of a conversation is refused every time it is sent (a rule aimed at its id), in
// the middle of the conversation's queue, with a call offer queued after it. It is set aside
// and the conversation goes on: the later messages and the offer are sent in the same flush,
// and nothing is tried again. A message that fails for a while (a 500) holds the later
// messages of its conversation back, but never a call record; nor does a call record wait
// for messages of other conversations queued before it.
TEST_F(OutboxTest, ARefusedItemHoldsNothingBackAndCallRecordsNeverWaitForMessages) {
    const auto reseal = outbox::resealer_for(alice_->device_client(), roster_of({bob_.get()}));
    const Uuid other = Uuid::new_v4();
    const auto queue_call = [&](const Uuid& conversation, std::int64_t now) {
        const Uuid id = Uuid::new_v4();
        auto queued = outbox::enqueue_v2_delivery(
            alice_->device_client(), conversation, id, "call_offer", bytes_of("{\"version\":1}"),
            {boundary_of(*bob_)}, {bob_->delivery_device()}, now);
        EXPECT_TRUE(queued) << queued.error().full();
        return id;
    };

    // Refused for good.
    const Uuid before = enqueue("до отказа", 1'000);
    const Uuid refused = enqueue("отклоняется всегда", 1'001);
    const Uuid after = enqueue("после отказа", 1'002);
    const Uuid offer = queue_call(conversation_, 1'003);
    const Uuid last = enqueue("последнее", 1'004);
    server().control("inject", {{"path", "/v2/events"},
                                {"body_contains", refused.to_string()},
                                {"status", 409},
                                {"body", "{}"},
                                {"times", -1}});
    auto flushed = run_async(outbox::flush_outbox(alice_->client(), 2'000, reseal));
    ASSERT_TRUE(flushed) << flushed.error().full();
    EXPECT_EQ(flushed->sent, 4u);
    EXPECT_EQ(flushed->failed, 1u);
    EXPECT_EQ(posted_ids(), (std::vector<Uuid>{offer, before, refused, after, last}));
    EXPECT_TRUE(store::outbox_row_set_aside(row(refused)));
    EXPECT_EQ(row(refused).last_error, "server returned HTTP 409");
    for (const Uuid& id : {before, after, offer, last}) {
        EXPECT_EQ(row(id).state, store::OutboxState::sent);
    }
    auto later = run_async(outbox::flush_outbox(alice_->client(), 10'000'000, reseal));
    ASSERT_TRUE(later && later->sent == 0u && later->failed == 0u);
    EXPECT_EQ(posts(), 5u);

    // Failing for a while: the next message waits, the offer behind it does not, and neither
    // does an offer queued after a whole batch of another conversation's messages.
    server().control("clear_injections");
    server().control("clear_requests");
    const Uuid failing = enqueue("пока сбой", 20'000);
    const Uuid waiting = enqueue("ждёт", 20'001);
    const Uuid second_offer = queue_call(conversation_, 20'002);
    std::vector<Uuid> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(enqueue_in(other, "толпа " + std::to_string(i), 20'003 + i));
    }
    const Uuid third_offer = queue_call(other, 20'100);
    server().control("inject", {{"path", "/v2/events"},
                                {"body_contains", failing.to_string()},
                                {"status", 500},
                                {"body", "{}"},
                                {"times", -1}});
    flushed = run_async(outbox::flush_outbox(alice_->client(), 30'000, reseal));
    ASSERT_TRUE(flushed) << flushed.error().full();
    const auto posted = posted_ids();
    ASSERT_GE(posted.size(), 3u);
    EXPECT_EQ(posted[0], second_offer);
    EXPECT_EQ(posted[1], third_offer);
    EXPECT_EQ(posted[2], failing);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), waiting), 0);
    EXPECT_EQ(row(second_offer).state, store::OutboxState::sent);
    EXPECT_EQ(row(third_offer).state, store::OutboxState::sent);
    EXPECT_EQ(row(waiting).state, store::OutboxState::pending);
    EXPECT_EQ(row(waiting).attempt_count, 0u);
    EXPECT_FALSE(store::outbox_row_set_aside(row(failing)));
}

TEST_F(OutboxTest, EventTheServerAlreadyHasIsAnsweredAsDuplicateAndMarkedSent) {
    const Uuid id = enqueue("twice");
    // The same event reached the server before (a reply lost on the way back).
    auto claimed = store::claim_outbox_batch(alice_->store, 1'000, 1);
    ASSERT_TRUE(claimed && claimed->size() == 1u);
    auto payload = json::read<records::V2OutboxPayload>(
        std::string_view(reinterpret_cast<const char*>((*claimed)[0].ciphertext.data()),
                         (*claimed)[0].ciphertext.size()));
    ASSERT_TRUE(payload);
    auto first = run_async(api::send_v2_event(
        alice_->client(), records::write_send_v2_event_request(id, conversation_, *payload)));
    ASSERT_TRUE(first && first->response);
    EXPECT_FALSE(first->response->duplicate);

    // After the lease the outbox sends again and the server answers with the same order.
    EXPECT_EQ(flush(1'000 + store::kOutboxLeaseMs).sent, 1u);
    auto replies = server().requests("/v2/events");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(row(id).server_sequence, static_cast<std::int64_t>(first->response->event_order));
    auto events = server()
                      .control("events", {{"device_id", bob_->device_id.to_string()}})
                      .at("events")
                      .as_array();
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(OutboxTest, ClaimLostInACrashIsSentExactlyOnceAfterItsLease) {
    const Uuid id = enqueue("after crash");
    // A flush claims the item and dies before sending.
    auto crashed = store::claim_outbox_batch(alice_->store, 10'000, 32);
    ASSERT_TRUE(crashed && crashed->size() == 1u);

    EXPECT_EQ(flush(10'000 + store::kOutboxLeaseMs - 1).sent, 0u);  // still leased
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(flush(10'000 + store::kOutboxLeaseMs).sent, 1u);
    EXPECT_EQ(flush(10'000 + 10 * store::kOutboxLeaseMs).sent, 0u);
    EXPECT_EQ(posts(), 1u);

    // The dead claim's late failure does not turn the sent item back to pending.
    auto late = store::record_outbox_failure(alice_->store, (*crashed)[0], 50'000, "late");
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(row(id).state, store::OutboxState::sent);
    EXPECT_EQ(row(id).attempt_count, 2u);
}

// A process that holds the data directory for itself gives back, before it flushes, the
// claims of the process that died mid-flush: they are due at once, even with the clock now
// behind the time they fell due, and keep their attempts. An item set aside stays aside.
TEST_F(OutboxTest, ClaimsOfADeadProcessAreDueAtOnceWhenReleased) {
    const Uuid id = enqueue("в полёте при сбое", 50'000);
    const Uuid damaged = Uuid::new_v4();
    ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, damaged, Uuid::new_v4(),
                                           "m.olm.v2.outbox", as_bytes("not json"), "text",
                                           as_bytes("hi"), as_bytes("{}"), 50'000));
    auto crashed = store::claim_outbox_batch(alice_->store, 50'000, 32);
    ASSERT_TRUE(crashed && crashed->size() == 2u);
    ASSERT_TRUE(*store::park_outbox_item(alice_->store, (*crashed)[1], "damaged"));

    auto released = store::release_dead_outbox_claims(alice_->store, 40'000);
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, 1u);
    const auto due = row(id);
    EXPECT_EQ(due.state, store::OutboxState::pending);
    EXPECT_FALSE(due.lease_until_ms);
    EXPECT_EQ(due.next_attempt_at_ms, 40'000);
    EXPECT_EQ(due.attempt_count, 1u);
    EXPECT_TRUE(store::outbox_row_set_aside(row(damaged)));

    EXPECT_EQ(flush(40'000).sent, 1u);
    EXPECT_EQ(posted_ids(), std::vector<Uuid>{id});
    EXPECT_EQ(row(id).attempt_count, 2u);
}

TEST_F(OutboxTest, RefusedAuthorizationStopsTheFlushAndLeavesTheRestClaimed) {
    const Uuid a = enqueue("a", 1);
    const Uuid b = enqueue("b", 2);
    const Uuid c = enqueue("c", 3);
    server().control("inject", {{"path", "/v2/events"}, {"status", 403}, {"body", "{}"}});
    auto result = flush(10'000);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_TRUE(result.authorization_failed);
    EXPECT_EQ(row(a).state, store::OutboxState::pending);
    EXPECT_EQ(row(a).last_error, "authorization failed");
    EXPECT_EQ(row(b).state, store::OutboxState::in_flight);
    EXPECT_EQ(row(c).state, store::OutboxState::in_flight);
    EXPECT_EQ(posts(), 1u);
}

TEST_F(OutboxTest, LegacyAndDamagedItemsAreMarkedWithoutStoppingTheFlush) {
    const Uuid good = enqueue("good", 3);  // sealed before the raw items replace the snapshot
    const Uuid legacy = Uuid::new_v4();
    ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, legacy, conversation_, "message.olm.v1",
                                           as_bytes("opaque"), "text", as_bytes("hi"),
                                           as_bytes("{}"), 1));
    const Uuid damaged = Uuid::new_v4();
    ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, damaged, conversation_, "m.olm.v2.outbox",
                                           as_bytes("not json"), "text", as_bytes("hi"),
                                           as_bytes("{}"), 2));

    auto result = flush(10'000);
    EXPECT_EQ(result.sent, 1u);
    EXPECT_EQ(result.failed, 2u);
    EXPECT_EQ(row(legacy).last_error, "legacy outbox payload blocked: v2 re-encryption required");
    EXPECT_EQ(row(legacy).state, store::OutboxState::pending);
    ASSERT_TRUE(row(damaged).last_error);
    EXPECT_EQ(row(damaged).last_error->rfind("decode v2 outbox payload", 0), 0u);
    EXPECT_EQ(row(good).state, store::OutboxState::sent);
    EXPECT_EQ(posts(), 1u);
}

// Items of one conversation reach the server in the order they were queued: after a failed
// send the later items of its conversation wait for it (given back unsent, their attempts
// not counted), while other conversations go on. Two items queued in the same millisecond
// keep the order in which they were queued, whatever their ids.
TEST_F(OutboxTest, EachConversationGoesOutInTheOrderItWasQueued) {
    const Uuid other = Uuid::new_v4();
    struct Case {
        std::string name;
        bj::object failure;
    };
    const std::vector<Case> cases{
        {"server error", {{"status", 500}, {"body", "{}"}}},
        {"dropped connection", {{"drop", true}}},
        {"refused as sealed", {{"status", 409}, {"body", "{}"}}},
    };
    std::int64_t now = 1'000'000;
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().control("clear_requests");
        Uuid first_id = Uuid::new_v4(), second_id = Uuid::new_v4();
        first_id.bytes[0] = 0xf0;
        second_id.bytes[0] = ++n;  // sorts before the first
        const Uuid first = enqueue_in(conversation_, "first " + c.name, now, first_id);
        const Uuid second = enqueue_in(conversation_, "second " + c.name, now, second_id);
        const Uuid elsewhere = enqueue_in(other, "elsewhere " + c.name, now + 1);
        bj::object rule = c.failure;
        rule["path"] = "/v2/events";
        server().control("inject", rule);

        auto failed = flush(now + 10);
        EXPECT_EQ(failed.sent, 1u);
        EXPECT_EQ(failed.failed, 1u);
        EXPECT_EQ(posted_ids(), (std::vector<Uuid>{first, elsewhere}));
        const auto waiting = row(second);
        EXPECT_EQ(waiting.state, store::OutboxState::pending);
        EXPECT_EQ(waiting.attempt_count, 0u);
        EXPECT_FALSE(waiting.last_error);
        // Before the first item's back-off is over, nothing of its conversation goes.
        EXPECT_EQ(flush(now + 20).sent, 0u);
        EXPECT_EQ(posts(), 2u);
        // Then both go, the first first.
        EXPECT_EQ(flush(row(first).next_attempt_at_ms).sent, 2u);
        EXPECT_EQ(posted_ids(), (std::vector<Uuid>{first, elsewhere, first, second}));
        EXPECT_EQ(row(second).attempt_count, 1u);
        now += 10 * store::kOutboxLeaseMs;
    }
}

// An item another flush is sending holds its conversation back as well, and the sender can
// tell its own item is next; items that can never be delivered (a legacy payload, a damaged
// one, which is set aside for good) hold nothing back.
TEST_F(OutboxTest, AnItemInFlightHoldsItsConversationBackAnUndeliverableOneDoesNot) {
    const Uuid first = enqueue("first", 1);
    auto other_flush = store::claim_outbox_batch(alice_->store, 10, 32);
    ASSERT_TRUE(other_flush && other_flush->size() == 1u);
    const Uuid second = enqueue("second", 2);
    EXPECT_TRUE(*store::outbox_item_in_progress(alice_->store, first, 20));
    EXPECT_TRUE(*store::outbox_item_in_progress(alice_->store, second, 20));
    EXPECT_EQ(flush(20).sent, 0u);
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(row(second).attempt_count, 0u);

    // The other flush's request fails: the first waits for its back-off, the second with it,
    // and neither is in anyone's hands now.
    ASSERT_TRUE(*store::record_outbox_failure(alice_->store, (*other_flush)[0], 30,
                                              "network request failed"));
    EXPECT_FALSE(*store::outbox_item_in_progress(alice_->store, second, 40));
    EXPECT_EQ(flush(40).sent, 0u);
    EXPECT_EQ(flush(row(first).next_attempt_at_ms).sent, 2u);
    EXPECT_EQ(posted_ids(), (std::vector<Uuid>{first, second}));
    // A lease that ran out is no flush's hand.
    const Uuid third = enqueue("third", 100);
    auto dead = store::claim_outbox_batch(alice_->store, 200, 32);
    ASSERT_TRUE(dead && dead->size() == 1u);
    EXPECT_FALSE(
        *store::outbox_item_in_progress(alice_->store, third, 200 + store::kOutboxLeaseMs));
    EXPECT_EQ(flush(200 + store::kOutboxLeaseMs).sent, 1u);

    // Queued before the later items, as the store writes them (the crypto state stays).
    const auto insert_raw = [&](const Uuid& id, std::string_view kind, std::string_view payload,
                                std::int64_t at) {
        auto connection = store::open_store_connection(alice_->store);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(store::immediate_transaction(*connection, [&]() -> Status {
            return store::insert_outbox_item_in(*connection, id, conversation_, kind,
                                                as_bytes(payload), "text", as_bytes("hi"), at);
        }));
    };
    const Uuid legacy = Uuid::new_v4();
    insert_raw(legacy, "message.olm.v1", "opaque", 1'000'000);
    const Uuid damaged = Uuid::new_v4();
    insert_raw(damaged, "m.olm.v2.outbox", "not json", 1'000'001);
    const Uuid good = enqueue("good", 1'000'002);
    const Uuid later = enqueue("later", 2'000'000);
    auto result = flush(1'000'010);
    EXPECT_EQ(result.sent, 1u);
    EXPECT_EQ(result.failed, 2u);
    EXPECT_EQ(row(good).state, store::OutboxState::sent);
    EXPECT_EQ(row(damaged).state, store::OutboxState::pending);
    EXPECT_EQ(row(damaged).next_attempt_at_ms, std::numeric_limits<std::int64_t>::max());
    // Both stay unsent, and the later item still goes when it is due.
    EXPECT_EQ(flush(2'000'010).sent, 1u);
    EXPECT_EQ(row(later).state, store::OutboxState::sent);
    EXPECT_EQ(posted_ids(), (std::vector<Uuid>{first, second, third, good, later}));
}

// The clock is stepped back while a message is queued: its edit and the next message carry
// earlier creation times than the message itself. They still follow it, to the server and
// in the sender's own window (where the edit is folded into the message), whether the
// message is still due or another flush is sending it; the creation times stay as written.
TEST_F(OutboxTest, AClockSteppedBackChangesNoOrder) {
    for (const bool in_flight : {false, true}) {
        SCOPED_TRACE(in_flight ? "message in flight" : "message due");
        server().control("clear_requests");
        const Uuid conversation = Uuid::new_v4();
        const std::int64_t t = in_flight ? 1'000'000 : 2'000'000;
        const Uuid message = enqueue_in(conversation, "до шага часов", t);
        std::optional<store::OutboxItem> other_flush;
        if (in_flight) {
            auto claimed = store::claim_outbox_batch(alice_->store, t, 32);
            ASSERT_TRUE(claimed && claimed->size() == 1u);
            other_flush = (*claimed)[0];
        }
        const Uuid edit = Uuid::new_v4();
        const std::string body =
            "{\"target\":\"" + message.to_string() + "\",\"text\":\"после шага часов\"}";
        auto queued = outbox::enqueue_v2_delivery(alice_->device_client(), conversation, edit,
                                                  "edit", bytes_of(body), {boundary_of(*bob_)},
                                                  {bob_->delivery_device()}, t - 5'000);
        ASSERT_TRUE(queued) << queued.error().full();
        const Uuid next = enqueue_in(conversation, "следующее", t - 4'999);

        auto page = store::load_message_page(alice_->store, conversation, alice_->device_id, 50);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->size(), 2u);
        EXPECT_EQ((*page)[0].client_event_id, message);
        EXPECT_EQ((*page)[0].text, "после шага часов");
        EXPECT_TRUE((*page)[0].is_edited);
        EXPECT_EQ((*page)[1].client_event_id, next);

        if (in_flight) {
            // Nothing overtakes the message while the other flush has it.
            EXPECT_EQ(flush(t - 4'000).sent, 0u);
            EXPECT_EQ(posts(), 0u);
            ASSERT_TRUE(*store::record_outbox_failure(alice_->store, *other_flush, t - 4'000,
                                                      "network request failed"));
        }
        const auto due = row(message).next_attempt_at_ms;
        EXPECT_EQ(flush(std::max(due, t)).sent, 3u);
        EXPECT_EQ(posted_ids(), (std::vector<Uuid>{message, edit, next}));
        EXPECT_EQ(row(message).created_at_ms, t);
        EXPECT_EQ(row(edit).created_at_ms, t - 5'000);
    }
}

TEST_F(OutboxTest, BadSuccessReplyEndsTheFlushAndTheItemIsSentAgainAfterItsLease) {
    // A bad stored item is the item's fault and is marked on it; a bad answer to a send
    // the server took is not: the flush ends, the item stays claimed and goes again.
    struct Case {
        std::string name;
        bj::object rule;
        std::string error;
    };
    const std::vector<Case> cases{
        {"unreadable",
         {{"status", 200}, {"body", "{\"event_order\":"}},
         "error decoding response body"},
        {"not a send reply",
         {{"status", 201}, {"body", bj::object{{"ok", true}}}},
         "error decoding response body"},
        {"no roster boundaries",
         {{"status", 200},
          {"body",
           bj::object{{"event_order", 77}, {"duplicate", false}, {"rosters", bj::array{}}}}},
         "v2 send acknowledgement omitted roster boundaries"},
    };
    std::int64_t now = 100'000;
    for (const auto& c : cases) {
        server().control("clear_requests");
        const Uuid first = enqueue("first " + c.name, now);
        const Uuid second = enqueue("second " + c.name, now + 1);
        auto rule = c.rule;
        rule["path"] = "/v2/events";
        server().control("inject", rule);

        auto ended = run_async(outbox::flush_outbox(alice_->client(), now + 10));
        ASSERT_FALSE(ended) << c.name;
        EXPECT_EQ(ended.error().message(), c.error) << c.name;
        EXPECT_EQ(posts(), 1u) << c.name;  // nothing after the bad reply
        for (const Uuid& id : {first, second}) {
            const auto held = row(id);
            EXPECT_EQ(held.state, store::OutboxState::in_flight) << c.name;
            EXPECT_FALSE(held.last_error) << c.name;
        }

        // After the leases both go out; the first is the same event again.
        now += 10 * store::kOutboxLeaseMs;
        auto again = flush(now);
        EXPECT_EQ(again.sent, 2u) << c.name;
        EXPECT_EQ(again.failed, 0u) << c.name;
        EXPECT_EQ(row(first).state, store::OutboxState::sent) << c.name;
        EXPECT_EQ(row(first).attempt_count, 2u) << c.name;
        const auto bodies = server().requests("/v2/events");
        ASSERT_EQ(bodies.size(), 3u) << c.name;
        EXPECT_EQ(bodies[0].at("body"), bodies[1].at("body")) << c.name;
        now += 10 * store::kOutboxLeaseMs;
    }
}

// Queue order is the order the items were stored in: the creation times (here each earlier
// than the one before, as after a clock stepped back) decide nothing.
TEST_F(OutboxTest, FortyDueItemsGoOutInQueueOrderThirtyTwoPerFlush) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 40; ++i) {
        Uuid id = Uuid::new_v4();
        ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, id, conversation_, "legacy.kind",
                                               as_bytes("x"), "text", as_bytes("x"), as_bytes("{}"),
                                               100 - i));
        ids.push_back(id);
    }
    auto claimed = store::claim_outbox_batch(alice_->store, 1'000, 32);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ((*claimed)[i].client_event_id, ids[i]);
    auto rest = store::claim_outbox_batch(alice_->store, 1'000, 0);  // 0 claims one
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ((*rest)[0].client_event_id, ids[32]);
    auto capped = store::claim_outbox_batch(alice_->store, 1'000, 1000);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 7u);
    EXPECT_EQ(row(ids[39]).created_at_ms, 61);  // kept as written
}

TEST_F(OutboxTest, BackOffGrowsPerAttemptAndFailureTextIsOneLine) {
    const std::vector<std::pair<std::uint32_t, std::int64_t>> table{
        {0, 500},   {1, 500},   {2, 1000},  {3, 2000},
        {7, 32000}, {8, 60000}, {9, 60000}, {1000, 60000}};
    for (auto [attempt, wait] : table) {
        EXPECT_EQ(store::outbox_backoff_ms(attempt), wait) << attempt;
    }
    const Uuid id = Uuid::new_v4();
    ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, id, conversation_, "legacy.kind",
                                           as_bytes("x"), "text", as_bytes("x"), as_bytes("{}"),
                                           1));
    std::int64_t now = 1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto claimed = store::claim_outbox_batch(alice_->store, now, 1);
        ASSERT_TRUE(claimed && claimed->size() == 1u);
        EXPECT_EQ((*claimed)[0].attempt_count, static_cast<std::uint32_t>(attempt));
        auto recorded = store::record_outbox_failure(alice_->store, (*claimed)[0], now, "a\r\nb");
        ASSERT_TRUE(recorded && *recorded);
        auto stored = row(id);
        EXPECT_EQ(stored.last_error, "a  b");
        EXPECT_EQ(stored.next_attempt_at_ms - now, store::outbox_backoff_ms(attempt));
        now = stored.next_attempt_at_ms;
    }
}

TEST_F(OutboxTest, EnqueueRefusesBadInputBeforeWritingAnything) {
    auto client = alice_->device_client();
    auto before = store::load_crypto_snapshot(alice_->store);
    ASSERT_TRUE(before);
    const auto bob = bob_->delivery_device();
    auto other = bob;
    other.device_id = Uuid::new_v4();  // the bundle names Bob, the entry another device
    auto bad_text = bob;
    bad_text.key_bundle += "=";
    struct Case {
        std::vector<records::DeliveryDevice> recipients;
        std::string kind;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, "text", "x", "verified delivery roster has invalid recipient count"},
        {{bob, bob, bob, bob}, "text", "x", "verified delivery roster has invalid recipient count"},
        {{other}, "text", "x", "delivery key bundle device binding mismatch"},
        {{bad_text}, "text", "x", "decode verified delivery key bundle"},
        {{bob}, "  ", "x", "content kind must contain 1..=64 bytes"},
        {{bob}, "text", "", "plaintext must contain 1..=262144 bytes"},
        {{bob}, "text", std::string(262'145, 'a'), "plaintext must contain 1..=262144 bytes"},
    };
    for (const auto& c : cases) {
        const Uuid id = Uuid::new_v4();
        auto result =
            outbox::enqueue_v2_delivery(client, conversation_, id, c.kind, bytes_of(c.body),
                                        {boundary_of(*bob_)}, c.recipients, 1);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().message(), c.error);
        auto stored = store::load_outbox_row(alice_->store, id);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(*stored);
    }
    auto after = store::load_crypto_snapshot(alice_->store);
    ASSERT_TRUE(after);
    EXPECT_EQ(*before, *after);

    // The store's own checks, in their order.
    EXPECT_EQ(store::check_outbox_item(" ", as_bytes("x"), "text", as_bytes("x")).error().message(),
              "event kind must contain 1..=96 bytes");
    EXPECT_EQ(store::check_outbox_item("k", {}, "", {}).error().message(),
              "ciphertext must contain 1..=262144 bytes");
    EXPECT_EQ(store::enqueue_outbox_item(alice_->store, Uuid::new_v4(), conversation_, "k",
                                         as_bytes("x"), "text", as_bytes("x"), {}, 1)
                  .error()
                  .message(),
              "encrypted crypto snapshot cannot be empty");
}

TEST_F(OutboxTest, EnqueueingAKnownIdKeepsTheFirstRowAndStoresTheNewContent) {
    const Uuid id = Uuid::new_v4();
    ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, id, conversation_, "first.kind",
                                           as_bytes("c1"), "text", as_bytes("one"),
                                           as_bytes("{\"s\":1}"), 5));
    ASSERT_TRUE(store::enqueue_outbox_item(alice_->store, id, conversation_, "second.kind",
                                           as_bytes("c2"), "text", as_bytes("two"),
                                           as_bytes("{\"s\":2}"), 9));
    EXPECT_EQ(row(id).event_kind, "first.kind");
    EXPECT_EQ(row(id).created_at_ms, 5);
    auto snapshot = store::load_crypto_snapshot(alice_->store);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(std::string((*snapshot)->begin(), (*snapshot)->end()), "{\"s\":2}");
}

TEST_F(OutboxTest, PeerAndGroupChecksAgainstTheVerifiedRoster) {
    outbox::OutgoingContent content{conversation_, Uuid::new_v4(), "text", bytes_of("hi"), 1};
    auto roster = roster_of({alice_.get(), bob_.get()});
    auto client = alice_->device_client();

    auto absent = run_async(outbox::select_peer_devices(client, content, Uuid::new_v4(), roster));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(),
              "selected peer is absent from the verified delivery roster");

    auto stranger = run_async(outbox::check_group_membership(
        client, content, {alice_->device_id, bob_->device_id, Uuid::new_v4()}, roster));
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message(),
              "local group membership contradicts the verified delivery roster");

    // The roster lists every device but this one: only Bob gets an envelope.
    auto sent = run_async(outbox::select_peer_devices(client, content, bob_->device_id, roster));
    ASSERT_TRUE(sent) << sent.error().full();
    auto claimed = store::claim_outbox_batch(alice_->store, 10, 1);
    ASSERT_TRUE(claimed && claimed->size() == 1u);
    auto payload = json::read<records::V2OutboxPayload>(
        std::string_view(reinterpret_cast<const char*>((*claimed)[0].ciphertext.data()),
                         (*claimed)[0].ciphertext.size()));
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->envelopes.size(), 1u);
    EXPECT_EQ(payload->envelopes[0].recipient_device_id, bob_->device_id);
    EXPECT_EQ(payload->rosters.size(), 2u);
}

}  // namespace
}  // namespace quorvel::sync::testing
