/*
 * Carries out the individual server calls as coroutines and turns each HTTP reply into a typed
 * result. Health, activation, conversation creation and presence build their own HttpClient from
 * given timeouts, while the event, blob, key and sync calls send through the client of a caller's
 * ApiClient. Where a call reads the head apart from the body, the order matters: a missing head is
 * a transport failure, then the status is judged, and after that a body is decoded if the call
 * needs one. Event sending and blob upload report an outcome that tells the caller how to go on.
 */
#include "quorvel/api/endpoints.hpp"

#include <limits>

#include "quorvel/json/codec.hpp"
#include "quorvel/json/tree.hpp"

namespace quorvel::api {

namespace asio = boost::asio;

namespace {

// Outer texts that activation and conversation creation put around a failure; the underlying cause
// stays beneath as the inner error.
const char* const kNoClient = "Не удалось создать сетевой клиент";
const char* const kNoConnection = "Нет соединения с сервером";
const char* const kBadReply = "Некорректный ответ сервера";

// The reply's body as text to decode, or the failure to read it: a body lost after the head
// arrived is a reply that cannot be decoded.
Result<std::string_view> body_of(const HttpReply& reply) {
    // The returned view points into reply.body, so the reply must stay alive and unmoved until
    // decoding is done.
    if (reply.body_lost()) return reply.transport_error();
    return std::string_view(reply.body);
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A cursor "a+b"
// gives "a%2Bb", which keeps the plus sign from being read as a space and an ampersand from
// starting another parameter.
std::string encode_query_value(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: with a signed char, a value above 127 would be negative and the
    // shift below would index outside the digits.
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: for '/', 0x2F, these are digits[2] and digits[15], giving
            // "%2F".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The client is held by reference while the request is in flight, so it must outlive the awaited
// call. The same holds for the other calls here that take an ApiClient.
asio::awaitable<HttpReply> api_get(const ApiClient& client, std::string path) {
    co_return co_await client.http.send(authorized_request(client.session, HttpMethod::get, path));
}

asio::awaitable<HttpReply> api_send_json(const ApiClient& client, HttpMethod method,
                                         std::string path, std::string json_body) {
    co_return co_await client.http.send(
        authorized_request(client.session, method, path, std::move(json_body)));
}

// Tells three cases apart: an error when no usable reply came, false when the server answered with
// a failure status or another text, and true for a success status with exactly "ok". A body of
// "ok" plus a newline gives false.
asio::awaitable<Result<bool>> check_server_health(std::string base_url, HttpTimeouts timeouts) {
    auto http = HttpClient::create(timeouts);
    if (!http) co_return std::move(http).error();
    HttpReply reply = co_await http->send(HttpRequest(HttpMethod::get, base_url + "/health"));
    if (!reply.received()) co_return reply.transport_error();
    if (!reply.success()) co_return false;
    // Invalid UTF-8 would be replaced before the comparison; no replaced text equals "ok".
    co_return reply.body == "ok";
}

// The path is appended to base_url as it stands, without stripping slashes, so the caller passes
// an address that has no trailing one.
asio::awaitable<Result<records::ActivateResponse>> activate_device(std::string base_url,
                                                                   records::ActivateRequest request,
                                                                   HttpTimeouts timeouts) {
    auto http = HttpClient::create(timeouts);
    if (!http) co_return std::move(http).error().context(kNoClient);
    HttpRequest post(HttpMethod::post, base_url + "/v1/activate");
    post.json_body = json::write(request);
    HttpReply reply = co_await http->send(std::move(post));
    // Asks for the head alone. If the body was lost after it, the status can still be judged, and
    // a 2xx then fails below as an unreadable reply and not as a missing connection.
    if (!reply.head_received()) co_return reply.transport_error().context(kNoConnection);
    // Must come before the general status test, which would also catch 401 and hide the message
    // about the invitation.
    if (reply.status == 401) {
        co_return reply.status_error().context("Приглашение недействительно или уже использовано");
    }
    if (reply.status < 200 || reply.status > 299) {
        co_return reply.status_error().context("Сервер отклонил активацию");
    }
    auto body = body_of(reply);
    if (!body) co_return std::move(body).error().context(kBadReply);
    auto parsed = json::read<records::ActivateResponse>(*body);
    if (!parsed) co_return std::move(parsed).error().context(kBadReply);
    co_return std::move(*parsed);
}

// Session and request are taken by value, so the coroutine owns them across its suspensions and
// the caller need not keep them alive.
asio::awaitable<Result<records::CreateConversationResponse>> create_conversation(
    ServerSession session, records::CreateConversationRequest request, HttpTimeouts timeouts) {
    auto http = HttpClient::create(timeouts);
    if (!http) co_return std::move(http).error().context(kNoClient);
    const bool group = request.kind == records::ConversationKind::group;
    HttpReply reply = co_await http->send(
        authorized_request(session, HttpMethod::post, "/v1/conversations", json::write(request)));
    if (!reply.head_received()) co_return reply.transport_error().context(kNoConnection);
    if (reply.status < 200 || reply.status > 299) {
        std::string text = group ? "Сервер отклонил создание группы: HTTP "
                                 : "Сервер отклонил создание чата: HTTP ";
        co_return reply.status_error().context(text + std::to_string(reply.status));
    }
    auto body = body_of(reply);
    if (!body) co_return std::move(body).error().context(kBadReply);
    auto parsed = json::read<records::CreateConversationResponse>(*body);
    if (!parsed) co_return std::move(parsed).error().context(kBadReply);
    co_return std::move(*parsed);
}

// Fails only when the body does not parse as JSON. A member that is missing, has another type or
// is out of range leaves its field at the default, so a partial reply still yields a result.
Result<PresenceReply> read_presence_reply(std::string_view body) {
    auto tree = json::parse_json_tree(body, 512);
    if (!tree) return std::move(tree).error().context("presence reply is not JSON");
    PresenceReply out;
    using Kind = json::JsonNode::Kind;
    if (const auto* online = json::unique_member(*tree, "online");
        online && online->kind == Kind::boolean) {
        out.online = online->boolean;
    }
    if (const auto* seen = json::unique_member(*tree, "last_seen_ms"); seen) {
        // The tree keeps negative and non-negative integers as separate kinds. The unsigned one is
        // compared with the int64 maximum before the cast: 9223372036854775807 is taken, one more
        // is ignored instead of wrapping to a negative time.
        if (seen->kind == Kind::negative) {
            out.last_seen_ms = seen->negative;
        } else if (seen->kind == Kind::unsigned_int &&
                   seen->unsigned_int <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            out.last_seen_ms = static_cast<std::int64_t>(seen->unsigned_int);
        }
    }
    return out;
}

asio::awaitable<Result<PresenceReply>> fetch_presence(ServerSession session, Uuid peer_device_id,
                                                      HttpTimeouts timeouts) {
    auto http = HttpClient::create(timeouts);
    if (!http) co_return std::move(http).error();
    HttpReply reply = co_await http->send(authorized_request(
        session, HttpMethod::get, "/v1/devices/" + peer_device_id.to_string() + "/presence"));
    if (!reply.head_received()) co_return reply.transport_error();
    if (reply.status < 200 || reply.status > 299) {
        co_return Error("HTTP " + std::to_string(reply.status));
    }
    auto body = body_of(reply);
    if (!body) co_return std::move(body).error();
    co_return read_presence_reply(*body);
}

// Transport failures and refused statuses come back as an outcome inside a successful Result. An
// error Result means that the server answered 2xx but its reply could not be read or decoded, so
// the event may already have been accepted.
asio::awaitable<Result<EventSendOutcome>> send_v2_event(const ApiClient& client, std::string body) {
    HttpReply reply =
        co_await api_send_json(client, HttpMethod::post, "/v2/events", std::move(body));
    EventSendOutcome outcome;
    if (!reply.head_received()) {
        // http_status is not set on this path, because no status arrived; it is filled in once the
        // head is there.
        outcome.status = EventSendStatus::failed;
        switch (reply.failure) {
            case TransportFailure::timeout:
                outcome.failure = "network timeout";
                break;
            case TransportFailure::connect:
                outcome.failure = "connection failed";
                break;
            default:
                outcome.failure = "network request failed";
                break;
        }
        co_return outcome;
    }
    outcome.http_status = reply.status;
    // Tested ahead of the general non-2xx branch so that a refused session is reported as
    // unauthorized and not as an ordinary failure.
    if (reply.status == 401 || reply.status == 403) {
        outcome.status = EventSendStatus::unauthorized;
        outcome.failure = "authorization failed";
        co_return outcome;
    }
    if (reply.status < 200 || reply.status > 299) {
        outcome.status = EventSendStatus::failed;
        outcome.failure = "server returned HTTP " + std::to_string(reply.status);
        co_return outcome;
    }
    auto reply_body = body_of(reply);
    if (!reply_body) {
        co_return std::move(reply_body).error().context("error decoding response body");
    }
    auto parsed = json::read<records::SendV2EventResponse>(*reply_body);
    if (!parsed) co_return std::move(parsed).error().context("error decoding response body");
    outcome.status = EventSendStatus::accepted;
    outcome.response = std::move(*parsed);
    co_return outcome;
}

// Sorts an upload into uploaded, retry or failed. It makes a single attempt and leaves any
// repetition to the caller.
asio::awaitable<BlobUploadAttempt> post_blob(const ApiClient& client,
                                             const records::UploadBlobRequest& request) {
    HttpReply reply =
        co_await api_send_json(client, HttpMethod::post, "/v1/blobs", json::write(request));
    BlobUploadAttempt attempt;
    if (!reply.head_received()) {
        attempt.status = BlobUploadStatus::retry;
        attempt.error = reply.transport_error();
        co_return attempt;
    }
    unsigned s = reply.status;
    // These statuses count as temporary: 429 or 503 gives retry, whereas 404 or 413 falls through
    // to the next test and gives failed.
    if (s == 408 || s == 429 || (s >= 500 && s <= 599)) {
        attempt.status = BlobUploadStatus::retry;
        attempt.error = Error("blob server returned HTTP " + std::to_string(s));
        co_return attempt;
    }
    if (s < 200 || s > 299) {
        attempt.status = BlobUploadStatus::failed;
        attempt.error = reply.status_error();
        co_return attempt;
    }
    // The server took the blob; a reply that cannot be read is not a reason to upload it
    // again.
    auto body = body_of(reply);
    if (!body) {
        attempt.status = BlobUploadStatus::failed;
        attempt.error = std::move(body).error().context("decode blob upload response");
        co_return attempt;
    }
    auto parsed = json::read<records::UploadBlobResponse>(*body);
    if (!parsed) {
        attempt.status = BlobUploadStatus::failed;
        attempt.error = std::move(parsed).error().context("decode blob upload response");
        co_return attempt;
    }
    attempt.status = BlobUploadStatus::uploaded;
    attempt.response = std::move(*parsed);
    co_return attempt;
}

// The limit travels with the request, so it has to be set before sending. The body is returned as
// raw bytes without decoding.
asio::awaitable<Result<std::string>> download_blob(const ApiClient& client, const Uuid& blob_id,
                                                   std::size_t limit) {
    auto request =
        authorized_request(client.session, HttpMethod::get, "/v1/blobs/" + blob_id.to_string());
    request.body_limit = limit;
    HttpReply reply = co_await client.http.send(std::move(request));
    // Uses received() and not head_received(), because the body itself is the result and must have
    // arrived.
    if (!reply.received()) co_return reply.transport_error();
    if (!reply.success()) co_return reply.status_error();
    co_return std::move(reply.body);
}

asio::awaitable<Result<void>> upload_key_bundle(const ApiClient& client, const Uuid& device_id,
                                                const records::KeyBundleUpload& upload) {
    HttpReply reply = co_await api_send_json(client, HttpMethod::put,
                                             "/v1/devices/" + device_id.to_string() + "/keys",
                                             json::write(upload));
    // The reply body is not read: once the head says 2xx the bundle is stored.
    if (!reply.head_received()) co_return reply.transport_error();
    if (reply.status < 200 || reply.status > 299) co_return reply.status_error();
    co_return Result<void>{};
}

// Returns the reply whatever its status is, so the caller must check the status before decoding
// the page.
asio::awaitable<Result<HttpReply>> fetch_sync_page(const ApiClient& client,
                                                   std::optional<std::string> cursor) {
    // The page size matches kSyncPageLimit in sync_loop.hpp but is written out here, so the two
    // must be changed together.
    std::string path = "/v2/sync?limit=250";
    if (cursor) path += "&cursor=" + encode_query_value(*cursor);
    HttpReply reply = co_await api_get(client, std::move(path));
    if (!reply.received()) co_return reply.transport_error();
    co_return reply;
}

asio::awaitable<Result<void>> acknowledge_sync(const ApiClient& client, std::string_view cursor) {
    HttpReply reply = co_await api_send_json(client, HttpMethod::post, "/v2/sync/ack",
                                             records::write_sync_ack_request(cursor));
    if (!reply.head_received()) co_return reply.transport_error();
    // A refusal keeps the status error as its cause; the reply body is not read, so a lost body
    // does not undo an acknowledgement.
    if (reply.status >= 400 && reply.status <= 599) {
        co_return reply.status_error().context("v2 sync acknowledgement rejected");
    }
    co_return Result<void>{};
}

asio::awaitable<Result<records::RecoverCursorResponse>> recover_sync_cursor(
    const ApiClient& client) {
    HttpReply reply = co_await api_send_json(client, HttpMethod::post, "/v2/sync/cursor/recover",
                                             records::write_recover_cursor_request());
    if (!reply.head_received()) co_return reply.transport_error();
    // Unlike the acknowledgement, success here also needs a readable body, since the recovered
    // cursor data is the result.
    if (reply.status >= 400 && reply.status <= 599) {
        co_return reply.status_error().context("v2 sync cursor recovery rejected");
    }
    auto body = body_of(reply);
    if (!body) co_return std::move(body).error().context("decode v2 cursor recovery");
    auto parsed = json::read<records::RecoverCursorResponse>(*body);
    if (!parsed) co_return std::move(parsed).error().context("decode v2 cursor recovery");
    co_return std::move(*parsed);
}

}  // namespace quorvel::api
