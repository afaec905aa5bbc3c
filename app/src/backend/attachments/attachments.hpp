#pragma once
// Attachments: sending a file to the selected conversation and saving a received one.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

void send_attachment(ChatBackend& backend, std::string local_path);
void save_attachment(ChatBackend& backend, std::int32_t index, std::string destination_path);

}  // namespace quorvel::app
