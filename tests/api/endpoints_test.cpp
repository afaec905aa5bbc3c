// Every endpoint function against the loopback test server: success, and each failure its
// callers tell apart.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "quorvel/api/client.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/records/sync.hpp"
#include "run_async.hpp"
#include "server_suite.hpp"
#include "test_server.hpp"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::run_async;
using quorvel::testing::TestServer;
namespace bj = boost::json;

// The tests talk to one loopback server, steer it through control commands, and then look at the
// requests it recorded. inject makes the server misbehave on one path; session() and client()
// build the two kinds of handle that the endpoint functions take, both with the token of the
// account seeded in SetUp.
class EndpointsTest : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        // Rules and recorded requests left by an earlier test would change the answers and the
        // request counts here, so both are cleared before the new account is seeded.
        server().control("clear_injections");
        server().control("clear_requests");
        account_ = server().control("seed_session");
        token_ = std::string(account_.at("access_token").as_string());
        // The result is dereferenced unchecked, which relies on the server handing out well-formed
        // ids.
        device_ = *Uuid::parse(std::string(account_.at("device_id").as_string()));
    }
    // The path is added to the caller's rule, so a case lists only how the server should answer.
    static void inject(const std::string& path, bj::object rule) {
        rule["path"] = path;
        server().control("inject", std::move(rule));
    }

    ServerSession session() const { return *open_server_session(server().base_url(), token_); }

    // An empty base stands for the test server; the event cases use this to aim a single case at
    // another address. The default limits are 1000 ms and 3000 ms, and the stall cases shorten the
    // second to 300 ms.
    ApiClient client(std::string base = "", HttpTimeouts timeouts = {1000ms, 3000ms}) {
        auto built =
            new_api_client("", base.empty() ? server().base_url() : base, token_, timeouts);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a client.
        EXPECT_TRUE(built.ok());
        return *built;
    }

    // The server's whole reply is kept because event_body needs its user_id as well as its
    // device_id.
    bj::object account_;
    std::string token_;
    Uuid device_;
};

TEST_F(EndpointsTest, HealthAcceptsOnlyExactlyOk) {
    struct Case {
        const char* name;
        bj::object rule;               // how the server answers /health (empty: its own "ok")
        // Three outcomes in one value: true for the right answer, false for an answer that is
        // wrong, and nullopt when no answer came at all.
        std::optional<bool> expected;  // nullopt: a failure
    };
    const Case cases[] = {
        {"ok", {}, true},
        // A late answer is still an answer: only a stall is cut short.
        {"late ok", {{"delay_ms", 500}}, true},
        {"upper case", {{"status", 200}, {"body", "OK"}}, false},
        {"newline", {{"status", 200}, {"body", "ok\n"}}, false},
        {"empty", {{"status", 200}, {"body", ""}}, false},
        {"status", {{"status", 503}, {"body", "ok"}}, false},
        {"stalled", {{"stall", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: no rule of an earlier case is left to answer this one.
        server().control("clear_injections");
        // Lets go of any connection the server still holds open from a stall, so it cannot disturb
        // this case.
        server().control("release_stalled");
        server().control("clear_requests");
        // With an empty rule nothing is injected and the server gives its own answer.
        if (!c.rule.empty()) inject("/health", c.rule);
        // Only the stall needs a short limit; every other case waits for its answer under the
        // check's own limit, however late a busy machine makes the handshake.
        const HttpTimeouts limit = c.expected ? kHealthTimeouts : HttpTimeouts{std::nullopt, 300ms};
        auto result = run_async(check_server_health(server().base_url(), limit));
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(*result, *c.expected);
            // The answer judged is the one this case's rule made.
            EXPECT_EQ(server().requests("/health").size(), 1u);
        } else {
            EXPECT_FALSE(result.ok());
        }
    }
    // The stalled case comes last, so no later pass of the loop releases its connection.
    server().control("release_stalled");
    // A connection that cannot be made is a failure, not a false: the check expects no listener on
    // port 1.
    EXPECT_FALSE(run_async(check_server_health("https://127.0.0.1:1")).ok());
}

TEST_F(EndpointsTest, ActivationSucceedsAndSendsTheRequestAsGiven) {
    // The invite is registered with its outer spaces, so activation succeeds only if the token
    // arrives untrimmed. The display name below adds non-ASCII letters to the same check.
    server().control("issue_invite", {{"token", " invite "}});
    auto request = records::make_activate_request(" invite ", " Имя ");
    auto result = run_async(activate_device(server().base_url(), request));
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_FALSE(result->access_token.empty());

    auto sent = server().requests("/v1/activate");
    ASSERT_EQ(sent.size(), 1u);
    // Activation is what yields the access token, so the request must go out without an
    // authorization header.
    EXPECT_TRUE(sent[0].at("authorization").is_null());
    auto body = bj::parse(sent[0].at("body").as_string()).as_object();
    EXPECT_EQ(body.at("invite_token").as_string(), " invite ");
    EXPECT_EQ(body.at("display_name").as_string(), " Имя ");
    const auto& key = body.at("device_public_key").as_array();
    ASSERT_EQ(key.size(), 32u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(key[i], key[i + 16]);
    // The upper half of byte 6 in a v4 UUID is the version: a byte of 0x4A shifted right by 4
    // gives 4. Together with the loop above, this ties the key to new_activation_device_key.
    EXPECT_EQ(key[6].as_int64() >> 4, 4);
}

// Pins the exact message for each kind of failure. 403 and 500 share one text, while an invite the
// server does not know has its own, so the status has to be told apart before the text is chosen.
TEST_F(EndpointsTest, ActivationFailureTexts) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* text;
    };
    // The first case injects nothing: the token nope was not issued in this test, so the refusal
    // is the server's own.
    const Case cases[] = {
        {"unknown invite", [] {}, "Приглашение недействительно или уже использовано"},
        {"403",
         [] {
             inject("/v1/activate", {{"status", 403}});
         },
         "Сервер отклонил активацию"},
        {"500",
         [] {
             inject("/v1/activate", {{"status", 500}});
         },
         "Сервер отклонил активацию"},
        {"bad body",
         [] {
             // Status 200 with a body that lacks device_id and access_token: success in HTTP
             // terms, but it cannot be read as an ActivateResponse.
             inject("/v1/activate", {{"status", 200}, {"body", R"({"user_id":"x"})"}});
         },
         "Некорректный ответ сервера"},
        {"stalled",
         [] {
             inject("/v1/activate", {{"stall", true}});
         },
         "Нет соединения с сервером"},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto result = run_async(activate_device(server().base_url(),
                                                records::make_activate_request("nope", "n"),
                                                {std::nullopt, 300ms}));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.text) << c.name;
    }
}

TEST_F(EndpointsTest, ConversationCreationAndItsRejectionTexts) {
    // Members are devices the server knows.
    auto member = [&] {
        // Seeding a further session makes the server register one more device, so each call
        // returns a different known id.
        return *Uuid::parse(
            std::string(server().control("seed_session").at("device_id").as_string()));
    };
    records::CreateConversationRequest group{records::ConversationKind::group,
                                             {member(), member()}};
    // The real answer is tested first, before rules are injected on the same path.
    auto created = run_async(create_conversation(session(), group));
    ASSERT_TRUE(created.ok()) << created.error().full();
    EXPECT_EQ(created->conversation.kind, records::ConversationKind::group);
    auto sent = server().requests("/v1/conversations");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("authorization").as_string(), "Bearer " + token_);
    // Comparing the start of the raw text also pins the member order, kind before
    // member_device_ids, which a parsed comparison would not notice.
    EXPECT_TRUE(
        sent[0].at("body").as_string().starts_with(R"({"kind":"group","member_device_ids":[)"));

    records::CreateConversationRequest direct{records::ConversationKind::direct, {member()}};
    // The rejection text depends on the kind in the request: a group is refused with one wording
    // and a direct chat with another, each followed by the status number.
    inject("/v1/conversations", {{"status", 409}});
    auto rejected_group = run_async(create_conversation(session(), group));
    ASSERT_FALSE(rejected_group.ok());
    EXPECT_EQ(rejected_group.error().message(), "Сервер отклонил создание группы: HTTP 409");
    inject("/v1/conversations", {{"status", 500}});
    auto rejected_direct = run_async(create_conversation(session(), direct));
    ASSERT_FALSE(rejected_direct.ok());
    EXPECT_EQ(rejected_direct.error().message(), "Сервер отклонил создание чата: HTTP 500");
    // Here id is a number and the other conversation members are absent, so a 200 reply still ends
    // as a malformed answer.
    inject("/v1/conversations", {{"status", 200}, {"body", R"({"conversation":{"id":1}})"}});
    auto malformed = run_async(create_conversation(session(), direct));
    ASSERT_FALSE(malformed.ok());
    EXPECT_EQ(malformed.error().message(), "Некорректный ответ сервера");
    inject("/v1/conversations", {{"stall", true}});
    auto silent = run_async(create_conversation(session(), direct, {std::nullopt, 300ms}));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().message(), "Нет соединения с сервером");
}

// Presence is read leniently. A member that is absent or of the wrong type becomes false or 0
// without spoiling the other one, and only text that is not JSON is an error.
TEST_F(EndpointsTest, PresenceReadsOnlyTwoTypedMembers) {
    server().control("set_presence", {{"device_id", device_.to_string()},
                                      {"presence", {{"online", true}, {"last_seen_ms", 5}}}});
    auto online = run_async(fetch_presence(session(), device_));
    ASSERT_TRUE(online.ok()) << online.error().full();
    EXPECT_TRUE(online->online);
    EXPECT_EQ(online->last_seen_ms, 5);
    auto sent = server().requests("/v1/devices/" + device_.to_string() + "/presence");
    ASSERT_EQ(sent.size(), 1u);

    struct Case {
        const char* body;
        bool online;
        std::int64_t seen;
    };
    // The string "true" is not a boolean, so online is false while 7 is kept. 1.5 is no integer,
    // and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit value, so both give 0. An array
    // and null are valid JSON without members and give both defaults.
    const Case cases[] = {
        {R"({"online":"true","last_seen_ms":7})", false, 7},
        {R"({"online":false,"last_seen_ms":1.5})", false, 0},
        {R"({"online":true,"last_seen_ms":18446744073709551615})", true, 0},
        {R"([true])", false, 0},
        // A repeated member has no one meaning: it counts as missing.
        {R"({"online":false,"online":true})", false, 0},
        {R"({"online":true,"last_seen_ms":9,"last_seen_ms":9})", true, 0},
        {R"(null)", false, 0},
    };
    for (const auto& c : cases) {
        // The parser is called directly, so these bodies need no server.
        auto reply = read_presence_reply(c.body);
        ASSERT_TRUE(reply.ok()) << c.body;
        EXPECT_EQ(reply->online, c.online) << c.body;
        EXPECT_EQ(reply->last_seen_ms, c.seen) << c.body;
    }
    // Cut-off text and empty text are not JSON at all, unlike the null and array cases above, and
    // so they fail.
    EXPECT_FALSE(read_presence_reply("{").ok());
    EXPECT_FALSE(read_presence_reply("").ok());

    // A new random id belongs to no known device, so the 404 comes from the server itself.
    auto missing = run_async(fetch_presence(session(), Uuid::new_v4()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "HTTP 404");
}

// An event for the seeded account's own device. The account has no trust chain, so its
// current head is sequence 0 with the all-zero hash; the server refuses any other boundary.
std::string event_body(const bj::object& account) {
    const Uuid account_id = *Uuid::parse(std::string(account.at("user_id").as_string()));
    const Uuid recipient = *Uuid::parse(std::string(account.at("device_id").as_string()));
    records::V2OutboxPayload payload;
    // The members are given in order: account_id, sequence, head_hash, revocation_epoch. The two
    // zeros are therefore the sequence and the epoch.
    payload.rosters.push_back(records::V2EventRoster{account_id, 0, std::string(43, 'A'), 0});
    payload.envelopes.push_back(records::V2EventEnvelope{recipient, "Y2lwaGVy"});
    // Both ids are new on each call, so two bodies from this helper are not repeats of one event.
    return records::write_send_v2_event_request(Uuid::new_v4(), Uuid::new_v4(), payload);
}

// Refusals and network trouble still come back as an ok result, with the reason in status and
// failure. The result itself fails only at the end, where a 200 reply cannot be decoded.
TEST_F(EndpointsTest, EventSendOutcomes) {
    auto accepted = run_async(send_v2_event(client(), event_body(account_)));
    ASSERT_TRUE(accepted.ok()) << accepted.error().full();
    EXPECT_EQ(accepted->status, EventSendStatus::accepted);
    ASSERT_TRUE(accepted->response.has_value());
    EXPECT_EQ(accepted->response->rosters.size(), 1u);

    struct Case {
        const char* name;
        std::function<void()> prepare;
        // Left empty, it makes client() use the test server; only the refused case sets it.
        std::string base;
        EventSendStatus status;
        const char* failure;
    };
    const Case cases[] = {
        {"401",
         [] {
             inject("/v2/events", {{"status", 401}});
         },
         "", EventSendStatus::unauthorized, "authorization failed"},
        {"403",
         [] {
             inject("/v2/events", {{"status", 403}});
         },
         "", EventSendStatus::unauthorized, "authorization failed"},
        {"500",
         [] {
             inject("/v2/events", {{"status", 500}});
         },
         "", EventSendStatus::failed, "server returned HTTP 500"},
        {"stalled",
         [] {
             inject("/v2/events", {{"stall", true}});
         },
         "", EventSendStatus::failed, "network timeout"},
        {"refused", [] {}, "https://127.0.0.1:1", EventSendStatus::failed, "connection failed"},
        {"dropped",
         [] {
             inject("/v2/events", {{"drop", true}});
         },
         "", EventSendStatus::failed, "network request failed"},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto outcome =
            run_async(send_v2_event(client(c.base, {1000ms, 300ms}), event_body(account_)));
        ASSERT_TRUE(outcome.ok()) << c.name;
        EXPECT_EQ(outcome->status, c.status) << c.name;
        EXPECT_EQ(outcome->failure, c.failure) << c.name;
    }

    // The reply has event_order and duplicate but no rosters, and a field not marked defaulted has
    // to be present. The error names the absent field.
    inject("/v2/events", {{"status", 200}, {"body", R"({"event_order":1,"duplicate":false})"}});
    auto undecodable = run_async(send_v2_event(client(), event_body(account_)));
    ASSERT_FALSE(undecodable.ok());
    EXPECT_NE(undecodable.error().full().find("missing field `rosters`"), std::string::npos);
}

TEST_F(EndpointsTest, BaseAddressTrailingSlashesAreDropped) {
    (void)run_async(send_v2_event(client(server().base_url() + "/api///"), event_body(account_)));
    // The base ends in /api/// and the request arrives at /api/v2/events, so the path is joined
    // with a single slash. The result of the call is ignored because only the address matters
    // here.
    EXPECT_EQ(server().requests("/api/v2/events").size(), 1u);
}

TEST_F(EndpointsTest, DeviceClientServesPlainOperations) {
    std::array<std::uint8_t, 32> key{};
    // Built with a device id and a key on top of the usual arguments, this client is handed to the
    // same send_v2_event and has to work there unchanged.
    auto device = new_long_api_client("", server().base_url(), token_, device_, key);
    ASSERT_TRUE(device.ok());
    auto outcome = run_async(send_v2_event(*device, event_body(account_)));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->status, EventSendStatus::accepted);
}

TEST_F(EndpointsTest, BlobUploadDownloadAndRetryClassification) {
    std::vector<std::uint8_t> blob(100000);
    // The cast keeps the low 8 bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, any 256 bytes in
    // a row hold each value once, including zero and those above 127.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    auto request = records::make_upload_blob_request(Uuid::new_v4(), blob);
    auto uploaded = run_async(post_blob(client(), request));
    // post_blob returns its status, response and error in one struct rather than a Result, so the
    // status is checked before response is used.
    ASSERT_EQ(uploaded.status, BlobUploadStatus::uploaded) << uploaded.error.full();
    EXPECT_EQ(uploaded.response->ciphertext_size, blob.size());
    auto fetched = run_async(download_blob(client(), uploaded.response->blob_id));
    ASSERT_TRUE(fetched.ok()) << fetched.error().full();
    // The download arrives as a string, so the blob is converted for the comparison; building it
    // from a range keeps the zero bytes.
    EXPECT_EQ(*fetched, std::string(blob.begin(), blob.end()));
    // The limit of 1000 bytes is far below the 100000 stored, so the download fails instead of
    // returning a shortened blob.
    auto too_big = run_async(download_blob(client(), uploaded.response->blob_id, 1000));
    EXPECT_FALSE(too_big.ok());
    auto absent = run_async(download_blob(client(), Uuid::new_v4()));
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message(), "HTTP status client error (404 Not Found)");

    struct Case {
        std::function<void()> prepare;
        BlobUploadStatus status;
        const char* text;
    };
    // 408, 429, 599 and a stall are worth another attempt. 413 would fail again with the same
    // blob, and a 200 reply that cannot be decoded is final too. 599 tests the upper end of the
    // 5xx range.
    const Case cases[] = {
        {[] {
             inject("/v1/blobs", {{"status", 408}});
         },
         BlobUploadStatus::retry, "blob server returned HTTP 408"},
        {[] {
             inject("/v1/blobs", {{"status", 429}});
         },
         BlobUploadStatus::retry, "blob server returned HTTP 429"},
        {[] {
             inject("/v1/blobs", {{"status", 599}});
         },
         BlobUploadStatus::retry, "blob server returned HTTP 599"},
        {[] {
             inject("/v1/blobs", {{"status", 413}});
         },
         BlobUploadStatus::failed, "HTTP status client error (413 Payload Too Large)"},
        {[] {
             inject("/v1/blobs", {{"status", 200}, {"body", "{}"}});
         },
         BlobUploadStatus::failed, "decode blob upload response"},
        {[] {
             inject("/v1/blobs", {{"stall", true}});
         },
         BlobUploadStatus::retry, nullptr},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto attempt = run_async(post_blob(client("", {1000ms, 300ms}), request));
        EXPECT_EQ(attempt.status, c.status) << (c.text ? c.text : "stalled");
        if (c.text) {
            EXPECT_EQ(attempt.error.message(), c.text);
        }
    }
}

TEST_F(EndpointsTest, KeyBundleUpload) {
    // Bytes that are no signed bundle: sent as they are, and the server refuses them.
    records::KeyBundleUpload upload{{1, 2, 3}};
    // The 400 shows that the device and token were accepted and only the content was refused;
    // compare the 403 below.
    auto own = run_async(upload_key_bundle(client(), device_, upload));
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().message(), "HTTP status client error (400 Bad Request)");
    auto sent = server().requests("/v1/devices/" + device_.to_string() + "/keys");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("method").as_string(), "PUT");
    // A byte vector is written as a JSON array of numbers, not as base64 text.
    EXPECT_EQ(sent[0].at("body").as_string(), R"({"key_bundle":[1,2,3]})");
    // The same bytes sent for a device that is not the token's own get 403 instead of 400.
    auto other = run_async(upload_key_bundle(client(), Uuid::new_v4(), upload));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message(), "HTTP status client error (403 Forbidden)");
}

TEST_F(EndpointsTest, SyncPageAcknowledgementAndRecovery) {
    // Gives the account one event, so the page fetched next has exactly one to return.
    ASSERT_EQ(run_async(send_v2_event(client(), event_body(account_)))->status,
              EventSendStatus::accepted);
    auto page = run_async(fetch_sync_page(client(), std::nullopt));
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->status, 200u);
    auto parsed = json::read<records::SyncV2Response>(page->body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->events.size(), 1u);
    // Without a cursor the query has the limit alone; no empty cursor parameter is sent.
    EXPECT_EQ(server().requests("/v2/sync")[0].at("query").as_string(), "limit=250");

    // An invented cursor full of characters that need escaping: the space becomes %20, & becomes
    // %26, = becomes %3D and / becomes %2F, while c, 1 and x stay. Only the query is checked,
    // since an HTTP answer of any status makes the result ok.
    auto next = run_async(fetch_sync_page(client(), std::string("c 1&x=/")));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(server().requests("/v2/sync")[1].at("query").as_string(),
              "limit=250&cursor=c%201%26x%3D%2F");

    EXPECT_TRUE(run_async(acknowledge_sync(client(), parsed->next_cursor)).ok());
    // The real acknowledgement above has already gone through, so this one can be refused without
    // affecting the cursor that recovery returns.
    inject("/v2/sync/ack", {{"status", 500}});
    auto refused = run_async(acknowledge_sync(client(), parsed->next_cursor));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "v2 sync acknowledgement rejected");

    auto recovered = run_async(recover_sync_cursor(client()));
    ASSERT_TRUE(recovered.ok()) << recovered.error().full();
    // Recovery gives back the cursor that was acknowledged last.
    EXPECT_EQ(recovered->cursor, parsed->next_cursor);
    EXPECT_EQ(server().requests("/v2/sync/cursor/recover")[0].at("body").as_string(), "{}");

    // With no answer at all there is no status to report, so this time the result itself is a
    // failure.
    inject("/v2/sync", {{"stall", true}});
    EXPECT_FALSE(run_async(fetch_sync_page(client("", {1000ms, 300ms}), std::nullopt)).ok());
}

}  // namespace
}  // namespace quorvel::api
