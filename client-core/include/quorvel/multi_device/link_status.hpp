#pragma once
// The issuer side of a device link on the server: reading the status of a link this
// device issued and cancelling it. Coroutines for the worker's single-threaded runtime;
// both go through the context's HTTP client, with its time-outs.

#include <boost/asio/awaitable.hpp>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/records/trust.hpp"

namespace quorvel::multi_device {

// GET /v2/device-links/{link_id}. Errors: "fetch device link" (nothing received),
// "device link status rejected" (status 400 to 599), "decode device link status" (a body
// that is not a DeviceLinkSummary, a state outside LinkState included).
boost::asio::awaitable<Result<records::DeviceLinkSummary>> fetch_device_link(
    MultiDeviceContext context, Uuid link_id);

// DELETE /v2/device-links/{link_id}; any 2xx is success and its body is not read.
// Errors: "cancel device link" (no answer), "device link cancellation rejected" (any
// other status).
boost::asio::awaitable<Status> cancel_device_link(MultiDeviceContext context, Uuid link_id);

}  // namespace quorvel::multi_device
