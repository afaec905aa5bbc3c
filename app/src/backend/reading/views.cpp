#include "backend/reading/views.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "backend/calls/call_start.hpp"
#include "backend/core/kept_rows.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/worker.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/rendering.hpp"
#include "backend/reading/search.hpp"
#include "call/call_state.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/multi_device/safety_code.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "quorvel/store/handed_over.hpp"

namespace quorvel::app {

namespace {

std::int32_t count_of(std::size_t size) {
    return static_cast<std::int32_t>(std::min<std::size_t>(
        size, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

// 32-bit counter that wraps.
std::int32_t next_revision(std::int32_t revision) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(revision) + 1u);
}

bool offer_is_valid(const records::CallOfferContent& offer, std::int64_t now_ms) {
    return call::call_offer_is_current(offer, now_ms);
}

// Digest of everything a safety code is worked out from besides the peer: the server
// address and token the client is built from (building it can refuse them), the store key
// and the encrypted identity snapshot as stored. Each part is preceded by its length.
std::array<std::uint8_t, 32> safety_inputs_digest(std::string_view base_url, std::string_view token,
                                                  const std::array<std::uint8_t, 32>& key,
                                                  const Bytes& snapshot) {
    std::array<std::uint8_t, 32> digest{};
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, digest.size());
    const auto add = [&](const void* data, std::size_t size) {
        const std::uint64_t length = size;
        crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(&length),
                                  sizeof length);
        crypto_generichash_update(&hash, static_cast<const unsigned char*>(data), size);
    };
    add(base_url.data(), base_url.size());
    add(token.data(), token.size());
    add(key.data(), key.size());
    add(snapshot.data(), snapshot.size());
    crypto_generichash_final(&hash, digest.data(), digest.size());
    return digest;
}

// The safety code of the selected direct conversation's peer, read from this device's
// stored E2EE identity; empty whenever something it needs is missing or fails. Building the
// server client loads the system's certificates and restoring the identity decrypts it,
// which together cost a few frames; while every input is that of the last code worked out,
// that code is the answer.
QString peer_safety_code(ChatBackendState& state, const std::optional<Uuid>& peer_device,
                         const std::optional<Uuid>& own_device) {
    if (!peer_device || !own_device || !state.e2ee_store_key || !state.access_token ||
        !state.store_path) {
        return {};
    }
    auto base_url = api::configured_server_base_url();
    if (!base_url) return {};

    auto snapshot = store::load_crypto_snapshot(store::ClientStore{state.store_path->string()});
    if (!snapshot || !*snapshot) return {};
    const auto digest =
        safety_inputs_digest(*base_url, *state.access_token, *state.e2ee_store_key, **snapshot);
    if (state.safety_code_memo && state.safety_code_memo->peer_device == *peer_device &&
        state.safety_code_memo->own_device == *own_device &&
        sodium_memcmp(state.safety_code_memo->inputs_digest.data(), digest.data(), digest.size()) ==
            0) {
        return state.safety_code_memo->code;
    }

    auto client = api::new_long_api_client(state.store_path->string(), *base_url,
                                           *state.access_token, *own_device, *state.e2ee_store_key);
    if (!client) return {};
    auto code = multi_device::load_peer_safety_code(*client, *peer_device);
    if (!code) return {};
    QString text = qstring_from_utf8(*code);
    state.safety_code_memo = SafetyCodeMemo{*peer_device, *own_device, digest, text};
    return text;
}

}  // namespace

std::optional<std::size_t> find_incoming_call_offer(
    const std::vector<MessageRow>& rows, std::int64_t now_ms,
    const std::function<bool(const Uuid&)>& settled) {
    // Each row's body read as call control, once, and only when an offer needs it.
    std::vector<std::optional<std::optional<records::CallControlContent>>> controls(rows.size());
    const auto control_at =
        [&](std::size_t i) -> const std::optional<records::CallControlContent>& {
        if (!controls[i]) {
            auto parsed = json::read<records::CallControlContent>(as_text(rows[i].body));
            controls[i].emplace(parsed ? std::optional(std::move(*parsed)) : std::nullopt);
        }
        return *controls[i];
    };

    for (std::size_t i = rows.size(); i-- > 0;) {
        const MessageRow& row = rows[i];
        if (row.is_own || row.content_kind != "call_offer") continue;
        auto offer = json::read<records::CallOfferContent>(as_text(row.body));
        if (!offer || !offer_is_valid(*offer, now_ms)) continue;
        if (settled && settled(offer->call_id)) continue;
        bool closed = false;
        for (std::size_t later = i + 1; later < rows.size() && !closed; ++later) {
            const auto& control = control_at(later);
            closed = control && control->call_id == offer->call_id &&
                     control->conversation_id == offer->conversation_id;
        }
        if (!closed) return i;
    }
    return std::nullopt;
}

void refresh_views(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.store_path) return;
    const store::ClientStore store{*state.store_path};
    const std::uint64_t generation = ++state.render_generation;

    std::vector<ConversationRow> conversations;
    if (auto loaded = store::load_conversations(store, kConversationRowsLoaded)) {
        conversations = std::move(*loaded);
    }
    std::optional<Uuid> own_device;
    if (auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id))) {
        own_device = *parsed;
    }

    if (const std::string query = normalize_query(state.conversation_query); !query.empty()) {
        std::erase_if(conversations, [&](const ConversationRow& row) {
            return !conversation_matches_query(query, row);
        });
    }

    // The selection follows the conversation, not its row: it stays while the conversation
    // is listed, wherever the list has moved it.
    const ConversationRow* selected_row = nullptr;
    if (state.selected_conversation) {
        for (const ConversationRow& row : conversations) {
            if (row.conversation_id == *state.selected_conversation) selected_row = &row;
        }
    }
    if (selected_row == nullptr && !conversations.empty()) selected_row = &conversations.front();
    std::optional<Uuid> selected;
    if (selected_row != nullptr) selected = selected_row->conversation_id;

    std::uint64_t total = 0;
    std::uint64_t fetched = 0;
    std::vector<MessageRow> window;
    std::optional<Uuid> peer_device;
    if (selected) {
        if (auto counted = store::count_conversation_messages(store, *selected)) total = *counted;
        // An item whose event the outbox holds by now is over, even when the news of it went
        // to an earlier window over this store. Looked at before the rows are read: an item
        // stored in between is then read with them, and never missing from both.
        if (!state.kept_hand_overs.empty()) {
            std::vector<Uuid> ids;
            for (const auto& item : state.kept_hand_overs) ids.push_back(item.client_event_id);
            if (auto queued = store::handed_over_events_queued(store, ids)) {
                std::erase_if(state.kept_hand_overs, [&](const store::HandedOver& item) {
                    return std::find(queued->begin(), queued->end(), item.client_event_id) !=
                           queued->end();
                });
            }
        }
        if (own_device) {
            const std::uint64_t limit = std::min(state.message_window, kMessageRowsLoaded);
            if (auto page = store::load_message_window(store, *selected, *own_device, limit)) {
                window = std::move(page->rows);
                fetched = page->fetched_rows;
            }
        }
        if (auto peer = store::load_conversation_peer_device(store, *selected); peer && *peer) {
            peer_device = **peer;
        }
        // What was handed over and the outbox does not hold yet shows as this device's
        // pending items after the stored ones.
        if (own_device) append_kept_rows(window, state.kept_hand_overs, *selected, *own_device);
    }

    // The rows shown, and for each the row of the window it came from.
    std::vector<MessageRow> shown;
    std::vector<std::size_t> shown_from;
    if (const std::string query = normalize_query(state.message_query); !query.empty()) {
        for (std::size_t i = 0; i < window.size(); ++i) {
            if (!message_matches_query(query, state.message_search_fuzzy, window[i])) continue;
            shown.push_back(window[i]);
            shown_from.push_back(i);
        }
    } else {
        shown = window;
        shown_from.resize(window.size());
        for (std::size_t i = 0; i < window.size(); ++i) shown_from[i] = i;
    }

    const QString title =
        selected_row != nullptr ? qstring_from_utf8(selected_row->title) : QString();
    const QString peer_text = peer_device ? qstring_from_utf8(peer_device->to_string()) : QString();

    // Offers are looked for in the whole window: a search must not hide a ringing call.
    std::optional<std::size_t> offer;
    if (!state.properties.call_active)
        offer = find_incoming_call_offer(window, now_unix_ms(), call_was_settled_here);
    // Answering reads the rows shown, so the index is the offer's place among them; while a
    // search hides the offer there is none.
    std::optional<std::int32_t> offer_index;
    if (offer) {
        const auto at = std::find(shown_from.begin(), shown_from.end(), *offer);
        if (at != shown_from.end())
            offer_index = count_of(static_cast<std::size_t>(at - shown_from.begin()));
    }

    const QString safety_code = peer_safety_code(state, peer_device, own_device);

    state.conversations = std::move(conversations);
    state.messages = std::move(shown);
    state.unfiltered_messages = std::move(window);
    state.markdown_html_cache = MarkdownCache();
    state.selected_conversation = selected;
    state.incoming_call_index = offer_index;
    selected_row = nullptr;  // pointed into the list just moved

    set_conversation_count(backend, count_of(state.conversations.size()));
    set_message_count(backend, count_of(state.messages.size()));
    set_conversation_revision(backend, next_revision(state.properties.conversation_revision));
    set_message_revision(backend, next_revision(state.properties.message_revision));
    // A handler of those signals may have rebuilt the views again; what it set is newer,
    // the flag of older messages included.
    if (state.render_generation != generation) return;
    set_has_older_messages(backend, total > fetched);
    if (state.render_generation != generation) return;

    set_selected_title(backend, title);
    set_selected_peer_id(backend, peer_text);
    set_safety_code(backend, safety_code);
    if (state.render_generation != generation) return;

    set_incoming_call(backend, offer.has_value());
    if (offer && !state.properties.call_active) {
        set_call_phase(backend, QStringLiteral("incoming"));
        set_call_detail(backend, qstring_from_utf8(kIncomingCallDetail));
    } else if (!state.properties.call_active &&
               state.properties.call_phase == QStringLiteral("incoming")) {
        // The offer that rang is gone (the caller hung up, another device answered or
        // rejected it): the window rings while the phase says "incoming", so it returns
        // to idle instead of ringing for an offer nobody can answer.
        set_call_phase(backend, QStringLiteral("idle"));
        set_call_detail(backend, QString());
    }
    if (state.render_generation != generation) return;

    spawn_render_markdown_worker(state.messages, clone_qt_thread_handle(backend), generation);
}

void load_older_messages(ChatBackend& backend) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.properties.has_older_messages) return;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    state.message_window = state.message_window > most - kMessagePageStep
                               ? most
                               : state.message_window + kMessagePageStep;
    refresh_views(backend);
}

}  // namespace quorvel::app
