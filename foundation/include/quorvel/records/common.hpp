#pragma once
// Enumerations of the wire with their JSON texts, and the Olm message value.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/json/codec.hpp"

namespace quorvel::records {

enum class ConversationKind : std::uint8_t { direct, group };
enum class CallAction : std::uint8_t { answer, reject, hangup };
enum class LinkState : std::uint8_t {
    pending,
    claimed,
    approved,
    key_setup,
    consumed,
    cancelled,
    expired
};
// "pending_key_setup" is read as incomplete; incomplete is written "incomplete".
enum class DeviceState : std::uint8_t { active, incomplete, security_blocked, revoked };

// The JSON text of each value ("direct", "hangup", "key_setup", "incomplete", ...).
std::string_view to_text(ConversationKind kind);
std::string_view to_text(CallAction action);
std::string_view to_text(LinkState state);
std::string_view to_text(DeviceState state);

// Exact, case-sensitive; aliases accepted as when reading JSON.
std::optional<ConversationKind> conversation_kind_from_text(std::string_view text);
std::optional<CallAction> call_action_from_text(std::string_view text);
std::optional<LinkState> link_state_from_text(std::string_view text);
std::optional<DeviceState> device_state_from_text(std::string_view text);

// The content kind of the message that carries a call control action:
// "call_answer", "call_reject", "call_hangup".
std::string_view content_kind_of(CallAction action);
std::optional<CallAction> call_action_from_content_kind(std::string_view content_kind);

// The Olm message inside an OlmEnvelope: {"type":0|1,"body":"<standard base64,
// written without padding, read with or without>"}.
struct OlmWireMessage {
    std::uint64_t type = 0;  // 0 pre-key message, 1 normal message
    std::vector<std::uint8_t> body;

    friend bool operator==(const OlmWireMessage&, const OlmWireMessage&) = default;
};

inline constexpr std::uint64_t kOlmPreKeyMessage = 0;
inline constexpr std::uint64_t kOlmNormalMessage = 1;

}  // namespace quorvel::records
