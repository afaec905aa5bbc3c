#pragma once
// The safety code of a peer device, read from this device's stored crypto state.

#include <string>

#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"

namespace quorvel::multi_device {

// Restores the identity from the store with the client's E2EE store key and computes
// the code for `peer_device_id`; "E2EE identity is not initialized" or "peer identity
// is not pinned" when either is missing.
Result<std::string> load_peer_safety_code(const api::DeviceApiClient& client,
                                          const Uuid& peer_device_id);

}  // namespace quorvel::multi_device
