#pragma once
// The account's device list as the window shows it: fetched and verified against the
// account's trust chain on a worker thread, kept in the state, read row by row. Also what
// the device-management actions report, since they need a check of the person's presence
// that this client does not offer.

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/worker.hpp"
#include "backend/devices/devices.hpp"
#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/trust.hpp"

class ChatBackend;

namespace quorvel::app {

inline constexpr std::string_view kTrustLoadingState = "loading";
inline constexpr std::string_view kTrustVerifiedState = "verified";

// Where the device list and link workers reach the server. By default they take the
// standard bounds (10 s to connect, 45 s per request); tests set shorter ones. Read on the
// GUI thread when a worker starts.
struct MultiDeviceHooks {
    std::optional<api::HttpTimeouts> timeouts;
};
MultiDeviceHooks& multi_device_hooks();

// Owned copies of what one device-list refresh needs, taken on the GUI thread.
struct AccountDevicesInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::optional<api::HttpTimeouts> timeouts;
    QtThreadHandle hand_back;
};

// Body of the refresh worker: fetches, verifies and stores the trust state and the device
// list, then posts apply_account_devices_result, on failure too.
void account_devices_worker(AccountDevicesInputs inputs);

// The trust state a failed refresh leaves: "fork" or "rollback" when the ASCII-lower-cased
// error text holds that word (fork first), else "offline".
std::string_view trust_state_after_failure(std::string_view error_text);

// The devices as the window lists them: this device first, then active, incomplete,
// security-blocked and revoked ones; equal ranks keep their order.
void order_account_devices(std::vector<records::AccountDevice>& devices);

// GUI thread: the list, its count and the trust state on success; only the trust state on
// failure, so the last verified list stays shown.
void apply_account_devices_result(ChatBackend& backend,
                                  Result<std::vector<records::AccountDevice>> result);

}  // namespace quorvel::app
