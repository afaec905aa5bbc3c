#pragma once
// Presence: whether the peer of the selected direct conversation is online.
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>

class ChatBackend;

namespace quorvel::app {

void refresh_presence(ChatBackend& backend);

}  // namespace quorvel::app
