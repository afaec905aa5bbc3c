#pragma once
// Sync: starting the one sync loop, and whether the window is shown (which decides
// whether an incoming message notifies).
// The invokables below are the ones ChatBackend forwards (core/host.hpp says how they run).

#include <cstdint>

class ChatBackend;

namespace quorvel::app {

void set_app_visible(ChatBackend& backend, bool visible);
void start_sync(ChatBackend& backend);

}  // namespace quorvel::app
