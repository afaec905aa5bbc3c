#pragma once
// Sending and editing text messages, and what the other senders (attachments, voice
// notes, transcription) share with them: the recipients of a conversation and the texts of
// the failures they have in common.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/uuid.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kNoConversationText = "Сначала создайте или выберите чат";
inline constexpr std::string_view kE2eeStartFailedText = "Не удалось запустить E2EE";
inline constexpr std::string_view kNoRecipientsText = "Для этого чата не сохранены участники";

// The devices an edit (or an attachment) goes to: the stored peer device of a direct
// conversation, else the stored members in ascending order without this device. Empty
// when neither can be read. Any thread.
std::vector<Uuid> load_conversation_recipients(const std::filesystem::path& store_path,
                                               const Uuid& conversation_id,
                                               const Uuid& own_device_id);

void send_message(ChatBackend& backend, std::string text);
void edit_message(ChatBackend& backend, std::int32_t index, std::string text);
void edit_message_by_id(ChatBackend& backend, std::string event_id, std::string text);
// The oldest text the outbox never got, of a send (empty when there is none) and of an
// edit (its event id and text; absent when there is none); taking it removes it.
std::string take_returned_message(ChatBackend& backend);
std::optional<std::pair<Uuid, std::string>> take_returned_edit(ChatBackend& backend);

}  // namespace quorvel::app
