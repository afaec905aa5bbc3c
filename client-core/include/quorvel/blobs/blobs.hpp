#pragma once
// Blob upload with retries, voice-note download and the publication of this device's
// public key bundle.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/session.hpp"

namespace quorvel::blobs {

inline constexpr int kBlobUploadAttempts = 8;

// Wait after the failed attempt `attempt` (from 0): min(500 ms * 2^attempt, 10 s).
std::chrono::milliseconds blob_retry_delay(int attempt);

// POST /v1/blobs, up to 8 attempts; 408, 429, 500-599 and transport failures are retried
// after the waits above, other statuses end the upload at once.
boost::asio::awaitable<Result<records::UploadBlobResponse>> upload_blob(
    const api::ApiClient& client, const Uuid& conversation_id,
    std::span<const std::uint8_t> ciphertext);

// Downloads and opens the blob named by a voice note's content record (its JSON text).
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download_voice_note(
    const api::ApiClient& client, std::string_view content_json,
    const Uuid& expected_conversation_id, const Uuid& expected_client_event_id);

// Loads or creates this device's E2EE identity and uploads its public bundle once
// (remembered as "e2ee_identity_published" = "1").
boost::asio::awaitable<Status> ensure_e2ee_identity_published(const api::DeviceApiClient& client);

}  // namespace quorvel::blobs
