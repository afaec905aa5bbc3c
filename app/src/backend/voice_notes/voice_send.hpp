#pragma once
// Sending one recorded voice note: seal it under a fresh key, upload the ciphertext as a
// blob, queue its content record for every recipient device and flush the outbox once.
// The recording worker runs the task to completion on its own runtime.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/base/uuid.hpp"

namespace quorvel::app {

// Owned copies of everything one voice-note send needs.
struct VoiceNoteSendInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    std::vector<Uuid> recipient_device_ids;
    Uuid conversation_id;
    std::vector<std::uint8_t> wav;
    std::uint32_t duration_ms{};
};

// The sent note's duration in milliseconds, or the text to show.
using VoiceNoteSendResult = std::variant<std::uint32_t, std::string>;

boost::asio::awaitable<VoiceNoteSendResult> send_voice_note_task(VoiceNoteSendInputs in);

}  // namespace quorvel::app
