#pragma once
// The backend state: everything ChatBackend knows between two calls. It lives on the
// GUI thread; only the shared flags (reference-counted atomics) are also held by
// worker threads, and each such flag outlives the state while a worker still holds it.

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/core/host.hpp"
#include "backend/core/settings_writer.hpp"
#include "markdown/markdown_render.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/link_handshake.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/handed_over.hpp"
#include "quorvel/trust/link_code.hpp"

namespace quorvel::app {

// A boolean shared between the GUI thread and workers. Plain atomic loads and
// stores; no lock and no further ordering.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
SharedFlag make_shared_flag(bool initial);

// The five flags of one call, shared with the call worker.
struct CallFlags {
    SharedFlag running;
    SharedFlag muted;
    SharedFlag connected;
    SharedFlag peer_speaking;
    SharedFlag peer_muted;
};
// New flags: `running` and `connected` as given, the other three false.
CallFlags make_call_flags(bool running, bool connected);

// What becomes of a recorded voice note: decided once, by whoever comes first. The window
// cancels it or releases it for sending; a recording that ends by itself (at the longest
// note, or when the device stops) is sent. After the decision nothing changes it.
enum class RecordingFate : int { open, cancelled, send };
using SharedFate = std::shared_ptr<std::atomic<RecordingFate>>;

// The shared state of one voice-note recording: whether it goes on, and its fate.
struct RecordingFlags {
    SharedFlag keep_recording;
    SharedFate fate;
};
// New flags of a recording that goes on and whose fate is open.
RecordingFlags make_recording_flags();
// Decides the fate of a recording unless it is decided already; whether this call did.
bool settle_recording(const RecordingFlags& flags, RecordingFate fate);

// The rows of the message window (oldest first) and of the conversation list, and
// the account's devices as stored locally: the store's own row types.
using MessageRow = store::MessageRow;
using ConversationRow = store::ConversationRow;
using AccountDeviceRow = records::AccountDevice;

// Event ids come from peers, so the hash of the rendering cache is keyed with a secret
// chosen at random once per process (SipHash): nobody can choose ids that all fall into
// one bucket and turn every lookup into a walk.
struct RandomKeyedUuidHash {
    std::size_t operator()(const Uuid& id) const noexcept;
};
using MarkdownCache = std::unordered_map<Uuid, RenderedMarkdown, RandomKeyedUuidHash>;

// For each row whose content kind is exactly "text", the rendering of its text under its
// event id.
void render_message_html_map(const std::vector<MessageRow>& rows, MarkdownCache& map);

// The call in progress. The call code extends this record with the call keys.
struct CallRecord {
    Uuid call_id;
    Uuid conversation_id;
    std::int64_t issued_at_ms = 0;
    std::int64_t expires_at_ms = 0;
};

// The link this device issued and follows: the code it shows and the link's id. Nothing
// in this client creates one (issuing needs a presence check it does not offer); the
// status and cancellation of a recorded link work all the same.
struct DeviceLinkSession {
    std::string code;
    Uuid link_id;
};
// Progress of the issued link past its code (the new device's claim and the approval);
// cleared with the link.
struct DeviceLinkStatus {};
struct DeviceLinkApproval {};
// What a finished handshake of the new-device side leaves behind until the words are
// compared: the code, the handshake's result, this device's keys and its trimmed name. It
// is only kept and discarded; its Noise keys are wiped when it goes.
struct PendingTargetLink {
    trust::ManualLinkCode code;
    crypto::TargetLinkResult result;
    crypto::LocalIdentityKeys keys;
    std::string display_name;
};

// The values behind the 41 properties of ChatBackend, in property order.
struct PropertyValues {
    std::int32_t message_count{};
    bool has_older_messages{};
    std::int32_t conversation_count{};
    std::int32_t conversation_revision{};
    std::int32_t message_revision{};
    QString status{};
    bool online{};
    bool busy{};
    bool activated{};
    QString device_id{};
    QString display_name{};
    QString selected_title{};
    QString selected_peer_id{};
    bool peer_online{};
    QString peer_presence{};
    QString safety_code{};
    bool e2ee_ready{};
    bool recording{};
    bool playing_voice{};
    std::int32_t voice_volume{};
    QString language{};
    QString theme{};
    QString motion_mode{};
    bool reduced_motion{};
    std::int32_t transcript_revision{};
    bool message_search_active{};
    bool call_active{};
    bool call_muted{};
    bool call_peer_speaking{};
    bool call_peer_muted{};
    bool incoming_call{};
    QString call_state{};
    QString call_phase{};
    QString call_detail{};
    std::int32_t account_device_count{};
    QString device_trust_state{};
    QString device_link_state{};
    QString device_link_code{};
    QString device_link_sas{};
    QString target_link_state{};
    QString target_link_sas{};
};

// The last safety code worked out, and what it was worked out from: the two devices and a
// digest of the server address, token, store key and encrypted identity snapshot. The same
// inputs give the same code, so a rebuild caused by sync (which rarely changes the
// snapshot) need not build a server client and restore the identity on the GUI thread again.
struct SafetyCodeMemo {
    Uuid peer_device;
    Uuid own_device;
    std::array<std::uint8_t, 32> inputs_digest{};
    QString code;
};

struct ChatBackendState {
    // Rows and windows. `messages` are the rows shown (after the message search);
    // `unfiltered_messages` the whole loaded window they were chosen from, which the scans
    // for call offers and call control read whatever a search shows.
    std::vector<MessageRow> messages;
    std::vector<MessageRow> unfiltered_messages;
    std::vector<ConversationRow> conversations;
    std::vector<AccountDeviceRow> account_devices;
    std::uint64_t message_window = 50;
    // Row in `messages` of the unanswered incoming call offer; absent when there is none or
    // a message search hides it.
    std::optional<std::int32_t> incoming_call_index;

    // Selection, search and reading position.
    std::optional<Uuid> selected_conversation;
    std::string conversation_query;
    std::string message_query;
    bool message_search_fuzzy = false;
    std::optional<Uuid> saved_message_position;

    // Session and storage.
    std::optional<std::string> access_token;
    std::optional<std::filesystem::path> store_path;
    // An idle connection to that database, held while the state lives. Every store
    // operation still opens and closes its own; with this one open, their close is never the
    // last one of the WAL database, which would checkpoint it and delete its journal files
    // each time (most of the cost of a list rebuild otherwise).
    std::optional<store::Connection> store_keep_alive;
    std::optional<std::array<std::uint8_t, 32>> e2ee_store_key;
    bool sync_started = false;
    // The sync loop found that the stored session is another device's: sends and edits
    // are refused (and their texts kept) until a loop finds this device's session again.
    bool session_elsewhere = false;
    // The running loop could not learn whose session it holds and waits to ask again: the
    // status line keeps saying so, whatever a server check finds.
    bool session_unchecked = false;

    // What the user wrote and can never be sent as it is (a send or an edit refused at once,
    // or one whose conversation turned out to have no recipients), oldest first, until the
    // window takes it back into the composer or the edit popup. Each belongs to the
    // conversation it was written in (none when none was selected) and comes back only while
    // that one is shown, so a text given back is never sent to somebody it was not written
    // for.
    struct ReturnedText {
        std::optional<Uuid> conversation_id;
        std::string text;
    };
    struct ReturnedEdit {
        std::optional<Uuid> conversation_id;
        Uuid target;
        std::string text;
    };
    std::deque<ReturnedText> returned_messages;
    std::deque<ReturnedEdit> returned_edits;

    // What was handed over for sending and the outbox does not hold yet (without a voice
    // note's sound), in the order it was handed over: each shows as a pending item of its
    // conversation (sending/hand_over.hpp).
    std::vector<store::HandedOver> kept_hand_overs;
    // The items handed over in this run whose outcome the user still waits for: `busy` and
    // the status line follow them.
    std::set<Uuid> awaited_hand_overs;
    // The GUI thread's own connection for keeping handed-over items, opened at the first one.
    std::optional<store::Connection> hand_over_connection;

    // Rendering.
    MarkdownCache markdown_html_cache;
    std::uint64_t render_generation = 0;
    std::optional<SafetyCodeMemo> safety_code_memo;

    // Visibility: `app_visible` on the GUI thread, mirrored into the shared flag
    // that the sync loop reads.
    bool app_visible = true;
    SharedFlag visibility_flag = make_shared_flag(true);

    // Calls and device links; all absent until an operation creates them.
    std::optional<CallRecord> active_call_offer;
    std::optional<Uuid> active_call_id;
    std::optional<Uuid> active_call_peer;
    std::optional<CallFlags> call_flags;
    std::optional<RecordingFlags> recording_flags;
    std::optional<DeviceLinkSession> device_link_session;
    std::optional<DeviceLinkStatus> device_link_status;
    std::optional<DeviceLinkApproval> device_link_approval;
    std::optional<PendingTargetLink> pending_target_link;

    // Presence of the selected peer: the number of the newest request started, of the
    // newest one whose answer is shown, and how many answers are still to come.
    std::uint64_t presence_requests_started = 0;
    std::uint64_t presence_request_shown = 0;
    std::uint32_t presence_answers_pending = 0;

    // Saves the settings off the GUI thread; dropping the state waits for what it holds.
    SettingsWriter settings_writer;

    // The 41 property values.
    PropertyValues properties;
};

// The status line shown after start-up, from what start-up could load.
QString startup_status(bool store_open, bool activated, bool key_loaded);

// Builds the state: data directory, local store and everything loaded from it, and the
// initial property values. Emits nothing. Touches nothing of Qt's but its value types, so it
// may run on any one thread.
std::unique_ptr<ChatBackendState> create_backend_state();

// Starts create_backend_state on a thread of its own, so that the store and the Secret
// Service are read while Qt loads the window. GUI thread; at most one loading waits at a
// time, and when no thread can be started nothing is begun.
void begin_backend_state_loading();

// The state for a new ChatBackend: the one begun above, waited for if it is not ready yet
// (a failure there is raised here), or, when none was begun, one built now. GUI thread.
std::unique_ptr<ChatBackendState> take_backend_state();

// Drops a loading begun above that no ChatBackend took, once it has ended. GUI thread.
void discard_backend_state_loading();

}  // namespace quorvel::app
