#pragma once
// The server endpoints. Each function makes one request and turns its failures into the
// texts and outcomes its callers tell apart; callers add their own context.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/api/client.hpp"
#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/records/sync.hpp"

namespace quorvel::api {

// One-off clients: only a request time-out, no connect time-out.
inline constexpr HttpTimeouts kHealthTimeouts{std::nullopt, std::chrono::seconds(8)};
inline constexpr HttpTimeouts kActivationTimeouts{std::nullopt, std::chrono::seconds(12)};
inline constexpr HttpTimeouts kConversationCreationTimeouts{std::nullopt, std::chrono::seconds(12)};
inline constexpr HttpTimeouts kPresenceTimeouts{std::nullopt, std::chrono::seconds(5)};

// ---------------------------------------------------------------- generic exchanges

// Authenticated request to the client's base address + path (path begins with "/"). A reply
// whose head arrived but whose body was lost is read by the endpoints below as a reply that
// cannot be decoded (the server did answer), not as a transport failure.
boost::asio::awaitable<HttpReply> api_get(const ApiClient& client, std::string path);
boost::asio::awaitable<HttpReply> api_send_json(const ApiClient& client, HttpMethod method,
                                                std::string path, std::string json_body);

// Percent-encodes a query value (everything but unreserved characters).
std::string encode_query_value(std::string_view value);

// ---------------------------------------------------------------- one-off operations

// GET /health without a token. true: status 200-299 and the body is exactly "ok"; false: any
// other answer; an error: the client could not be built or no answer was read.
boost::asio::awaitable<Result<bool>> check_server_health(std::string base_url,
                                                         HttpTimeouts timeouts = kHealthTimeouts);

// POST /v1/activate without a token. Failures are the activation texts: "Не удалось создать
// сетевой клиент", "Нет соединения с сервером", "Приглашение недействительно или уже
// использовано" (401), "Сервер отклонил активацию" (other statuses), "Некорректный ответ
// сервера".
boost::asio::awaitable<Result<records::ActivateResponse>> activate_device(
    std::string base_url, records::ActivateRequest request,
    HttpTimeouts timeouts = kActivationTimeouts);

// POST /v1/conversations with the token. Failures: "Не удалось создать сетевой клиент", "Нет
// соединения с сервером", "Сервер отклонил создание группы: HTTP N" or "Сервер отклонил
// создание чата: HTTP N" by the requested kind, "Некорректный ответ сервера".
boost::asio::awaitable<Result<records::CreateConversationResponse>> create_conversation(
    ServerSession session, records::CreateConversationRequest request,
    HttpTimeouts timeouts = kConversationCreationTimeouts);

// The two members of a presence reply that are read; missing or mistyped ones count as
// false and 0, and so does a JSON reply that is not an object.
struct PresenceReply {
    bool online = false;
    std::int64_t last_seen_ms = 0;
};

// GET /v1/devices/{peer}/presence with the token. Failures: the client, no answer, "HTTP N"
// for a status outside 200-299, a body that is not JSON.
boost::asio::awaitable<Result<PresenceReply>> fetch_presence(
    ServerSession session, Uuid peer_device_id, HttpTimeouts timeouts = kPresenceTimeouts);

// Reads a presence reply body; fails only when it is not JSON.
Result<PresenceReply> read_presence_reply(std::string_view body);

// ---------------------------------------------------------------- events

enum class EventSendStatus {
    accepted,      // `response` holds the server's reply
    failed,        // `failure` is recorded on the item; the flush goes on
    unauthorized,  // "authorization failed"; the flush stops
};

struct EventSendOutcome {
    EventSendStatus status = EventSendStatus::failed;
    std::optional<records::SendV2EventResponse> response;
    std::string failure;
    unsigned http_status = 0;  // the reply's status; 0 when no reply was read
};

// POST /v2/events with a body written by records::write_send_v2_event_request. Transport
// failures are "network timeout", "connection failed" or "network request failed"; 401 and
// 403 are unauthorized; other statuses "server returned HTTP N". A success whose body is not
// a SendV2EventResponse is an error (the flush fails with it).
boost::asio::awaitable<Result<EventSendOutcome>> send_v2_event(const ApiClient& client,
                                                               std::string body);

// ---------------------------------------------------------------- blobs and keys

enum class BlobUploadStatus { uploaded, retry, failed };

struct BlobUploadAttempt {
    BlobUploadStatus status = BlobUploadStatus::failed;
    std::optional<records::UploadBlobResponse> response;
    Error error;  // when not uploaded
};

// One POST /v1/blobs. Transport failures and 408, 429, 500-599 ("blob server returned HTTP
// N") may be retried; other statuses fail with the HTTP layer's status error, an unreadable
// reply with "decode blob upload response".
boost::asio::awaitable<BlobUploadAttempt> post_blob(const ApiClient& client,
                                                    const records::UploadBlobRequest& request);

// Largest blob body accepted on download: 24 MiB of content plus the sealing overhead.
inline constexpr std::size_t kBlobDownloadLimit = 24u * 1024u * 1024u + 64u * 1024u;

// GET /v1/blobs/{blob_id}: the raw encrypted bytes. Failures are the HTTP layer's errors.
boost::asio::awaitable<Result<std::string>> download_blob(const ApiClient& client,
                                                          const Uuid& blob_id,
                                                          std::size_t limit = kBlobDownloadLimit);

// PUT /v1/devices/{device_id}/keys; the reply body is not read.
boost::asio::awaitable<Result<void>> upload_key_bundle(const ApiClient& client,
                                                       const Uuid& device_id,
                                                       const records::KeyBundleUpload& upload);

// ---------------------------------------------------------------- sync

// GET /v2/sync?limit=250[&cursor=...]. A transport failure is an error; any status is
// returned for the sync loop to interpret (409 carries a SyncErrorResponse).
boost::asio::awaitable<Result<HttpReply>> fetch_sync_page(const ApiClient& client,
                                                          std::optional<std::string> cursor);

// POST /v2/sync/ack {"cursor":...}; 400-599 fails with "v2 sync acknowledgement rejected".
boost::asio::awaitable<Result<void>> acknowledge_sync(const ApiClient& client,
                                                      std::string_view cursor);

// POST /v2/sync/cursor/recover {}; 400-599 or an unreadable reply fails.
boost::asio::awaitable<Result<records::RecoverCursorResponse>> recover_sync_cursor(
    const ApiClient& client);

}  // namespace quorvel::api
