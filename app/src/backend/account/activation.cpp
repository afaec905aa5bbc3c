#include "backend/account/activation.hpp"

#include <utility>

#include "backend/account/account.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sync/sync.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/sync/sync_loop.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoClientText = "Не удалось создать сетевой клиент";

bool blank(std::string_view text) {
    const auto trimmed = trim_white_space(text);
    return !trimmed || trimmed->empty();
}

asio::awaitable<Result<records::ActivateResponse>> activate_task(const ActivateInputs& in) {
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return Error(std::string(kNoClientText));
    co_return co_await api::activate_device(
        std::move(*base_url), records::make_activate_request(in.invite, in.display_name));
}

// The request on the worker's runtime, then everything that blocks on the disk or D-Bus:
// the saves, the E2EE store key, and the identity an unfinished link attempt may have left.
ActivationOutcome run_activation(const ActivateInputs& in) {
    auto runtime = build_client_runtime();
    if (!runtime) return std::move(runtime).error();
    auto response = run_to_completion(*runtime, [&] { return activate_task(in); });
    // The outermost text is the one shown; what lies beneath it is not.
    if (!response) return Error(response.error().message());

    ActivationSuccess success;
    success.access_token = response->access_token;
    success.user_id = response->user_id;
    success.device_id = response->device_id;
    success.display_name = in.display_name;
    success.warning = save_activation_result(in.store_path, *response, in.display_name);
    if (auto key = secret_store::load_or_create_pickle_key()) {
        success.e2ee_store_key = *key;
        // An identity of another device that never went out would keep this device's E2EE
        // from starting; a failure here leaves it to the sync loop to report.
        if (in.store_path) {
            (void)crypto_state::replace_unpublished_foreign_identity(
                store::ClientStore{in.store_path->string()}, *key, response->device_id);
        }
    } else {
        success.key_error = key.error().message();
    }
    return success;
}

bool server_is_healthy() {
    auto runtime = build_client_runtime();
    if (!runtime) return false;
    auto base_url = api::configured_server_base_url();
    if (!base_url) return false;
    auto healthy =
        run_to_completion(*runtime, [&] { return api::check_server_health(std::move(*base_url)); });
    return healthy && *healthy;
}

}  // namespace

std::optional<std::string> save_activation_result(
    const std::optional<std::filesystem::path>& store_path,
    const records::ActivateResponse& response, const std::string& display_name) {
    if (!api::save_stored_session(records::stored_session_after_activation(response.access_token)))
        return std::string(kSessionNotSavedText);
    if (!store_path) return std::string(kNoLocalDatabaseWarningText);
    const store::LocalAccount account{response.user_id, response.device_id, display_name};
    if (!store::save_local_account(store::ClientStore{store_path->string()}, account))
        return std::string(kProfileNotSavedText);
    return std::nullopt;
}

void activate_worker(ActivateInputs inputs) {
    ActivationOutcome outcome = run_activation(inputs);
    queue_on_qt_thread(inputs.hand_back,
                       [outcome = std::move(outcome)](ChatBackend& backend) mutable {
                           apply_activation_result(backend, std::move(outcome));
                       });
}

void check_server_worker(QtThreadHandle hand_back) {
    const bool healthy = server_is_healthy();
    queue_on_qt_thread(hand_back, [healthy](ChatBackend& backend) {
        apply_check_server_result(backend, healthy);
    });
}

void apply_activation_result(ChatBackend& backend, ActivationOutcome outcome) {
    set_busy(backend, false);
    if (!outcome) {
        set_status(backend, qstring_from_utf8(outcome.error().message()));
        return;
    }
    ActivationSuccess& done = *outcome;
    ChatBackendState& state = backend_state_mut(backend);
    state.access_token = std::move(done.access_token);
    state.session_elsewhere = false;  // the stored session is this device's now
    state.session_unchecked = false;
    state.e2ee_store_key = done.e2ee_store_key;
    set_e2ee_ready(backend, done.e2ee_store_key.has_value());
    set_device_id(backend, qstring_from_utf8(done.device_id.to_string()));
    set_display_name(backend, qstring_from_utf8(done.display_name));
    // A handler of the activated signal may start sync here already: everything it needs
    // is in place.
    set_activated(backend, true);
    set_online(backend, true);
    if (!done.e2ee_store_key) {
        set_status(backend, qstring_from_utf8(done.key_error));
    } else if (done.warning) {
        set_status(backend, qstring_from_utf8(*done.warning));
    } else {
        set_status(backend, qstring_from_utf8(kActivatedText));
    }
    refresh_views(backend);
    start_sync(backend);
}

void apply_check_server_result(ChatBackend& backend, bool healthy) {
    // A server that answers is no sign of being signed in when the stored session is
    // another device's, or while nobody knows whose it is: that stays what the window says.
    // A server that does not answer is the reason nobody knows, and the window says that.
    const ChatBackendState& state = backend_state(backend);
    if (state.session_elsewhere || (state.session_unchecked && healthy)) {
        set_online(backend, false);
        set_status(backend,
                   qstring_from_utf8(state.session_elsewhere ? sync::kStatusSessionElsewhere
                                                             : sync::kStatusSessionUnchecked));
        return;
    }
    set_online(backend, healthy);
    set_status(backend, qstring_from_utf8(healthy ? kServerConnectedText : kServerUnavailableText));
}

// Several checks may run at once; each result overwrites the last.
void check_server(ChatBackend& backend) {
    auto started = spawn_worker([hand_back = clone_qt_thread_handle(backend)]() mutable {
        check_server_worker(hand_back);
    });
    if (!started) set_status(backend, qstring_from_utf8(started.error().message()));
}

// The invite and the name travel exactly as typed; only the emptiness check trims them.
void activate(ChatBackend& backend, std::string invite, std::string display_name) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.busy) return;
    if (blank(invite) || blank(display_name)) {
        set_status(backend, qstring_from_utf8(kActivationInputMissingText));
        return;
    }
    // The server spends the invite on the first request: a name the local account would
    // refuse is refused before it, so the invite stays usable.
    if (auto storable = store::check_display_name(display_name); !storable) {
        set_status(backend, qstring_from_utf8(std::string(kNameNotStorableText) +
                                              storable.error().message()));
        return;
    }
    ActivateInputs inputs{std::move(invite), std::move(display_name), state.store_path,
                          clone_qt_thread_handle(backend)};
    set_busy(backend, true);
    set_status(backend, qstring_from_utf8(kActivatingText));
    auto started = spawn_worker(
        [inputs = std::move(inputs)]() mutable { activate_worker(std::move(inputs)); });
    if (!started) {
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

}  // namespace quorvel::app
