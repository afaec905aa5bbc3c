#pragma once
// Device states are the wire's: active, incomplete, security_blocked, revoked.

#include "quorvel/records/common.hpp"

namespace quorvel::trust {

using records::DeviceState;

}  // namespace quorvel::trust
