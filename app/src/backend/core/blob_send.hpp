#pragma once
// The steps that voice notes and attachments share once their bytes are sealed: the upload
// of the ciphertext with the server's size acknowledgement checked, the delivery of the
// content record to the recipient devices, and one flush of the outbox afterwards.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/outbox/outbox.hpp"

namespace quorvel::app {

// Uploads the ciphertext (with the upload's own retries); the blob id, or an error when the
// upload fails or the server acknowledges a size other than the length that was sent.
boost::asio::awaitable<Result<Uuid>> upload_sealed_blob(const api::ApiClient& client,
                                                        const Uuid& conversation_id,
                                                        std::span<const std::uint8_t> ciphertext);

// Queues the content for the recipients without this device: one left goes through the
// direct-peer path, more through the group path. None left is the error `none_left`.
boost::asio::awaitable<Status> deliver_to_recipients(const api::DeviceApiClient& client,
                                                     const outbox::OutgoingContent& content,
                                                     std::vector<Uuid> recipients,
                                                     const Uuid& own_device_id,
                                                     std::string_view none_left);

// What one flush did for the item of `client_event_id`.
enum class FlushOutcome {
    no_client,    // the short-time-out client could not be built
    failed,       // the flush itself ended with an error
    left_queued,  // the flush ran but the item was not accepted (yet)
    set_aside,    // the server refused the item for good: it will never be delivered
    accepted,     // the server took the item
};

struct FlushReport {
    FlushOutcome outcome = FlushOutcome::failed;
    // The client's or the flush's own text, when there is one; for an item set aside, the
    // refusal recorded on it.
    std::string error;
};

// Flushes the outbox once with a short-time-out client, resealing refused items as the
// sync loop would, then reads the item's own state.
boost::asio::awaitable<FlushReport> flush_once(const api::DeviceApiClient& core,
                                               std::string_view base_url,
                                               const std::filesystem::path& store_path,
                                               const std::string& access_token,
                                               const Uuid& client_event_id, std::int64_t now_ms);

}  // namespace quorvel::app
