/*
 * Turns a request to start a direct or group chat, or to rename the selected one, into checked
 * input, background work and a result applied to the window. The create functions validate on the
 * calling side and pack owned copies into CreateInputs, so a worker never reads the backend. The
 * worker asks the server for the conversation, saves it locally, then queues its result back to
 * the Qt thread, where state and status text change. The busy flag ties these steps together: it
 * is set before a creation worker starts, cleared when its result is applied or the start fails,
 * and blocks another creation meanwhile. Renaming writes only to the local store and follows the
 * same hand-back path.
 */
#include "backend/conversations/conversations_internal.hpp"

#include <algorithm>
#include <utility>

#include "backend/conversations/conversations.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/runtime.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/store/conversations.hpp"

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

// Stands in for two different failures in create_task, a missing server base URL and a session
// that cannot be opened; the underlying error text is not passed on.
constexpr std::string_view kNoClientText = "Не удалось создать сетевой клиент";

// The result is a view into the caller's text, so that text must outlive it. When trimming yields
// no value the result is empty, which callers treat like a blank field.
std::string_view trimmed(std::string_view text) {
    const auto result = trim_white_space(text);
    return result ? *result : std::string_view();
}

// The id is kept as text in the window's properties and parsed anew on each call. Text that is not
// a UUID gives nullopt, and both create functions then return without a status message.
std::optional<Uuid> own_device_id(const ChatBackendState& state) {
    auto parsed = Uuid::parse(utf8_from_qstring(state.properties.device_id));
    if (!parsed) return std::nullopt;
    return *parsed;
}

// The request and the local save. The failures are the texts the endpoint gives, and the
// save's own text for the kind.
asio::awaitable<Result<Uuid>> create_task(const CreateInputs& in) {
    // The presence of a peer id alone decides the kind: with one, member_device_ids is ignored and
    // the member list is just that peer.
    const bool group = !in.peer_device_id.has_value();
    auto base_url = api::configured_server_base_url();
    if (!base_url) co_return Error(std::string(kNoClientText));
    auto session = api::open_server_session(*base_url, in.access_token);
    if (!session) co_return Error(std::string(kNoClientText));
    records::CreateConversationRequest request;
    request.kind = group ? records::ConversationKind::group : records::ConversationKind::direct;
    request.member_device_ids =
        group ? in.member_device_ids : std::vector<Uuid>{*in.peer_device_id};
    auto created = co_await api::create_conversation(std::move(*session), std::move(request));
    if (!created) co_return Error(created.error().message());
    const auto& conversation = created->conversation;
    // The save has to follow the request because it stores the conversation the server returned,
    // including the id that becomes this task's result.
    auto saved = store::save_conversation(store::ClientStore{in.store_path.string()}, conversation,
                                          in.title, in.peer_device_id);
    if (!saved) co_return Error(std::string(group ? kGroupNotSavedText : kDirectNotSavedText));
    co_return conversation.id;
}

// Blocks the worker thread until the task finishes. create_task holds its inputs by reference
// across suspension points, so they must stay alive until run_to_completion returns, as they do
// here.
Result<Uuid> run_create(const CreateInputs& inputs) {
    auto runtime = build_client_runtime();
    if (!runtime) return std::move(runtime).error();
    return run_to_completion(*runtime, [&] { return create_task(inputs); });
}

void apply_create_result(ChatBackend& backend, Result<Uuid> result, std::string_view done) {
    // Cleared before the outcome is looked at, so a failed creation also lets the user try again.
    set_busy(backend, false);
    if (!result) {
        set_status(backend, qstring_from_utf8(result.error().message()));
        return;
    }
    // The selection is set before refresh_views so that the refresh already runs with the new
    // conversation selected.
    backend_state_mut(backend).selected_conversation = *result;
    set_status(backend, qstring_from_utf8(done));
    refresh_views(backend);
}

// Marks the backend busy and starts the creation worker; a worker that cannot be started
// leaves the backend idle again with the reason.
void start_creation(ChatBackend& backend, CreateInputs inputs, std::string_view progress,
                    void (*worker)(CreateInputs)) {
    set_busy(backend, true);
    set_status(backend, qstring_from_utf8(progress));
    auto started =
        spawn_worker([inputs = std::move(inputs), worker]() mutable { worker(std::move(inputs)); });
    if (!started) {
        set_busy(backend, false);
        set_status(backend, qstring_from_utf8(started.error().message()));
    }
}

// The store takes titles of 1 to 128 bytes. A title it would refuse is refused before the
// server is asked, so no conversation is created on the server that the list never shows.
bool refuse_unstorable_title(ChatBackend& backend, std::string_view title,
                             std::string_view not_saved) {
    // Returns true when the title was refused and the status is already set, so the caller only
    // has to return. The limit counts bytes, not letters: 65 Cyrillic letters take 130 bytes in
    // UTF-8 and are refused.
    auto checked = store::check_conversation_title(title);
    if (checked) return false;
    set_status(backend,
               qstring_from_utf8(std::string(not_saved) + ": " + checked.error().message()));
    return true;
}

}  // namespace

// Splits on commas, semicolons and white space. One piece that is not a UUID discards the whole
// list, so a mistyped id is never silently left out of a group; create_group then sees too few
// members and says so.
std::vector<Uuid> parse_member_device_ids(std::string_view text) {
    std::vector<Uuid> ids;
    std::size_t pos = 0;
    std::size_t piece_start = 0;
    const auto take_piece = [&](std::size_t end) -> bool {
        // Skips empty pieces between neighbouring separators. With a 36-character id followed by a
        // comma and a space, the comma at 36 ends the id and moves piece_start to 37; the space at
        // 37 then finds nothing to take.
        if (end > piece_start) {
            auto id = Uuid::parse(text.substr(piece_start, end - piece_start));
            if (!id) return false;
            ids.push_back(*id);
        }
        return true;
    };
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto c = next_code_point(text, pos);
        if (!c) {
            ++pos;  // ill-formed bytes stay in their piece, which then does not parse
            continue;
        }
        if (*c == U',' || *c == U';' || is_white_space(*c)) {
            if (!take_piece(at)) return {};
            piece_start = pos;
        }
    }
    // The last id usually has no separator after it, so the rest of the text is taken here.
    if (!take_piece(text.size())) return {};
    return ids;
}

void create_group_worker(CreateInputs inputs) {
    Result<Uuid> result = run_create(inputs);
    // The lambda is mutable so that the result can be moved out of it when it runs on the Qt
    // thread.
    queue_on_qt_thread(inputs.hand_back, [result = std::move(result)](ChatBackend& b) mutable {
        apply_create_group_result(b, std::move(result));
    });
}

void create_direct_worker(CreateInputs inputs) {
    Result<Uuid> result = run_create(inputs);
    queue_on_qt_thread(inputs.hand_back, [result = std::move(result)](ChatBackend& b) mutable {
        apply_create_direct_result(b, std::move(result));
    });
}

void apply_create_group_result(ChatBackend& backend, Result<Uuid> result) {
    apply_create_result(backend, std::move(result), kGroupCreatedText);
}

void apply_create_direct_result(ChatBackend& backend, Result<Uuid> result) {
    apply_create_result(backend, std::move(result), kDirectCreatedText);
}

// An empty optional means the rename succeeded; otherwise it holds the store's error, shown after
// a fixed prefix. The views are refreshed only on success, since a failure gives them nothing new
// to show.
void apply_rename_result(ChatBackend& backend, std::optional<std::string> failure) {
    if (failure) {
        set_status(backend, qstring_from_utf8(std::string(kRenameFailedText) + *failure));
        return;
    }
    set_status(backend, qstring_from_utf8(kRenamedText));
    refresh_views(backend);
}

void create_group(ChatBackend& backend, std::string member_device_ids, std::string title) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.busy) return;
    const auto device_id = own_device_id(state);
    if (!device_id) return;
    std::vector<Uuid> members = parse_member_device_ids(member_device_ids);
    // The user's own device does not count towards the two other members a group needs.
    std::erase(members, *device_id);
    if (members.size() < 2) {
        set_status(backend, qstring_from_utf8(kGroupMembersText));
        return;
    }
    // std::unique drops only adjacent duplicates, hence the sort. The size is checked again
    // afterwards because the same id entered twice passes the first check with 2 entries and
    // shrinks to 1 here.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.size() < 2) {
        set_status(backend, qstring_from_utf8(kGroupMembersText));
        return;
    }
    const std::string_view group_title = trimmed(title);
    if (group_title.empty()) {
        set_status(backend, qstring_from_utf8(kGroupTitleMissingText));
        return;
    }
    if (refuse_unstorable_title(backend, group_title, kGroupNotSavedText)) return;
    if (!state.access_token) return;
    // Without a local database the new group could not be kept.
    if (!state.store_path) {
        set_status(backend, qstring_from_utf8(kNoLocalDatabaseText));
        return;
    }
    // The nullopt in the peer's place is what makes create_task build a group.
    CreateInputs inputs{*state.access_token, *state.store_path, std::string(group_title),
                        std::move(members),  std::nullopt,      clone_qt_thread_handle(backend)};
    start_creation(backend, std::move(inputs), kCreatingGroupText, create_group_worker);
}

void create_direct(ChatBackend& backend, std::string peer_device_id, std::string title) {
    ChatBackendState& state = backend_state_mut(backend);
    if (state.properties.busy) return;
    auto peer = Uuid::parse(trimmed(peer_device_id));
    if (!peer) {
        set_status(backend, qstring_from_utf8(kBadDeviceIdText));
        return;
    }
    const auto device_id = own_device_id(state);
    if (!device_id) return;
    // Parsed ids are compared, not the typed text, and this happens before any request is made.
    if (*peer == *device_id) {
        set_status(backend, qstring_from_utf8(kSameDeviceText));
        return;
    }
    std::string chat_title(trimmed(title));
    // A blank title falls back to a prefix plus the first 8 characters of the peer's id, so an id
    // starting with 3f2b8c1e adds just those characters. The combined title goes through the same
    // length check as a typed one.
    if (chat_title.empty())
        chat_title = std::string(kDirectTitlePrefix) + peer->to_string().substr(0, 8);
    if (refuse_unstorable_title(backend, chat_title, kDirectNotSavedText)) return;
    if (!state.access_token) return;
    if (!state.store_path) {
        set_status(backend, qstring_from_utf8(kNoLocalDatabaseText));
        return;
    }
    CreateInputs inputs{*state.access_token,
                        *state.store_path,
                        std::move(chat_title),
                        {},
                        *peer,
                        clone_qt_thread_handle(backend)};
    start_creation(backend, std::move(inputs), kCreatingDirectText, create_direct_worker);
}

// The store write runs on a worker; renaming does not look at `busy` nor set it.
void rename_selected_conversation(ChatBackend& backend, std::string title) {
    ChatBackendState& state = backend_state_mut(backend);
    if (!state.selected_conversation || !state.store_path) return;
    // The conversation id is copied when the rename starts, so selecting another chat while the
    // worker runs does not change which one is renamed.
    auto started =
        spawn_worker([store_path = *state.store_path, conversation = *state.selected_conversation,
                      title = std::move(title), hand_back = clone_qt_thread_handle(backend)] {
            auto renamed = store::rename_conversation(store::ClientStore{store_path.string()},
                                                      conversation, title);
            std::optional<std::string> failure;
            if (!renamed) failure = renamed.error().message();
            queue_on_qt_thread(hand_back, [failure = std::move(failure)](ChatBackend& b) mutable {
                apply_rename_result(b, std::move(failure));
            });
        });
    // Only the status needs setting here, as no busy flag was raised that would have to be
    // lowered.
    if (!started) set_status(backend, qstring_from_utf8(started.error().message()));
}

}  // namespace quorvel::app
