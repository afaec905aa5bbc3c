#pragma once
// The delivery of a call's records (the offer, and the answer, rejection and hang-up) to the
// peer's devices through the end-to-end encrypted outbox. Worker sources only: the tasks are
// Asio coroutines.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/calls/calls_internal.hpp"
#include "quorvel/base/uuid.hpp"

namespace quorvel::app {

// One record for the peer of a direct conversation: its content kind and its JSON text.
struct CallRecordDelivery {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    Uuid peer_device_id;
    Uuid conversation_id;
    std::string_view content_kind;  // a literal
    std::vector<std::uint8_t> body;
    // A record that must not reach the peer once its sender gave up on it (an offer would
    // ring for a call that already failed): when it is not posted now, it is set aside. Other
    // records stay queued for later flushes.
    bool withdraw_unsent = false;
};

// Publishes this device's identity when needed, seals the record for the conversation's
// verified recipient devices, queues it and flushes the outbox. No text once the server has
// taken the record, else the error's outermost message; a record the server did not take
// ("call record was not sent: " and the recorded failure) was not delivered.
boost::asio::awaitable<std::optional<std::string>> deliver_call_record(
    const CallRecordDelivery& delivery);

// The control record of `inputs.action` for the call, delivered as above.
boost::asio::awaitable<std::optional<std::string>> send_call_control_task(
    const CallControlInputs& inputs);

}  // namespace quorvel::app
