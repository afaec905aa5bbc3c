#pragma once
// The account: activation with an invite, the server check, and linking this device to
// an existing account.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

void check_server(ChatBackend& backend);
void activate(ChatBackend& backend, std::string invite, std::string display_name);
void connect_existing_account(ChatBackend& backend, std::string manual_code,
                              std::string display_name);
void confirm_existing_account_sas(ChatBackend& backend);
void cancel_existing_account_link(ChatBackend& backend);

}  // namespace quorvel::app
