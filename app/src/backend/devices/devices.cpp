/*
 * Refreshes the account's device list off the GUI thread and serves it row by row.
 * refresh_account_devices copies its inputs out of the backend state, a worker runs the network
 * coroutine to its end, and the outcome is queued back to apply_account_devices_result, which
 * replaces the stored list. The trust state property doubles as the lock: once it is "loading",
 * each way out has to set another value, or no later refresh could start.
 */
#include "backend/devices/devices_internal.hpp"

#include <algorithm>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/devices/devices.hpp"
#include "backend/sync/sync_start.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

using DeviceList = std::vector<records::AccountDevice>;

int state_rank(records::DeviceState state) {
    switch (state) {
        case records::DeviceState::active:
            return 0;
        case records::DeviceState::incomplete:
            return 1;
        case records::DeviceState::security_blocked:
            return 2;
        case records::DeviceState::revoked:
            return 3;
    }
    // Reached only by a value outside the enumerators above; such a device sorts last, level with
    // the revoked ones.
    return 3;
}

// The coroutine keeps a reference to the inputs, not a copy, so they must outlive it;
// account_devices_worker holds them until run_to_completion returns. Each failure is passed on as
// text, because the trust state is later chosen from that text.
asio::awaitable<Result<DeviceList>> refresh_account_devices_task(const AccountDevicesInputs& in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return Error(std::string(multi_device::kOriginNotCanonical));
    auto context = multi_device::check_multi_device_origin(
        in.store_path.string(), *base_url, in.access_token, in.device_id, in.timeouts);
    if (!context) co_return Error(context.error().message());
    auto fetched = co_await multi_device::fetch_account_trust(std::move(*context));
    if (!fetched) co_return Error(fetched.error().message());
    DeviceList devices = std::move(fetched->devices);
    order_account_devices(devices);
    co_return devices;
}

}  // namespace

// One shared instance, built on the first call. A changed timeout reaches the next refresh only,
// since a running worker has its own copy.
MultiDeviceHooks& multi_device_hooks() {
    static MultiDeviceHooks hooks;
    return hooks;
}

std::string_view trust_state_after_failure(std::string_view error_text) {
    std::string lowered(error_text);
    // Only the bytes A to Z change, so the result does not depend on the locale and UTF-8 text
    // stays intact. "Rollback after FORK" becomes "rollback after fork" and yields "fork";
    // "forked" matches too, as this is a substring search.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("fork") != std::string::npos) return "fork";
    if (lowered.find("rollback") != std::string::npos) return "rollback";
    return "offline";
}

void order_account_devices(DeviceList& devices) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const records::AccountDevice& a, const records::AccountDevice& b) {
                         // The current device wins whatever its state. A revoked, an active and a
                         // current but incomplete device, in that order, come out as current,
                         // active, revoked.
                         if (a.current != b.current) return a.current;
                         return state_rank(a.state) < state_rank(b.state);
                     });
}

void account_devices_worker(AccountDevicesInputs inputs) {
    // This error stands if no runtime can be built, so a result is still posted and "loading" does
    // not stick.
    Result<DeviceList> result = Error(std::string(kRuntimeFailedText));
    if (auto runtime = build_client_runtime()) {
        result = run_to_completion(*runtime, [&] { return refresh_account_devices_task(inputs); });
    }
    queue_on_qt_thread(inputs.hand_back,
                       [result = std::move(result)](ChatBackend& backend) mutable {
                           apply_account_devices_result(backend, std::move(result));
                       });
}

void apply_account_devices_result(ChatBackend& backend, Result<DeviceList> result) {
    if (!result) {
        set_device_trust_state(
            backend, qstring_from_utf8(trust_state_after_failure(result.error().message())));
        return;
    }
    ChatBackendState& state = backend_state_mut(backend);
    // The list goes in before its count, so a reader reacting to the new count finds the rows
    // already there.
    state.account_devices = std::move(*result);
    set_account_device_count(backend, static_cast<std::int32_t>(state.account_devices.size()));
    set_device_trust_state(backend, qstring_from_utf8(kTrustVerifiedState));
}

// ---------------------------------------------------------------- invokables

std::string account_device_at(const ChatBackend& backend, std::int32_t index) {
    const ChatBackendState& state = backend_state(backend);
    // A negative index reads the first row: -1 acts as 0, which gives an empty string when the
    // list is empty.
    const std::int32_t row = index < 0 ? 0 : index;
    // The count property and the list are set one after the other and can differ in between, so a
    // row has to lie within both.
    if (row >= state.properties.account_device_count ||
        static_cast<std::size_t>(row) >= state.account_devices.size()) {
        return {};
    }
    return json::write(state.account_devices[static_cast<std::size_t>(row)]);
}

// At most one refresh runs: "loading" is the guard.
void refresh_account_devices(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    const QString previous = state.properties.device_trust_state;
    if (previous == qstring_from_utf8(kTrustLoadingState)) return;
    const auto device_id = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!state.store_path || !state.access_token || !device_id) {
        set_device_trust_state(backend, qstring_from_utf8(kTrustUnavailableState));
        return;
    }
    AccountDevicesInputs inputs{*state.store_path, *state.access_token, *device_id,
                                multi_device_hooks().timeouts, clone_qt_thread_handle(backend)};
    set_device_trust_state(backend, qstring_from_utf8(kTrustLoadingState));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { account_devices_worker(std::move(inputs)); });
    if (!started) {
        // No worker will post a result now, so the earlier state is put back here; that also lifts
        // the guard for the next try.
        set_device_trust_state(backend, previous);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

void deactivate_account_device(ChatBackend& backend, std::string) {
    set_status(backend, qstring_from_utf8(kPresenceCheckRequiredText));
}

}  // namespace quorvel::app
