#pragma once
// What the user sent belongs to its conversation's queue from the moment it is handed over
// (Return, Save in the edit popup, a chosen file, a released voice note): it is kept in the
// store at once and shown as pending in its own conversation, and one runner per store puts
// the kept items into the outbox, in the order they were handed over, exactly once. An item
// that cannot go now (no roster, no server, a session not known to be this device's, a
// closed window, a killed process) stays kept and pending and is tried again on the sync
// loop's next cycle or at the next start. Only what can never be sent (its conversation has
// no recipients) leaves the queue: a text or an edit then goes back to its own conversation.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "backend/core/worker.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/handed_over.hpp"

class ChatBackend;

namespace quorvel::app {

struct ChatBackendState;

// Everything the runner needs of the window's session, copied on the GUI thread.
struct HandOverContext {
    std::filesystem::path store_path;
    std::string access_token;
    Uuid device_id;
    std::array<std::uint8_t, 32> e2ee_store_key{};
    QtThreadHandle hand_back;
};

// How one attempt to put a kept item into the outbox ended.
struct SealOutcome {
    enum class Kind {
        stored,  // the outbox holds it
        held,    // it cannot go now and stays kept; `text` says why
        never,   // it can never be sent as things stand; `text` says why
    };
    Kind kind = Kind::stored;
    std::string text;

    static SealOutcome stored() { return {}; }
    static SealOutcome held(std::string text) { return {Kind::held, std::move(text)}; }
    static SealOutcome never(std::string text) { return {Kind::never, std::move(text)}; }
};

// Whether a failed delivery of sealed content is refused for good: the conversation's
// verified roster has none of the recipients the store names (the peer, or the group's
// members). Any other failure (the network, the server, the trust state) may pass.
bool recipients_refused(const Error& error);

// A held outcome, or a never one when recipients_refused, with `text` either way.
SealOutcome delivery_failure(const Error& error, std::string text);

// GUI thread. Keeps `item` in the store (at once, or through the runner while the database
// is busy), shows it as this device's pending item of its conversation, remembers that the
// user waits for its outcome, and starts the runner.
void hand_over(ChatBackend& backend, store::HandedOver item);

// GUI thread. An item some worker kept itself (a released voice note) joins the pending ones
// and the runner starts.
void show_handed_over(ChatBackend& backend, store::HandedOver item);

// GUI thread. Starts the runner (or has the running one look again) when kept items wait and
// the window holds what it needs: a session not known to be another device's, the E2EE key.
void resume_hand_overs(ChatBackend& backend);

// Whether `row` is an item still kept, not yet in the outbox: a file or a note without its
// blob, which cannot be saved or played yet.
bool is_kept_hand_over(const ChatBackendState& state, const store::MessageRow& row);

// A keep in progress: counted from the moment an item is handed over until it is in the
// store, so that the end of the process can wait for what a user handed over an instant
// before the window closed (a voice note is released before its recording has ended). Any
// thread; every begin has its end.
void begin_hand_over_keep();
void end_hand_over_keep();

// Waits until no keep is in progress, at most `limit`. Any thread.
void wait_for_hand_over_keeps(std::chrono::milliseconds limit);

}  // namespace quorvel::app
