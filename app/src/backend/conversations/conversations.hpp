#pragma once
// Conversations: creating direct and group chats and renaming the selected one.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

void rename_selected_conversation(ChatBackend& backend, std::string title);
void create_direct(ChatBackend& backend, std::string peer_device_id, std::string title);
void create_group(ChatBackend& backend, std::string member_device_ids, std::string title);

}  // namespace quorvel::app
