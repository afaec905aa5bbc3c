// The ICE configuration request and the signaling websocket against the loopback test
// server: failure texts, the relay between two real client sockets, sealed signals going
// through it, dropped and stalled connections.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "call/ice_config.hpp"
#include "call/signaling_socket.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/rtc_signal.hpp"
#include "server_suite.hpp"

namespace quorvel::call {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Kind = SignalingSocket::Event::Kind;

// Runs one task on `io` until it completes. The socket's reader keeps work pending for as
// long as the connection lives, so the context is stopped instead of running dry.
template <class T>
T run_async(asio::io_context& io, asio::awaitable<T> task) {
    // Held in an optional so that T needs no default constructor. It stays empty when the task
    // throws, but then the exception leaves through io.run() and the dereference at the end is
    // never reached.
    std::optional<T> out;
    // The wrapper turns a task of T into one of void and owns the task. co_spawn keeps the lambda
    // object alive while its coroutine runs, so the moved-in task stays valid across suspensions.
    asio::co_spawn(
        io,
        [&out, task = std::move(task)]() mutable -> asio::awaitable<void> {
            out.emplace(co_await std::move(task));
        },
        [&io](std::exception_ptr error) {
            // Stopping comes before the rethrow, so the context is left stopped on both paths. A
            // throw from this handler passes out of io.run() into the test, which then fails with
            // the task's own exception.
            io.stop();
            if (error) std::rethrow_exception(error);
        });
    // A context stopped by an earlier task would make run() return at once, without running the
    // new one, and leave the result empty. Restarting lets one context serve several tasks in
    // turn; work that was pending on it carries on.
    io.restart();
    io.run();
    return std::move(*out);
}

// For a task whose result does not need its context afterwards, such as a fetch or a connection
// expected to fail. A test that keeps a socket makes its own context, declares it before the
// socket so that it is destroyed later, and passes it to the other overload.
template <class T>
T run_async(asio::awaitable<T> task) {
    asio::io_context io;
    return run_async(io, std::move(task));
}

// Short limits, because the case with a silent server ends only when the client gives up.
constexpr api::HttpTimeouts kShort{std::chrono::milliseconds(2000),
                                   std::chrono::milliseconds(1500)};

// Ids stay text here, as the control requests take them; a test that seals or opens signals parses
// them into Uuid itself.
struct Device {
    std::string id;
    std::string token;
};

// The client sockets advance only while run_async runs their context, and control requests are
// made between those runs. What the server does to a connection in the meantime is therefore
// noticed at the next run_async.
class CallSignaling : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        // Without arguments this restores the default reply with its single STUN server, which the
        // first checks of the ICE test rely on, so a reply set by an earlier test does not carry
        // over.
        server().control("call_ice_config");
        server().control("clear_injections");
    }

    Device seed() {
        auto session = server().control("seed_session");
        return {std::string(session.at("device_id").as_string()),
                std::string(session.at("access_token").as_string())};
    }

    Result<records::IceConfigResponse> fetch(std::string token,
                                             api::HttpTimeouts timeouts = kShort) {
        return run_async(fetch_ice_config(server().base_url(), std::move(token), timeouts));
    }

    std::int64_t ws_count(const std::string& device_id) {
        return server().control("call_ws_count", {{"device_id", device_id}}).at("count").as_int64();
    }

    // Polls up to 500 times with 20 ms between tries, so about 10 s plus the time of the predicate
    // itself. The predicate is evaluated once more for the result, even after it has succeeded, so
    // it must be repeatable and its condition must stay true.
    template <class Predicate>
    bool eventually(Predicate predicate) {
        for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(20ms);
        return predicate();
    }
};

TEST_F(CallSignaling, IceConfigAnswersAndFailures) {
    const auto device = seed();

    auto config = fetch(device.token);
    ASSERT_TRUE(config.ok()) << config.error().message();
    ASSERT_EQ(config->ice_servers.size(), 1u);
    EXPECT_EQ(config->ice_servers[0].urls, (std::vector<std::string>{"stun:127.0.0.1:3478"}));
    EXPECT_FALSE(config->ice_servers[0].username.has_value());
    EXPECT_FALSE(config->ice_servers[0].credential.has_value());
    auto requests = server().requests("/v1/calls/ice-config");
    ASSERT_FALSE(requests.empty());
    // The last entry is looked at, as the log may also hold requests made before this one.
    EXPECT_EQ(requests.back().as_object().at("authorization").as_string(),
              "Bearer " + device.token);
    EXPECT_EQ(requests.back().as_object().at("method").as_string(), "GET");

    // A server entry with credentials and several addresses is taken as it stands.
    server().control(
        "call_ice_config",
        {{"body", boost::json::parse(R"({"ice_servers":[{"urls":["turn:10.0.0.1:3478?transport=udp",
             "stun:10.0.0.1:3478"],"username":"u","credential":"p"}],"ttl_seconds":86400})")}});
    config = fetch(device.token);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->ice_servers[0].urls.size(), 2u);
    EXPECT_EQ(config->ice_servers[0].username, "u");
    EXPECT_EQ(config->ice_servers[0].credential, "p");
    EXPECT_EQ(config->ttl_seconds, 86400u);

    struct Case {
        const char* what;
        boost::json::object answer;
        std::string token;
        std::string expected;  // the whole text, or its beginning when it ends in "…"
    };
    // Each row is meant to fail for one reason. The 401 row leaves the reply alone and relies on
    // its unknown token; the 500 row has a body that would parse, so it fails only if the status
    // is judged before the body.
    const Case cases[] = {
        {"empty server list",
         {{"body", boost::json::parse(R"({"ice_servers":[],"ttl_seconds":60})")}},
         device.token,
         "Сервер не вернул STUN/TURN"},
        {"401", {}, "at_not_a_session", "ICE config: HTTP status client error (401…"},
        {"403",
         {{"status", 403}, {"body", "{}"}},
         device.token,
         "ICE config: HTTP status client error (403…"},
        {"500 with a good body",
         {{"status", 500}, {"body", boost::json::parse(R"({"ice_servers":[{"urls":["stun:x"],
            "username":null,"credential":null}],"ttl_seconds":1})")}},
         device.token,
         "ICE config: HTTP status server error (500…"},
        {"missing ttl",
         {{"body", boost::json::parse(R"({"ice_servers":[{"urls":["stun:x"]}]})")}},
         device.token,
         "ICE config: missing field…"},
        {"not JSON", {{"body", "<html>"}}, device.token, "ICE config: …"},
        {"urls not a list",
         {{"body", boost::json::parse(R"({"ice_servers":[{"urls":"stun:x"}],"ttl_seconds":1})")}},
         device.token,
         "ICE config: invalid type…"},
        {"no answer at all", {{"silent", true}}, device.token, "ICE config: …"},
    };
    for (const auto& c : cases) {
        server().control("call_ice_config", c.answer);
        auto failed = fetch(c.token);
        // An ASSERT, since the lines below read the error, which a successful result does not
        // have.
        ASSERT_FALSE(failed.ok()) << c.what;
        const std::string& text = failed.error().message();
        const std::string_view ellipsis = "…";
        if (c.expected.ends_with(ellipsis)) {
            // The ellipsis is one character but three bytes in UTF-8, and size() counts bytes:
            // "ICE config: …" has 15, which leaves the 12 bytes of "ICE config: " as the prefix.
            const auto prefix = c.expected.substr(0, c.expected.size() - ellipsis.size());
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test that does not scan the rest of the text.
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.what << ": " << text;
        } else {
            EXPECT_EQ(text, c.expected) << c.what;
        }
    }
    server().control("call_ice_config");

    // A head that arrives without its whole body: a 200 fails as a reply that cannot be
    // read, a 503 on its status.
    server().control("inject",
                     {{"path", "/v1/calls/ice-config"}, {"cut_body", true}, {"status", 200}});
    auto cut = fetch(device.token);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message().rfind("ICE config: ", 0), 0u);
    // The prefix alone would also fit a status failure; the missing "HTTP status" shows that the
    // 200 was accepted and the body was what failed.
    EXPECT_EQ(cut.error().message().find("HTTP status"), std::string::npos);
    server().control("inject",
                     {{"path", "/v1/calls/ice-config"}, {"cut_body", true}, {"status", 503}});
    cut = fetch(device.token);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message().rfind("ICE config: HTTP status server error (503", 0), 0u)
        << cut.error().message();

    // A token that cannot be a header value never reaches the server.
    server().control("clear_requests");
    // Written out as it stands, this token would end its header line and begin another one. The
    // request log was cleared just before, so an empty log afterwards shows that nothing was sent.
    auto broken = fetch(device.token + "\r\nX-Evil: 1");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message().rfind("ICE config: ", 0), 0u);
    EXPECT_TRUE(server().requests("/v1/calls/ice-config").empty());
}

TEST(SignalingAddress, OnlyHttpsBecomesWss) {
    EXPECT_EQ(signaling_url("https://example.org"), "wss://example.org/v1/ws");
    EXPECT_EQ(signaling_url("https://127.0.0.1:8443"), "wss://127.0.0.1:8443/v1/ws");
    EXPECT_EQ(signaling_url("http://example.org"), "http://example.org/v1/ws");
    EXPECT_EQ(signaling_url("HTTPS://example.org"), "HTTPS://example.org/v1/ws");
    EXPECT_EQ(signaling_url("https://a/https://b"), "wss://a/wss://b/v1/ws");
}

TEST_F(CallSignaling, ConnectFailures) {
    const auto device = seed();
    struct Case {
        const char* what;
        std::string base;
        std::string token;
        std::string expected;  // exact, or a prefix ending in "…"
    };
    // The token with a NUL is built with an explicit length of 3, as a plain C string would end at
    // the NUL and become "a". The text expected for the refused scheme is taken from parse_url
    // itself, so the two cannot drift apart.
    const Case cases[] = {
        {"line break in the token", server().base_url(), device.token + "\nx",
         "Некорректная сессия звонка"},
        {"NUL in the token", server().base_url(), std::string("a\0b", 3),
         "Некорректная сессия звонка"},
        // The address is refused as the websocket layer reads it, without the prefix.
        {"a scheme that is not rewritten", "http://127.0.0.1:1", device.token,
         api::parse_url("http://127.0.0.1:1/v1/ws").error().message()},
        {"unknown token", server().base_url(), "at_unknown", "WebRTC signaling: …"},
        {"empty token", server().base_url(), "", "WebRTC signaling: …"},
        {"a server that never answers the handshake", server().stall_url(), device.token,
         "WebRTC signaling: …"},
    };
    for (const auto& c : cases) {
        // The 1500 ms limit is what ends the row whose server accepts the connection but never
        // answers the handshake.
        auto socket = run_async(SignalingSocket::connect(c.base, c.token, 1500ms));
        ASSERT_FALSE(socket.ok()) << c.what;
        const std::string& text = socket.error().message();
        const std::string_view ellipsis = "…";
        if (c.expected.ends_with(ellipsis)) {
            const auto prefix = c.expected.substr(0, c.expected.size() - ellipsis.size());
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.what << ": " << text;
        } else {
            EXPECT_EQ(text, c.expected) << c.what;
        }
    }
    // Several rows use this device's real token, so the zero shows that none of those attempts
    // left a websocket registered for it.
    EXPECT_EQ(ws_count(device.id), 0);
}

TEST_F(CallSignaling, RelaysSealedSignalsBetweenTwoDevices) {
    const auto caller = seed();
    const auto callee = seed();
    const Uuid caller_id = *Uuid::parse(caller.id);
    const Uuid callee_id = *Uuid::parse(callee.id);
    auto secret = *crypto::new_call_secret(Uuid::new_v4());

    // Both sockets share one context, so a single run_async can send on one and wait on the other.
    // It is declared first because the sockets must not outlive it.
    asio::io_context io;
    auto a = run_async(io, SignalingSocket::connect(server().base_url(), caller.token));
    auto b = run_async(io, SignalingSocket::connect(server().base_url(), callee.token));
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(ws_count(caller.id), 1);
    EXPECT_EQ(ws_count(callee.id), 1);

    // One counter serves both signals sealed in this test, since the inbox tells a new frame from
    // a replay by its sequence number.
    crypto::RtcSignalCounter counter;
    auto ready = json::Value::object();
    ready.set("kind", "ready");
    auto request = *crypto::seal_rtc_signal_request(secret, callee_id, caller_id, counter, ready);
    // The same request with a forged sender: the relay takes the sender from the token.
    std::string forged = request;
    // Position 1 is just after the opening brace, so {"a":1} would become
    // {"sender_device_id":"…","a":1}. The comma at the end of the inserted text relies on the
    // request having members of its own.
    forged.insert(1, R"("sender_device_id":")" + Uuid::new_v4().to_string() + R"(",)");

    // The receiver's id comes first and the sender's second, the reverse of the sealing call. The
    // same inbox is used to the end of the test, because it has to remember the frames it has
    // already taken.
    crypto::RtcSignalInbox inbox(secret, caller_id, callee_id);
    // The coroutine reaches the captured variables through the closure, a temporary. That
    // temporary lives until the whole statement ends, which is after run_async has finished the
    // task, so the references hold.
    auto events = run_async(io, [&]() -> asio::awaitable<std::vector<SignalingSocket::Event>> {
        std::vector<SignalingSocket::Event> out;
        // EXPECT and not ASSERT inside the coroutines: a failing ASSERT does a plain return, which
        // does not compile in a coroutine.
        EXPECT_TRUE((co_await b->send(request)).ok());
        out.push_back(co_await a->next());
        EXPECT_TRUE((co_await b->send(forged)).ok());
        out.push_back(co_await a->next());
        co_return out;
    }());
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].kind, Kind::text) << events[0].data;
    auto first = inbox.receive(events[0].data);
    ASSERT_EQ(first.kind, crypto::RtcSignalInbox::Outcome::Kind::signal) << first.error;
    EXPECT_EQ(first.signal.items[0].text, "ready");
    // The forged copy carries the same frame: it arrives from the real sender and is a
    // replay, so the session drops it.
    ASSERT_EQ(events[1].kind, Kind::text);
    auto envelope = crypto::read_rtc_signal_envelope(events[1].data);
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(envelope->sender_device_id, callee_id);
    EXPECT_EQ(inbox.receive(events[1].data).kind, crypto::RtcSignalInbox::Outcome::Kind::ignored);

    // Requests the service refuses are not relayed: the next message the caller gets is
    // the good one sent after them.
    const std::string target = caller.id;
    // Ends inside the open quotes of the target id, so each refused text below has to supply the
    // id and close the string.
    const std::string head = R"({"type":"webrtc","version":1,"call_id":")" +
                             secret.call_id.to_string() + R"(","conversation_id":")" +
                             secret.conversation_id.to_string() + R"(","target_device_id":")";
    // Among the faults are a missing payload, base64 without its padding, a ciphertext that is a
    // number, a target that is no known device and one that is no UUID. The last text names
    // "version" twice, 1 from the head and then 2.
    const std::string refused[] = {
        "not json",
        "[]",
        head + target + R"("})",
        head + target + R"(","payload":{"kind":"opaque","ciphertext":"QQ"}})",
        head + target + R"(","payload":{"kind":"other","ciphertext":"QQ=="}})",
        head + target + R"(","payload":{"kind":"opaque","ciphertext":7}})",
        head + Uuid::new_v4().to_string() + R"(","payload":{"kind":"opaque","ciphertext":"QQ=="}})",
        head + "CALLER" + R"(","payload":{"kind":"opaque","ciphertext":"QQ=="}})",
        R"({"type":"WebRTC","version":1})",
        head + target + R"(","payload":{"kind":"opaque","ciphertext":"QQ=="},"version":2})",
    };
    auto hangup = json::Value::object();
    hangup.set("kind", "hangup");
    hangup.set("reason", "Звонок завершён");
    auto good = *crypto::seal_rtc_signal_request(secret, callee_id, caller_id, counter, hangup);
    auto after = run_async(io, [&]() -> asio::awaitable<SignalingSocket::Event> {
        for (const auto& text : refused) EXPECT_TRUE((co_await b->send(text)).ok());
        EXPECT_TRUE((co_await b->send(good)).ok());
        co_return co_await a->next();
    }());
    ASSERT_EQ(after.kind, Kind::text);
    auto last = inbox.receive(after.data);
    ASSERT_EQ(last.kind, crypto::RtcSignalInbox::Outcome::Kind::signal) << last.error;
    // The ready signal took the first number and this hang-up the second. The forged copy reused
    // the first frame and the refused texts were never sealed, so neither moved the counter.
    EXPECT_EQ(last.sequence, 2u);
    auto log = server().control("call_ws_log");
    // At least the ten texts above; the log may hold refusals from elsewhere too, so the count is
    // not compared for equality.
    EXPECT_GE(log.at("refused").as_array().size(), std::size(refused));

    // A binary message is an event of its own kind, which the session ignores.
    server().control("call_ws_push", {{"device_id", caller.id}, {"text", "x"}, {"binary", true}});
    auto binary = run_async(io, a->next());
    EXPECT_EQ(binary.kind, Kind::other);

    // Close: the caller's socket leaves the server.
    run_async(io, [&]() -> asio::awaitable<bool> {
        co_await a->close();
        co_return true;
    }());
    // The server may drop its entry a little after close() has returned here, so the count is
    // polled.
    EXPECT_TRUE(eventually([&] { return ws_count(caller.id) == 0; }));
    EXPECT_EQ(ws_count(callee.id), 1);
}

TEST_F(CallSignaling, TheServerEndingTheConnection) {
    const auto device = seed();
    asio::io_context io;

    // With a closing handshake: the end of the stream, and it stays the end.
    auto socket = run_async(io, SignalingSocket::connect(server().base_url(), device.token));
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    server().control("call_ws_drop", {{"device_id", device.id}});
    auto ends = run_async(io, [&]() -> asio::awaitable<std::vector<Kind>> {
        std::vector<Kind> out;
        out.push_back((co_await socket->next()).kind);
        // The second wait must return at once with the same end. If it waited for more data
        // instead, run_async would not return.
        out.push_back((co_await socket->next()).kind);
        co_return out;
    }());
    EXPECT_EQ(ends, (std::vector<Kind>{Kind::end, Kind::end}));

    // Without one: an error with the signaling prefix.
    socket = run_async(io, SignalingSocket::connect(server().base_url(), device.token));
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    server().control("call_ws_drop", {{"device_id", device.id}, {"abrupt", true}});
    auto failure = run_async(io, socket->next());
    EXPECT_EQ(failure.kind, Kind::error);
    EXPECT_EQ(failure.data.rfind("WebRTC signaling: ", 0), 0u) << failure.data;
    // Once the connection has failed, sending fails too, with the same prefix, and does not report
    // success for a message that nobody will get.
    auto send = run_async(io, socket->send("{}"));
    ASSERT_FALSE(send.ok());
    EXPECT_EQ(send.error().message().rfind("WebRTC signaling: ", 0), 0u);
}

TEST_F(CallSignaling, AWaitForTheNextMessageCanBeAbandoned) {
    const auto device = seed();
    asio::io_context io;
    auto socket = run_async(io, SignalingSocket::connect(server().base_url(), device.token));
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    // Wait with a timer beside it, as the session's loop does, and let the timer win.
    auto first = run_async(io, [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // The operator cancels the side that loses and then waits for it to finish, so this also
        // shows that next() reacts to cancellation; otherwise the test would hang here. Index 1 is
        // the timer, the second operand.
        auto winner = co_await (socket->next() || timer.async_wait(asio::use_awaitable));
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(first);
    // A message sent afterwards is not lost to the abandoned wait.
    server().control("call_ws_push", {{"device_id", device.id}, {"text", "hello"}});
    auto event = run_async(io, socket->next());
    // Had the cancelled wait taken the message with it or closed the connection, this would be a
    // hang or another kind of event.
    EXPECT_EQ(event.kind, Kind::text);
    EXPECT_EQ(event.data, "hello");
}

TEST_F(CallSignaling, AStalledWriteTimesOut) {
    const auto device = seed();
    asio::io_context io;
    auto socket = run_async(io, SignalingSocket::connect(server().base_url(), device.token));
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    server().control("call_ws_stall", {{"device_id", device.id}});
    // Messages of the largest signal size, until the connection's buffers are full and a
    // write cannot finish.
    const std::string big(41000, 'A');
    auto outcome = run_async(io, [&]() -> asio::awaitable<std::pair<int, std::string>> {
        // An upper bound only: 5000 messages of 41000 bytes are 205 MB, far more than the buffers
        // between the two ends should take while the server does not read.
        for (int i = 0; i < 5000; ++i) {
            auto sent = co_await socket->send(big, 300ms);
            // Gives back the number of the message that failed, which depends on the buffer sizes
            // of the system; the test only requires it to be below 5000, the value that means no
            // write failed.
            if (!sent) co_return std::pair{i, sent.error().message()};
        }
        co_return std::pair{5000, std::string()};
    }());
    EXPECT_LT(outcome.first, 5000);
    EXPECT_EQ(outcome.second, "WebRTC signaling: timeout");
    // The server reads again from here on, so the error expected below comes from the client
    // having given up the connection and not from a server that is still stalled.
    server().control("call_ws_resume", {{"device_id", device.id}});
    // The timed-out connection is ended, not left half-written.
    auto after = run_async(io, socket->next());
    EXPECT_EQ(after.kind, Kind::error);
}

}  // namespace
}  // namespace quorvel::call
