/*
 * Asks the server for the status of the issued device link or cancels it, and shows the outcome in
 * the backend's properties. An invokable copies its inputs on the GUI thread and starts a worker;
 * the worker runs one task on its own runtime and posts the result, which an apply function turns
 * into property changes back on the GUI thread. The recorded link is forgotten once it is consumed
 * or cancelled, while a failed request keeps it so that the user can try again. Beginning and
 * approving a link start no worker and only show why they cannot go on.
 */
#include "backend/devices/device_link.hpp"

#include <string_view>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/devices/devices.hpp"
#include "backend/devices/devices_internal.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/multi_device/link_status.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCreatingState = "creating";
constexpr std::string_view kPresenceUnavailableState = "presence_unavailable";
constexpr std::string_view kCancellingState = "cancelling";
constexpr std::string_view kCancelledState = "cancelled";
constexpr std::string_view kStatusUnknownState = "status_unknown";

// Both tasks come through here first: with no configured server address, or when the origin check
// fails, they end with that error before the link request is made.
Result<multi_device::MultiDeviceContext> link_context(const DeviceLinkInputs& in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) return Error(std::string(multi_device::kOriginNotCanonical));
    return multi_device::check_multi_device_origin(in.store_path.string(), *base_url,
                                                   in.access_token, in.device_id, in.timeouts);
}

// `in` is held by reference across the suspension, so it must live until the task ends. The worker
// ensures this by keeping the inputs as its own parameter while run_to_completion runs.
asio::awaitable<Result<records::DeviceLinkSummary>> refresh_device_link_task(
    const DeviceLinkInputs& in) {
    auto context = link_context(in);
    if (!context) co_return Error(context.error().message());
    auto summary = co_await multi_device::fetch_device_link(std::move(*context), in.link_id);
    if (!summary) co_return Error(summary.error().message());
    co_return std::move(*summary);
}

asio::awaitable<Status> cancel_device_link_task(const DeviceLinkInputs& in) {
    auto context = link_context(in);
    if (!context) co_return Error(context.error().message());
    auto cancelled = co_await multi_device::cancel_device_link(std::move(*context), in.link_id);
    if (!cancelled) co_return Error(cancelled.error().message());
    co_return Status{};
}

// The inputs of a status request or cancellation; absent when the store, the session, a
// readable device id or the issued link is missing.
std::optional<DeviceLinkInputs> device_link_inputs(ChatBackend& backend) {
    const ChatBackendState& state = backend_state(backend);
    const auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!state.store_path || !state.access_token || !device_id || !state.device_link_session) {
        return std::nullopt;
    }
    // The worker gets copies because the state belongs to the GUI thread and may be gone before
    // the request ends; the cloned handle lets the result be dropped in that case.
    return DeviceLinkInputs{*state.store_path,
                            *state.access_token,
                            *device_id,
                            state.device_link_session->link_id,
                            multi_device_hooks().timeouts,
                            clone_qt_thread_handle(backend)};
}

// The issued link ends: it and its progress are forgotten.
void forget_issuer_link(ChatBackendState& state) {
    // Without the session, device_link_inputs gives nothing, so later refreshes and cancellations
    // return before starting a worker.
    state.device_link_session.reset();
    state.device_link_status.reset();
    state.device_link_approval.reset();
}

}  // namespace

void device_link_status_worker(DeviceLinkInputs inputs) {
    // Starts out as the failure, so a result is posted even when no runtime can be built.
    Result<records::DeviceLinkSummary> result = Error(std::string(kRuntimeFailedText));
    if (auto runtime = build_client_runtime()) {
        result = run_to_completion(*runtime, [&] { return refresh_device_link_task(inputs); });
    }
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result)](ChatBackend& backend) mutable {
                           apply_device_link_status(backend, std::move(result));
                       });
}

void device_link_cancel_worker(DeviceLinkInputs inputs) {
    // Preset to the failure here too: without a posted result the state would stay at
    // "cancelling", which was set before the worker started.
    Status result = Error(std::string(kRuntimeFailedText));
    if (auto runtime = build_client_runtime()) {
        result = run_to_completion(*runtime, [&] { return cancel_device_link_task(inputs); });
    }
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result)](ChatBackend& backend) mutable {
                           apply_device_link_cancel_result(backend, std::move(result));
                       });
}

// Results are applied in the order they arrive, so a late status may follow "cancelled".
void apply_device_link_status(ChatBackend& backend, Result<records::DeviceLinkSummary> result) {
    if (!result) {
        // The cause of the error is not shown, and the link and its code stay in place for another
        // refresh.
        set_device_link_state(backend, qstring_from_utf8(kStatusUnknownState));
        return;
    }
    set_device_link_state(backend, qstring_from_utf8(records::to_text(result->state)));
    // In any other state the link goes on, so its record and code are kept.
    if (result->state != records::LinkState::consumed) return;
    // The new device has joined: the code is spent and the list should show the device.
    forget_issuer_link(backend_state_mut(backend));
    set_device_link_code(backend, QString());
    set_device_link_sas(backend, QString());
    refresh_account_devices(backend);
}

void apply_device_link_cancel_result(ChatBackend& backend, Status result) {
    if (!result) {
        // An error does not tell whether the server carried out the cancellation, so the state
        // becomes unknown instead of going back to the earlier one. The link is kept, and both a
        // refresh and another cancellation remain possible.
        set_device_link_state(backend, qstring_from_utf8(kStatusUnknownState));
        return;
    }
    forget_issuer_link(backend_state_mut(backend));
    set_device_link_code(backend, QString());
    set_device_link_sas(backend, QString());
    set_device_link_state(backend, qstring_from_utf8(kCancelledState));
}

// ---------------------------------------------------------------- invokables

void begin_device_link(ChatBackend& backend, std::string, std::string) {
    if (backend_state(backend).properties.device_link_state == qstring_from_utf8(kCreatingState)) {
        return;
    }
    // No link is issued and a recorded one is left alone, so refreshing and cancelling it still
    // work after this.
    set_device_link_state(backend, qstring_from_utf8(kPresenceUnavailableState));
    set_status(backend, qstring_from_utf8(kPresenceCheckRequiredText));
}

void approve_device_link(ChatBackend& backend) {
    set_status(backend, qstring_from_utf8(kPresenceCheckRequiredText));
}

// The state is not changed when the request starts; the answer sets it.
void refresh_device_link(ChatBackend& backend) {
    auto inputs = device_link_inputs(backend);
    // With no link or session to ask about, the call ends silently and the shown state stays.
    if (!inputs) return;
    auto started = spawn_worker(
        [inputs = std::move(*inputs)]() mutable { device_link_status_worker(std::move(inputs)); });
    if (!started) set_status(backend, qstring_from_utf8(started.error().message()));
}

void cancel_device_link(ChatBackend& backend) {
    auto inputs = device_link_inputs(backend);
    if (!inputs) return;
    // Kept because the state changes before the worker exists. If the thread cannot start, no
    // result will arrive to replace "cancelling", so "status_unknown", for example, is put back as
    // it was.
    const QString previous = backend_state(backend).properties.device_link_state;
    set_device_link_state(backend, qstring_from_utf8(kCancellingState));
    auto started = spawn_worker(
        [inputs = std::move(*inputs)]() mutable { device_link_cancel_worker(std::move(inputs)); });
    if (!started) {
        set_device_link_state(backend, previous);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

}  // namespace quorvel::app
