#pragma once
// The safety code two people compare to confirm they see the same identity keys.

#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/identity.hpp"

namespace quorvel::crypto {

// Six groups of four lower-case hex digits from SHA-256 over the two Ed25519 key
// texts in ascending byte order; the same on both devices.
std::string safety_code_of(std::string_view own_ed25519, std::string_view peer_ed25519);

// The code for a pinned peer device ("peer identity is not pinned" otherwise).
Result<std::string> compute_safety_code(const E2eeIdentity& identity, const Uuid& peer_device_id);

}  // namespace quorvel::crypto
