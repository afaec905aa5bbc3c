/*
 * Compares account device records with a verified roster in both directions, so that a record can
 * neither contradict the roster nor leave out one of its devices, and cleans the names in such
 * records for display.
 */
#include "quorvel/trust/device_metadata.hpp"

#include <set>

#include "quorvel/trust/display_name.hpp"

namespace quorvel::trust {

Status check_device_metadata(const VerifiedRoster& roster,
                             std::span<const records::AccountDevice> devices) {
    std::set<Uuid> seen;
    for (const records::AccountDevice& device : devices) {
        if (!seen.insert(device.device_id).second) {
            return Error("device metadata contains a duplicate device");
        }
        auto verified = roster.devices.find(device.device_id);
        bool agrees;
        if (verified != roster.devices.end()) {
            DeviceState expected = verified->second.state;
            // Metadata may be stricter than the roster but not looser: an active device may be
            // reported as security_blocked, but a revoked one must be reported as revoked.
            agrees = device.state == expected || (expected == DeviceState::active &&
                                                  device.state == DeviceState::security_blocked);
        } else {
            // A device the roster does not know is tolerated only while it is incomplete.
            agrees = device.state == DeviceState::incomplete;
        }
        if (!agrees) return Error("device metadata contradicts verified roster");
    }
    // The reverse pass covers revoked devices too, so dropping one from the metadata is an error.
    for (const auto& [id, device] : roster.devices) {
        if (!seen.contains(id)) {
            return Error("device metadata is missing verified device " + id.to_string());
        }
    }
    return {};
}

records::AccountDevice sanitize_account_device_names(records::AccountDevice device) {
    device.name = sanitize_display_name(device.name, kDeviceNameMaxChars);
    device.platform = sanitize_display_name(device.platform, kDevicePlatformMaxChars);
    return device;
}

}  // namespace quorvel::trust
