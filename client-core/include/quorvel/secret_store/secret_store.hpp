#pragma once
// The two entries this client keeps in the freedesktop Secret Service (service
// "com.tarnwick.quorvel"; the entry name is the item's user name). Every call blocks on
// D-Bus: call them from worker threads, never from the GUI thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::secret_store {

inline constexpr std::string_view kSecretServiceName = "com.tarnwick.quorvel";
inline constexpr std::string_view kSessionEntry = "default-session";
inline constexpr std::string_view kPickleKeyEntry = "default-e2ee-pickle-key";

// Raw access to one entry's secret text.
enum class SecretReadStatus { found, missing, failed };
struct SecretRead {
    SecretReadStatus status = SecretReadStatus::failed;
    std::string value;  // the secret text when found
    std::string error;  // the secret store's own text when failed (never shown to the user)
};

// Connects to the Secret Service; fails when no service is reachable.
Result<void> open_secret_service();
SecretRead read_secret(std::string_view entry);
// Stores the text as the entry's secret, replacing any earlier value.
Result<void> write_secret(std::string_view entry, std::string_view value);

// The E2EE pickle key: read from "default-e2ee-pickle-key" (64 hex digits of either case), or
// created from the system's random source and stored as lower-case hex when the entry does
// not exist. Creation is serialised process-wide, so concurrent first loads agree on one key.
// Failures are the user-facing texts.
Result<std::array<std::uint8_t, 32>> load_or_create_pickle_key();

}  // namespace quorvel::secret_store
