#pragma once
// The server's device list (names, platforms, states, the current-device marker)
// held to the verified roster before any of it is stored or shown: the roster
// decides which devices exist and which are active or revoked; the list may only
// add names, times and the blocked and incomplete states.

#include <span>

#include "quorvel/base/result.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/chain.hpp"

namespace quorvel::trust {

Status check_device_metadata(const VerifiedRoster& roster,
                             std::span<const records::AccountDevice> devices);

// The record with its name cut to 80 and its platform to 40 characters by
// sanitize_display_name.
records::AccountDevice sanitize_account_device_names(records::AccountDevice device);

}  // namespace quorvel::trust
