// HTTPS transport and client builders against the loopback test server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/api/http.hpp"
#include "quorvel/api/server_config.hpp"
#include "run_async.hpp"
#include "server_suite.hpp"
#include "test_server.hpp"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::run_async;
using quorvel::testing::TestServer;
namespace bj = boost::json;

// Fixture for tests that send one request at a time to the loopback server, which the whole suite
// shares. Tests set up faults through server().control and read what really arrived through
// server().requests.
class HttpTest : public quorvel::testing::SharedServerSuite {
  protected:
    // The server outlives each test, so leftover injections and logged requests are dropped first.
    // Without this, the exact request counts checked below would include those of earlier tests.
    void SetUp() override {
        server().control("clear_injections");
        server().control("clear_requests");
    }

    // Builds a new client for each call, so a changed SSL_CERT_FILE or other timeouts take effect
    // at once. The pair gives the connect limit first and the limit for the whole request second.
    // The local client outlives the coroutine because run_async blocks until the reply is there.
    static HttpReply exchange(HttpRequest request, HttpTimeouts timeouts = {2000ms, 5000ms}) {
        auto client = HttpClient::create(timeouts);
        EXPECT_TRUE(client.ok());
        return run_async(client->send(std::move(request)));
    }
};

TEST_F(HttpTest, GetReturnsStatusAndBody) {
    auto reply = exchange({HttpMethod::get, server().base_url() + "/health"});
    ASSERT_TRUE(reply.received()) << reply.failure_text;
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "ok");
}

TEST_F(HttpTest, PostSendsJsonAndBearerExactly) {
    HttpRequest request{HttpMethod::post, server().base_url() + "/v1/conversations"};
    // Leading blanks survive; trailing ones are optional white space to any HTTP parser.
    request.bearer = *BearerToken::from("  spaced token");
    request.json_body = R"({"a":1})";
    auto reply = exchange(request);
    ASSERT_TRUE(reply.received()) << reply.failure_text;
    // The server refuses this token, yet it still logs the request, and the log is what the test
    // is after.
    EXPECT_EQ(reply.status, 401u);
    auto seen = server().requests("/v1/conversations");
    ASSERT_EQ(seen.size(), 1u);
    // Three blanks follow "Bearer": one separates the scheme from the token, and two belong to the
    // token itself.
    EXPECT_EQ(seen[0].at("authorization").as_string(), "Bearer   spaced token");
    EXPECT_EQ(seen[0].at("content_type").as_string(), "application/json");
    EXPECT_EQ(seen[0].at("body").as_string(), R"({"a":1})");
}

// A token is checked once, when it becomes a BearerToken; every request, handshake and
// client is built from one, so a token that could inject headers never leaves.
TEST_F(HttpTest, TokenThatCouldInjectHeadersNeverLeaves) {
    // The third value needs its explicit length of 7, because a string built from the bare literal
    // would stop at the NUL and become a harmless "abc". The last value ends in the DEL control
    // character.
    for (std::string token : {std::string("abc\r\nX-Evil: 1"), std::string("abc\ndef"),
                              std::string("abc\0def", 7), std::string("a\x7f")}) {
        auto bearer = BearerToken::from(token);
        ASSERT_FALSE(bearer.ok());
        EXPECT_EQ(bearer.error().message(), "access token is not a valid header value");
        // The raw text is given to each way of opening a session or client, to show that they all
        // apply the same check as BearerToken::from.
        auto session = open_server_session(server().base_url(), token);
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().message(), "access token is not a valid header value");
        EXPECT_FALSE(new_api_client("", server().base_url(), token).ok());
        EXPECT_FALSE(new_long_api_client("", server().base_url(), token, Uuid{}, {}).ok());
    }
    EXPECT_TRUE(server().requests("/v2/sync").empty());
}

// Further headers are sent as given; a value that could inject headers stops the request
// before anything leaves.
TEST_F(HttpTest, FurtherHeadersAreSentOnlyWhenTheyCannotInjectHeaders) {
    for (std::string value : {std::string("abc\r\nX-Evil: 1"), std::string("abc\ndef"),
                              std::string("abc\0def", 7), std::string("a\x7f")}) {
        HttpRequest request{HttpMethod::get, server().base_url() + "/health"};
        request.headers.emplace_back("x-link-capability", value);
        auto reply = exchange(request);
        // The refusal happens locally, so it is reported as neither a timeout nor a connect
        // failure, and the text names the offending header.
        EXPECT_EQ(reply.failure, TransportFailure::other);
        EXPECT_EQ(reply.failure_text, "header x-link-capability is not a valid header value");
    }
    // This must be checked before the valid request below, which adds its own entry for the same
    // path.
    EXPECT_TRUE(server().requests("/health").empty());
    HttpRequest request{HttpMethod::get, server().base_url() + "/health"};
    // A tab is the one control character here that a header value may hold, and it must arrive
    // unchanged.
    request.headers.emplace_back("x-link-capability", "AQID\tBA");
    auto reply = exchange(request);
    ASSERT_TRUE(reply.received()) << reply.failure_text;
    auto seen = server().requests("/health");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("link_capability").as_string(), "AQID\tBA");
}

TEST_F(HttpTest, HeadWithLostBodyKeepsItsStatus) {
    // The server sends a head with status 201 and then drops the body. The reply is therefore not
    // received as a whole, but the caller can still act on the status.
    server().control("inject", {{"path", "/health"}, {"cut_body", true}, {"status", 201}});
    auto reply = exchange({HttpMethod::get, server().base_url() + "/health"});
    EXPECT_FALSE(reply.received());
    EXPECT_TRUE(reply.head_received());
    EXPECT_TRUE(reply.body_lost());
    EXPECT_EQ(reply.status, 201u);
    // This address never completes a handshake, so no head can arrive. body_lost must stay false
    // here, since it means that a head came without its body and not just that the exchange
    // failed.
    auto stalled = exchange({HttpMethod::get, server().stall_url() + "/health"}, {300ms, 300ms});
    EXPECT_FALSE(stalled.head_received());
    EXPECT_FALSE(stalled.body_lost());
}

TEST_F(HttpTest, StatusErrorsAndBodiesComeBackUnchanged) {
    server().control("inject", {{"path", "/health"}, {"status", 503}, {"body", "down"}});
    auto reply = exchange({HttpMethod::get, server().base_url() + "/health"});
    // A 503 still counts as received: the transport did its work, and success() is what separates
    // good statuses from bad ones. status_error() then builds the message from the status alone,
    // without the body text.
    ASSERT_TRUE(reply.received());
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, "down");
    EXPECT_EQ(reply.status_error().message(), "HTTP status server error (503 Service Unavailable)");
}

// Interim replies (heads without bodies) before the answer are skipped: the reply is the
// final one, whether the server's handler or a canned answer makes it.
TEST_F(HttpTest, InterimRepliesAreSkipped) {
    // The injection takes either a single number or a list. The second entry puts two interim
    // heads, 100 and then 103, before the real answer, so skipping just one would not be enough.
    const std::vector<bj::value> interims{bj::value(103), bj::array{100, 103}, bj::array{102}};
    for (const auto& interim : interims) {
        SCOPED_TRACE(bj::serialize(interim));
        server().control("inject", {{"path", "/health"}, {"interim", interim}});
        auto reply = exchange({HttpMethod::get, server().base_url() + "/health"});
        ASSERT_TRUE(reply.received()) << reply.failure_text;
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "ok");
    }
    // Here the final answer is the injected 503 and not the handler's "ok", so an interim head
    // must not hide an error status either.
    server().control(
        "inject",
        {{"path", "/health"}, {"interim", bj::array{100, 103}}, {"status", 503}, {"body", "down"}});
    auto refused = exchange({HttpMethod::get, server().base_url() + "/health"});
    ASSERT_TRUE(refused.received()) << refused.failure_text;
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "down");
    // Three exchanges in the loop and one after it make four. Interim heads belong to the same
    // request and cause no resend.
    EXPECT_EQ(server().requests("/health").size(), 4u);
}

// A redirect is an answer like any other: it is not followed, and its Location is kept for a
// caller that may follow it.
TEST_F(HttpTest, RedirectsAreReturnedNotFollowed) {
    server().control("inject", {{"path", "/health"},
                                {"status", 302},
                                {"body", ""},
                                {"location", server().base_url() + "/v2/sync"}});
    auto reply = exchange({HttpMethod::get, server().base_url() + "/health"});
    ASSERT_TRUE(reply.received()) << reply.failure_text;
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.status, 302u);
    // The target is kept exactly as the server sent it, as a full address with scheme and port.
    EXPECT_EQ(reply.location, server().base_url() + "/v2/sync");
    // One request to the first path and none to the target prove that the redirect was not
    // followed.
    EXPECT_EQ(server().requests("/health").size(), 1u);
    EXPECT_TRUE(server().requests("/v2/sync").empty());
    // The injection was used up by the first exchange, so this reply is an ordinary one. Its
    // location must be absent and not an empty string.
    auto plain = exchange({HttpMethod::get, server().base_url() + "/health"});
    EXPECT_EQ(plain.location, std::nullopt);
}

TEST_F(HttpTest, RequestTimeoutAgainstStalledHandler) {
    // The handshake succeeds and the handler then never answers, so the 300 ms request limit has
    // to end the exchange.
    server().control("inject", {{"path", "/health"}, {"stall", true}});
    auto reply = exchange({HttpMethod::get, server().base_url() + "/health"}, {2000ms, 300ms});
    EXPECT_EQ(reply.failure, TransportFailure::timeout) << reply.failure_text;
}

TEST_F(HttpTest, ConnectTimeoutAgainstServerThatNeverHandshakes) {
    // The request limit is set to a full minute, so that the 300 ms connect limit is the one that
    // has to end the stalled handshake.
    auto reply = exchange({HttpMethod::get, server().stall_url() + "/health"}, {300ms, 60000ms});
    EXPECT_EQ(reply.failure, TransportFailure::timeout) << reply.failure_text;
}

TEST_F(HttpTest, OneOffClientWithoutConnectTimeoutIsBoundedByRequestTimeout) {
    // With no connect limit the request limit must cover the handshake as well, or this exchange
    // would hang on a peer that never answers.
    auto reply =
        exchange({HttpMethod::get, server().stall_url() + "/health"}, {std::nullopt, 300ms});
    EXPECT_EQ(reply.failure, TransportFailure::timeout) << reply.failure_text;
}

TEST_F(HttpTest, RefusedConnectionIsAConnectFailure) {
    // A port that just closed its listener refuses connections.
    auto reply = exchange({HttpMethod::get, "https://127.0.0.1:1/health"});
    EXPECT_EQ(reply.failure, TransportFailure::connect) << reply.failure_text;
}

TEST_F(HttpTest, CertificateFromUnknownAuthorityIsRefused) {
    // The client built inside exchange takes its roots from this variable, so it must be set
    // before the call. It is put back right after, ahead of the checks, because the environment
    // belongs to the whole process and later tests need the server's own authority.
    setenv("SSL_CERT_FILE", server().other_ca_file().c_str(), 1);
    auto reply = exchange({HttpMethod::get, server().base_url() + "/health"});
    setenv("SSL_CERT_FILE", server().ca_file().c_str(), 1);
    // A certificate that fails verification is reported as a connect failure, since the request
    // itself was never sent.
    EXPECT_EQ(reply.failure, TransportFailure::connect) << reply.failure_text;
    EXPECT_TRUE(server().requests("/health").empty());
}

// The system roots are read once for all clients; when their file is replaced by other
// certificates at the same path, the next client trusts what the file now holds.
TEST_F(HttpTest, RootsAreReadAgainWhenTheirFileChanges) {
    char pattern[] = "/tmp/quorvel-roots-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    const std::filesystem::path roots = dir / "roots.pem";
    // Overwrites the file at the same path and sets both its access and modification times to the
    // given second. An assertion that fails in here leaves only the lambda, not the test.
    const auto install = [&](const std::string& from, long seconds) {
        std::filesystem::copy_file(from, roots, std::filesystem::copy_options::overwrite_existing);
        // A whole second apart, so that even a coarse clock tells the versions apart.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, roots.c_str(), times, 0), 0);
    };
    setenv("SSL_CERT_FILE", roots.c_str(), 1);

    install(server().ca_file(), 1'700'000'000);
    EXPECT_TRUE(exchange({HttpMethod::get, server().base_url() + "/health"}).received());
    // The second exchange runs with the file untouched, which covers a client that finds the roots
    // already read.
    EXPECT_TRUE(exchange({HttpMethod::get, server().base_url() + "/health"}).received());

    install(server().other_ca_file(), 1'700'000'001);
    const auto refused = exchange({HttpMethod::get, server().base_url() + "/health"});
    EXPECT_EQ(refused.failure, TransportFailure::connect) << refused.failure_text;

    // Going back to the right authority shows that the refusal above came from the file's contents
    // and is not remembered.
    install(server().ca_file(), 1'700'000'002);
    EXPECT_TRUE(exchange({HttpMethod::get, server().base_url() + "/health"}).received());

    setenv("SSL_CERT_FILE", server().ca_file().c_str(), 1);
    std::filesystem::remove_all(dir);
    // Two exchanges before the swap and one after the return make three. The refused one failed
    // during the handshake, so the server logged no request for it.
    EXPECT_EQ(server().requests("/health").size(), 3u);
}

TEST_F(HttpTest, HostNameMustMatchCertificate) {
    // The certificate comes from a trusted authority but does not cover the host name in this
    // address. The empty log shows that the name is checked before any request is sent.
    auto reply = exchange({HttpMethod::get, server().wrong_name_url() + "/health"});
    EXPECT_EQ(reply.failure, TransportFailure::connect) << reply.failure_text;
    EXPECT_TRUE(server().requests("/health").empty());
}

TEST_F(HttpTest, LargeBodiesWithinLimitAndRefusedBeyondIt) {
    // 24 MiB is 25,165,824 bytes, which divides by 3 without remainder. The encoding is therefore
    // 8,388,608 groups of four characters with no padding, and the decoded blob has exactly the
    // size of this string.
    std::string blob(24u * 1024u * 1024u, 'x');
    std::string encoded;
    {
        // base64 of a constant pattern: "xxx" is "eHh4".
        encoded.reserve(blob.size() / 3 * 4);
        for (std::size_t i = 0; i < blob.size() / 3; ++i) encoded += "eHh4";
    }
    auto put = server().control("put_blob", {{"base64", encoded}});
    std::string blob_id(put.at("blob_id").as_string());
    auto session = server().control("seed_session");
    HttpRequest request{HttpMethod::get, server().base_url() + "/v1/blobs/" + blob_id};
    // The blob is read with the token of a freshly seeded session, as the path needs an account
    // the server knows.
    request.bearer = *BearerToken::from(std::string(session.at("access_token").as_string()));
    auto reply = exchange(request, {5000ms, 60000ms});
    ASSERT_TRUE(reply.received()) << reply.failure_text;
    EXPECT_EQ(reply.body.size(), blob.size() / 3 * 3);

    // The same request is sent again with a limit of 1 MiB against a body of 24 MiB. The failure
    // kind is the general one, so body_over_limit is what tells a caller why the body was refused.
    request.body_limit = 1024 * 1024;
    auto limited = exchange(request, {5000ms, 60000ms});
    EXPECT_EQ(limited.failure, TransportFailure::other);
    EXPECT_TRUE(limited.body_over_limit);
    EXPECT_FALSE(reply.body_over_limit);
}

TEST_F(HttpTest, UrlParsing) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"https://example.org", true, "example.org", "443", "/"},
        {"https://example.org:8443/a/b?c=1", true, "example.org", "8443", "/a/b?c=1"},
        {"wss://127.0.0.1:9/v2/ws", true, "127.0.0.1", "9", "/v2/ws"},
        {"https://[::1]:444/x", true, "::1", "444", "/x"},
        {"https://h?q", true, "h", "443", "/?q"},
        {"http://example.org", false, "", "", ""},
        {"https://user@example.org", false, "", "", ""},
        {"https://example.org:0", false, "", "", ""},
        {"https://example.org:65536", false, "", "", ""},
        {"https://", false, "", "", ""},
        {"https://exa mple.org", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_url(c.url);
        EXPECT_EQ(parsed.ok(), c.ok) << c.url;
        // The parts are compared only for addresses that should parse, so the empty strings in the
        // refused rows are just fillers.
        if (parsed && c.ok) {
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
            EXPECT_EQ(parsed->target, c.target);
        }
    }
}

TEST(ClientBuilders, BlankTokensAreRefusedAndOthersKeptAsGiven) {
    // The last two entries are the UTF-8 forms of the no-break space and the ideographic space, so
    // blank means more than ASCII white space. The line breaks in the third entry yield the error
    // for an empty token, which shows that blankness is tested before header validity.
    for (const char* token : {"", " ", "\n\r\t", "\xC2\xA0", "\xE3\x80\x80 "}) {
        auto client = new_api_client("", "https://h", token);
        ASSERT_FALSE(client.ok()) << token;
        EXPECT_EQ(client.error().message(), "access token cannot be empty");
        auto device = new_long_api_client("", "https://h", token, Uuid{}, {});
        ASSERT_FALSE(device.ok());
        EXPECT_EQ(device.error().message(), "access token cannot be empty");
    }
    // Blanks around a token that has other content are kept, because trimming would change the
    // secret.
    auto client = new_api_client("/tmp/x.sqlite3", "https://h", " tok ");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->session.token.text(), " tok ");
    EXPECT_EQ(client->store_path, "/tmp/x.sqlite3");
    // The two builders differ in their limits: 10 s to connect and 45 s in all here, 15 s and 180
    // s for the long client below.
    EXPECT_EQ(client->http.timeouts().connect, std::optional(10000ms));
    EXPECT_EQ(client->http.timeouts().request, 45000ms);
    auto device = new_long_api_client("", "https://h", "t", Uuid::new_v4(), {});
    ASSERT_TRUE(device.ok());
    EXPECT_EQ(device->http.timeouts().connect, std::optional(15000ms));
    EXPECT_EQ(device->http.timeouts().request, 180000ms);
}

TEST(ClientBuilders, TrailingSlashesAreRemoved) {
    // All trailing slashes go, not just one, so that paths starting with a slash can be appended.
    // The last row shows that the builder does not check the address: "///" shrinks to nothing and
    // a client is still built.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/api///", "https://h/api"},
        {"https://h//", "https://h"},
        {"https://h", "https://h"},
        {"///", ""},
    };
    for (auto [in, out] : cases) {
        auto client = new_api_client("", in, "t");
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client->session.base_url, out) << in;
    }
}

TEST(ServerConfig, CanonicalOrigins) {
    // Each origin has just one accepted spelling. That rules out capitals, a closing slash, the
    // default port 443 written out and a leading zero as in 080. Host labels may hold inner
    // hyphens but may not be empty or start with one.
    const std::pair<const char*, bool> cases[] = {
        {"https://api.quorvel.app", true},
        {"https://127.0.0.1:8443", true},
        {"https://a-b.c1", true},
        {"https://h:65535", true},
        {"https://h:443", false},
        {"https://h:0", false},
        {"https://h:080", false},
        {"https://h:65536", false},
        {"https://h:", false},
        {"https://H", false},
        {"https://h/", false},
        {"https://h/p", false},
        {"https://h?q", false},
        {"https://u@h", false},
        {"https://", false},
        {"http://h", false},
        {"https://.h", false},
        {"https://h.", false},
        {"https://a..b", false},
        {"https://-a", false},
        {"https://a_b", false},
        {"https://[::1]", false},
        {"https://::1", false},
        {"https://h h", false},
        {"https://\xc3\xa9", false},
    };
    for (auto [origin, ok] : cases) EXPECT_EQ(is_canonical_https_origin(origin), ok) << origin;
    // A host label of 63 letters, the most that DNS allows, passes, while one of 248 letters does
    // not.
    EXPECT_FALSE(is_canonical_https_origin("https://" + std::string(248, 'a')));
    EXPECT_TRUE(is_canonical_https_origin("https://" + std::string(63, 'a')));
}

TEST(ServerConfig, EnvironmentOverridesDefaultButMustBeCanonical) {
    // A value inherited from the shell that runs the tests would hide the default, so it is
    // removed first.
    unsetenv("QUORVEL_SERVER_URL");
    auto fallback = configured_server_base_url();
    ASSERT_TRUE(fallback.ok()) << fallback.error().message();
    EXPECT_EQ(*fallback, default_server_base_url());
    setenv("QUORVEL_SERVER_URL", "https://127.0.0.1:4444", 1);
    EXPECT_EQ(*configured_server_base_url(), "https://127.0.0.1:4444");
    // A closing slash is neither trimmed nor answered with the default. The setting is refused,
    // and the message names the variable so that the user knows what to correct.
    setenv("QUORVEL_SERVER_URL", "https://127.0.0.1:4444/", 1);
    auto refused = configured_server_base_url();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("QUORVEL_SERVER_URL"), std::string::npos);
    // The environment is shared by the process, so the override must not stay behind for later
    // tests.
    unsetenv("QUORVEL_SERVER_URL");
}

}  // namespace
}  // namespace quorvel::api
