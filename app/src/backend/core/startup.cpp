// Start-up loading: the state ChatBackend begins with, filled before the window binds to
// it. Everything that cannot be read leaves its part of the state empty and the status line
// says which of four situations the client is in. The process begins the loading on a
// thread of its own while Qt starts, and the backend takes the result when the window
// creates it; the window reads the same values either way.

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/core/data_dir.hpp"
#include "backend/core/kept_rows.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/handed_over.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/trust.hpp"

namespace quorvel::app {

namespace {

// The newest messages of the first conversation shown at start.
constexpr std::uint64_t kStartupMessages = 50;

// A setting as stored, or absent when it cannot be read.
std::optional<std::string> read_setting(const std::optional<store::ClientStore>& store,
                                        std::string_view key) {
    if (!store) return std::nullopt;
    auto value = store::get_client_metadata(*store, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A loading begun ahead of the window. The thread writes `state` or `failure` and ends;
// the GUI thread reads them only after joining it, so the join is the whole hand-over.
struct PendingLoading {
    std::thread thread;
    std::unique_ptr<ChatBackendState> state;
    std::exception_ptr failure;
};

// The loading begun and not yet taken. GUI thread only.
std::optional<PendingLoading>& pending_loading() {
    static std::optional<PendingLoading> pending;
    return pending;
}

// Outbox items a killed process was sending are due at once, not when that process's
// leases run out: a process that holds the data directory is the only one using its store,
// so before it has flushed anything every lease in the store is a dead process's. Done at
// the first loading of the store in this process, before any flush of it can hold a lease.
// A store that cannot be written keeps its leases, which then run out as they would.
void release_claims_of_dead_process(const std::filesystem::path& dir,
                                    const store::ClientStore& store) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> released;
    if (!data_directory_lock_held(dir)) return;
    const std::lock_guard guard(mutex);
    if (!released.insert(store.path).second) return;
    (void)store::release_dead_outbox_claims(store, now_unix_ms());
}

}  // namespace

std::unique_ptr<ChatBackendState> create_backend_state() {
    auto state = std::make_unique<ChatBackendState>();

    // The local database lives in the private data directory; when either cannot be
    // prepared this run has no store and nothing below reads one.
    std::optional<store::ClientStore> store;
    if (auto dir = prepare_data_directory(); dir.ok()) {
        if (auto opened = store::open_client_store(*dir / "client.sqlite3")) {
            store = *opened;
            state->store_path = opened->path;
            if (auto kept = store::open_store_connection(*store)) {
                state->store_keep_alive.emplace(std::move(*kept));
            }
            release_claims_of_dead_process(*dir, *store);
        }
    }

    std::optional<store::LocalAccount> account;
    bool activated = false;
    if (store) {
        if (auto loaded = store::load_local_account(*store); loaded && *loaded) account = **loaded;
    }
    // The secret store is asked only for an activated device: first the session, and only
    // with a session the key of the encrypted local state.
    if (account) {
        if (auto session = api::load_stored_session()) {
            state->access_token = std::move(session->access_token);
            activated = true;
            if (auto key = secret_store::load_or_create_pickle_key()) state->e2ee_store_key = *key;
        }
    }

    // What the last run had handed over and the outbox never got is still the queue's: it
    // shows as pending in its conversation and goes out once the session allows.
    if (store) {
        if (auto kept = store::settle_handed_over(*store))
            state->kept_hand_overs = std::move(*kept);
    }

    if (store) {
        if (auto listed = store::load_conversation_list(*store)) {
            state->conversations = std::move(*listed);
        }
    }
    if (!state->conversations.empty()) {
        state->selected_conversation = state->conversations.front().conversation_id;
    }
    // Whether older messages than the first page are stored: the list loads them when the
    // reader scrolls to its top only while this says so, and no rebuild need come before
    // that scroll. The rows read are compared before edits fold, as every rebuild does.
    bool older_messages = false;
    if (store && state->selected_conversation) {
        std::uint64_t fetched = 0;
        if (account) {
            if (auto page = store::load_message_window(*store, *state->selected_conversation,
                                                       account->device_id, kStartupMessages)) {
                state->messages = std::move(page->rows);
                fetched = page->fetched_rows;
            }
            append_kept_rows(state->messages, state->kept_hand_overs, *state->selected_conversation,
                             account->device_id);
        }
        if (auto total = store::count_conversation_messages(*store, *state->selected_conversation))
            older_messages = *total > fetched;
    }
    state->unfiltered_messages = state->messages;
    render_message_html_map(state->messages, state->markdown_html_cache);

    if (store) {
        if (auto devices = store::load_account_devices(*store)) {
            state->account_devices = std::move(*devices);
        }
    }

    const bool key_loaded = state->e2ee_store_key.has_value();
    PropertyValues& p = state->properties;
    if (!state->conversations.empty()) {
        p.selected_title = qstring_from_utf8(state->conversations.front().title);
    }
    if (account) {
        p.device_id = qstring_from_utf8(account->device_id.to_string());
        p.display_name = qstring_from_utf8(account->display_name);
    }
    p.status = startup_status(store.has_value(), activated, key_loaded);

    p.voice_volume =
        store::voice_volume_setting(read_setting(store, store::metadata_key::kVoiceVolume));
    p.language = qstring_from_utf8(
        store::language_setting(read_setting(store, store::metadata_key::kLanguage)));
    p.theme =
        qstring_from_utf8(store::theme_setting(read_setting(store, store::metadata_key::kTheme)));
    p.motion_mode = qstring_from_utf8(
        store::motion_mode_setting(read_setting(store, store::metadata_key::kMotionMode)));
    p.reduced_motion = read_setting(store, store::metadata_key::kMotionMode) == "reduced";

    p.message_count = static_cast<std::int32_t>(state->messages.size());
    p.conversation_count = static_cast<std::int32_t>(state->conversations.size());
    p.account_device_count = static_cast<std::int32_t>(state->account_devices.size());
    p.has_older_messages = older_messages;
    p.activated = activated;
    p.e2ee_ready = key_loaded;
    p.peer_presence = QStringLiteral("Статус неизвестен");
    p.call_state = QStringLiteral("Нет активного звонка");
    p.call_phase = QStringLiteral("idle");
    p.device_link_state = QStringLiteral("idle");
    p.target_link_state = QStringLiteral("idle");
    p.device_trust_state = QStringLiteral("not_verified");
    return state;
}

void begin_backend_state_loading() {
    std::optional<PendingLoading>& slot = pending_loading();
    if (slot) return;
    slot.emplace();
    PendingLoading& pending = *slot;
    try {
        pending.thread = std::thread([&pending] {
            try {
                pending.state = create_backend_state();
            } catch (...) {
                pending.failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        slot.reset();  // the backend then loads its state itself
    }
}

std::unique_ptr<ChatBackendState> take_backend_state() {
    std::optional<PendingLoading>& slot = pending_loading();
    if (!slot) return create_backend_state();
    slot->thread.join();
    std::unique_ptr<ChatBackendState> state = std::move(slot->state);
    const std::exception_ptr failure = slot->failure;
    slot.reset();
    if (failure) std::rethrow_exception(failure);
    return state;
}

void discard_backend_state_loading() {
    std::optional<PendingLoading>& slot = pending_loading();
    if (!slot) return;
    // Nothing may still read the store or the Secret Service once the process winds down.
    slot->thread.join();
    slot.reset();
}

}  // namespace quorvel::app
