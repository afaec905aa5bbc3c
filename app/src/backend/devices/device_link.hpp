#pragma once
// The issuer side of a device link: following and cancelling a link this device issued.
// Issuing and approving need a check of the person's presence that this client does not
// offer, so those calls only say so; with a recorded link, its status is polled and it can
// be cancelled on the server.

#include <filesystem>
#include <optional>
#include <string>

#include "backend/core/worker.hpp"
#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/trust.hpp"

class ChatBackend;

namespace quorvel::app {

// Owned copies of what one status request or cancellation needs, taken on the GUI thread.
struct DeviceLinkInputs {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    Uuid link_id;
    std::optional<api::HttpTimeouts> timeouts;
    QtThreadHandle hand_back;
};

// Worker bodies; each posts its apply_* closure, on failure too.
void device_link_status_worker(DeviceLinkInputs inputs);
void device_link_cancel_worker(DeviceLinkInputs inputs);

// GUI thread. A failure of either, whatever its text, leaves "status_unknown" and keeps the
// link for a later try; `status` is not touched.
void apply_device_link_status(ChatBackend& backend, Result<records::DeviceLinkSummary> result);
void apply_device_link_cancel_result(ChatBackend& backend, Status result);

}  // namespace quorvel::app
