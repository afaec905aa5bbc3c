/*
 * Links this device to an existing account in two halves. On the Qt thread, the entered name and
 * code are checked and copied into inputs; a worker then gets the device keys, runs the relay
 * handshake and queues its outcome back. Success and failure travel in the same outcome type and
 * end in one apply function, which also takes the case of a worker that did not start. A
 * successful outcome is held in the backend state as the pending link, which confirming requires
 * and cancelling drops. `busy` spans the whole attempt and keeps a second one from starting.
 */
#include "backend/account/account_link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include "backend/account/account.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/bytes.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto/link_handshake.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/multi_device/noise_relay.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/link_transcript.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The floor matters where this value is cast to std::uint64_t: a clock one millisecond before
    // the epoch would otherwise become 18446744073709551615.
    return since < 0 ? 0 : since;
}

// Only the outermost message travels to the status line.
Error outermost(const Error& error) { return Error(error.message()); }

// This device's keys: the stored identity, or a new one for a new device id stored before
// any request leaves, so that a later attempt keeps the same device.
Result<crypto::LocalIdentityKeys> local_identity_keys(const store::ClientStore& store) {
    // The key is fetched before the mutex is taken, so a slow secret store does not hold up other
    // users of the crypto state.
    auto key = secret_store::load_or_create_pickle_key();
    if (!key) return outermost(key.error());
    // Held from the load through the save: two callers that both found no snapshot could otherwise
    // each create a different device id.
    std::lock_guard lock(crypto_state::crypto_state_mutex());
    auto stored = store::load_crypto_snapshot(store);
    if (!stored) return outermost(stored.error());
    Result<crypto::E2eeIdentity> identity = Error("E2EE identity is not initialized");
    // A failed read has already returned above, so only a store that really has no snapshot leads
    // to a new identity.
    if (!*stored) {
        identity = crypto::create_device_identity(Uuid::new_v4());
        if (!identity) return outermost(identity.error());
        auto snapshot = crypto::encode_encrypted_snapshot(*identity, *key);
        if (!snapshot) return outermost(snapshot.error());
        if (auto saved = store::save_crypto_snapshot(store, as_bytes(*snapshot)); !saved)
            return outermost(saved.error());
    } else {
        // A snapshot that cannot be restored ends the attempt; it is not replaced, since that
        // would give the device a new id.
        identity = crypto::restore_encrypted_snapshot(as_text(**stored), *key);
        if (!identity) return outermost(identity.error());
    }
    auto keys = crypto::parse_local_identity_keys(*identity);
    if (!keys) return outermost(keys.error());
    return *keys;
}

// The handshake through the relay: message 1, the issuer's message 2 once it is there,
// message 3.
asio::awaitable<AccountLinkOutcome> relay_handshake(const AccountLinkInputs& in,
                                                    crypto::LocalIdentityKeys keys) {
    const auto origin_hash = trust::hash_origin(in.code.origin);
    if (!origin_hash) co_return outermost(origin_hash.error());
    auto handshake = crypto::start_target_noise_handshake(
        in.code, keys, trust::link_capability_hash(in.code), *origin_hash);
    if (!handshake) co_return outermost(handshake.error());

    // The number counts this side's own messages: message 1 goes out as 1, message 3 as 2.
    auto sent =
        co_await multi_device::send_target_noise_message(in.code, handshake->message1, 1, now_ms());
    if (!sent) co_return outermost(sent.error());

    asio::steady_timer pause(co_await asio::this_coro::executor);
    Bytes message2;
    for (;;) {
        auto polled = co_await multi_device::poll_target_noise_relay(in.code, 0, now_ms());
        if (!polled) co_return outermost(polled.error());
        // Frames are looked at before the expiry. With an expiry of 10000, a poll that ends at
        // 10005 with a frame still goes on, while an empty one ends the attempt.
        if (!polled->frames.empty()) {
            // The issuer's first frame; anything after it is not read here.
            message2 = std::move(polled->frames.front().message);
            break;
        }
        if (now_ms() >= polled->expires_at_ms) co_return Error(std::string(kLinkCodeExpiredText));
        pause.expires_after(kLinkPollInterval);
        co_await pause.async_wait(asio::use_awaitable);
    }

    // The handshake is moved in and used up, so a failure from here on needs a fresh start.
    auto finished = crypto::read_issuer_noise_message(
        std::move(*handshake), message2, keys.device_id, static_cast<std::uint64_t>(now_ms()));
    if (!finished) co_return outermost(finished.error());
    auto answered =
        co_await multi_device::send_target_noise_message(in.code, finished->message3, 2, now_ms());
    if (!answered) co_return outermost(answered.error());
    co_return PendingTargetLink{in.code, std::move(*finished), keys, in.display_name};
}

}  // namespace

AccountLinkOutcome run_existing_account_link(const AccountLinkInputs& in) {
    const store::ClientStore store{in.store_path.string()};
    auto account = store::load_local_account(store);
    if (!account) return outermost(account.error());
    // Checked before the keys are touched, so an activated device neither creates an identity nor
    // contacts the relay.
    if (*account) return Error(std::string(kAccountAlreadyActivatedText));
    auto keys = local_identity_keys(store);
    if (!keys) return std::move(keys).error();

    auto runtime = build_client_runtime();
    if (!runtime) return outermost(runtime.error());
    // The coroutine keeps `in` by reference but its own copy of the keys; `in` must outlive the
    // run, which has ended once the outcome is returned.
    return run_to_completion(*runtime, [&] { return relay_handshake(in, *keys); });
}

void connect_existing_account_worker(AccountLinkInputs inputs, QtThreadHandle hand_back) {
    AccountLinkOutcome outcome = run_existing_account_link(inputs);
    queue_on_qt_thread(hand_back, [outcome = std::move(outcome)](ChatBackend& backend) mutable {
        apply_existing_account_link_result(backend, std::move(outcome));
    });
}

void apply_existing_account_link_result(ChatBackend& backend, AccountLinkOutcome outcome) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.busy) set_busy(backend, false);
    if (!outcome) {
        set_target_link_state(backend, QStringLiteral("error"));
        set_status(backend, qstring_from_utf8(outcome.error().message()));
        return;
    }
    // The words are read before the outcome is moved from below. "sas_ready" is set only after the
    // words and the pending link are in place, so whoever reacts to it finds both.
    set_target_link_sas(backend, qstring_from_utf8(outcome->result.sas));
    state.pending_target_link.reset();
    state.pending_target_link.emplace(std::move(*outcome));
    set_target_link_state(backend, QStringLiteral("sas_ready"));
    set_status(backend, qstring_from_utf8(kCompareWordsText));
}

void connect_existing_account(ChatBackend& backend, std::string manual_code,
                              std::string display_name) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.busy || state.properties.activated) return;

    const auto name = trim_white_space(display_name);
    // The length counts code points after trimming, not bytes: "  Zoë  " counts as 3, though it
    // takes 4 bytes in UTF-8.
    if (!name || name->empty() || code_points_lossy(*name).size() > kLinkNameMaxScalars) {
        set_status(backend, qstring_from_utf8(kLinkNameMissingText));
        return;
    }
    const auto code_text = trim_white_space(manual_code);
    auto code = code_text ? trust::parse_manual_link_code(*code_text)
                          : Result<trust::ManualLinkCode>(Error("manual link code is not UTF-8"));
    if (!code) {
        set_status(backend, qstring_from_utf8(kLinkCodeBrokenText));
        return;
    }
    const auto origin = api::configured_server_base_url();
    // An unreadable server setting is refused with the same text as a code from another server.
    if (!origin || code->origin != *origin) {
        set_status(backend, qstring_from_utf8(kLinkCodeOtherServerText));
        return;
    }
    if (!state.store_path) {
        set_status(backend, qstring_from_utf8(kLocalStoreUnavailableText));
        return;
    }

    // Set before the worker starts, so that the failure path below has a `busy` to clear. Emptying
    // the words keeps those of an earlier attempt from showing during this one.
    set_busy(backend, true);
    set_target_link_state(backend, QStringLiteral("handshake"));
    set_target_link_sas(backend, QString());
    // The worker gets its own copies and so never reads the backend's state from its thread.
    AccountLinkInputs inputs{*state.store_path, std::move(*code), std::string(*name)};
    auto started = spawn_worker(
        [inputs = std::move(inputs), hand_back = clone_qt_thread_handle(backend)]() mutable {
            connect_existing_account_worker(std::move(inputs), std::move(hand_back));
        });
    // A worker that never ran still ends the attempt, so `busy` cannot stick.
    if (!started) {
        apply_existing_account_link_result(backend, Error(started.error().message()));
    }
}

void confirm_existing_account_sas(ChatBackend& backend) {
    const ChatBackendState& state = backend_state(backend);
    // Without a pending link there is nothing to confirm, and the call changes nothing.
    if (state.properties.busy || !state.pending_target_link) return;
    set_target_link_state(backend, QStringLiteral("presence_unavailable"));
    set_status(backend, qstring_from_utf8(kPresenceCheckRequiredText));
}

void cancel_existing_account_link(ChatBackend& backend) {
    // Resetting an empty optional is harmless, so this may be called with no link pending.
    backend_state_mut(backend).pending_target_link.reset();
    set_target_link_state(backend, QStringLiteral("idle"));
    set_target_link_sas(backend, QString());
}

}  // namespace quorvel::app
