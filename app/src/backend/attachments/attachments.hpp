#pragma once
// Attachments: sending a file to the selected conversation and saving a received one.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

void send_attachment(ChatBackend& backend, std::string local_path);
// Saves message row `index`'s attachment to `destination_path`. A file already there is
// replaced only with `replace_existing` (the user saw that it would be): without it the call
// starts nothing and answers false, so the dialog can show that the name is taken. True
// otherwise, the outcome then arriving in the status line.
bool save_attachment(ChatBackend& backend, std::int32_t index, std::string destination_path,
                     bool replace_existing);

}  // namespace quorvel::app
