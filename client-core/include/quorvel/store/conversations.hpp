#pragma once
// Conversations, the message window, read marking, members and voice transcripts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::store {

// One row of the message window.
struct MessageRow {
    std::optional<std::int64_t> server_sequence;  // absent for rows still in the outbox
    // Display text: a text message's whole body, any other row its preview; replaced by an
    // applied edit.
    std::string text;
    std::string content_kind;  // "text" while not decrypted
    Bytes body;                // plaintext, else the stored ciphertext
    Uuid client_event_id;
    Uuid sender_device_id;
    std::int64_t created_at_ms = 0;
    bool is_own = false;
    bool is_pending = false;
    // An outbox item that will never be delivered (set aside), or a row whose applied edit is
    // such an item: shown as not delivered, never as pending.
    bool is_failed = false;
    bool is_edited = false;

    friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// One row of the conversation list.
struct ConversationRow {
    std::string title;
    std::string preview;
    Uuid conversation_id;
    std::int64_t latest_sequence = 0;
    std::int64_t last_activity_ms = 0;
    std::uint32_t unread_count = 0;

    friend bool operator==(const ConversationRow&, const ConversationRow&) = default;
};

inline constexpr std::uint32_t kConversationListLimit = 200;
// Rows loaded beyond the saved reading position, so the reader who comes back sees a little
// of what came before the place they left.
inline constexpr std::uint64_t kAnchorContextRows = 10;
inline constexpr std::string_view kNewConversationPreview = "Новый диалог";

// Newest first by latest sequence, then by last activity; the limit is clamped to 1..=200.
// The preview is the conversation's newest unsent outbox item (the last one queued); an item
// set aside for good shows only while the conversation has nothing else to show.
Result<std::vector<ConversationRow>> load_conversations(const ClientStore& store,
                                                        std::uint32_t limit);
Result<std::vector<ConversationRow>> load_conversation_list(const ClientStore& store);

// The `limit` newest stored events of the conversation, then its unsent outbox items in
// the order they were queued, with edits folded into their targets. An item set aside for
// good stands where it was written: before the first own item queued after it that the
// server took (left out while that one is older than the window), else with the others.
Result<std::vector<MessageRow>> load_message_page(const ClientStore& store,
                                                  const Uuid& conversation_id,
                                                  const Uuid& own_device_id, std::uint64_t limit);

// The same window, with the number of rows read before the edits were folded (stored events
// plus outbox items). That number, not the folded rows, is what compares with
// count_conversation_messages: the count includes the edit events, so a window that holds
// every stored message would otherwise look as if older ones were left.
struct MessagePage {
    std::vector<MessageRow> rows;
    std::uint64_t fetched_rows = 0;
};
Result<MessagePage> load_message_window(const ClientStore& store, const Uuid& conversation_id,
                                        const Uuid& own_device_id, std::uint64_t limit);

Result<std::uint64_t> count_conversation_messages(const ClientStore& store,
                                                  const Uuid& conversation_id);
// Stored events from the anchor on, plus kAnchorContextRows; absent when the anchor is not
// stored.
Result<std::optional<std::uint64_t>> count_messages_from_anchor(const ClientStore& store,
                                                                const Uuid& conversation_id,
                                                                const Uuid& anchor_event_id);
Result<std::optional<Uuid>> load_conversation_peer_device(const ClientStore& store,
                                                          const Uuid& conversation_id);
// Moves the read position forward to the event; true when it advanced.
Result<bool> mark_conversation_read(const ClientStore& store, const Uuid& conversation_id,
                                    const Uuid& event_id, std::int64_t now_ms);
// The title check of save_conversation, for callers that must refuse a title before the
// server creates the conversation: "conversation title must contain 1..=128 bytes".
Status check_conversation_title(std::string_view title);
// Stores a conversation the server created, under the given title (kept as given), and
// replaces its member list; an existing row keeps its creation time, last sequence and,
// when no peer is given, its peer.
Status save_conversation(const ClientStore& store, const records::Conversation& conversation,
                         std::string_view title, const std::optional<Uuid>& peer_device_id);
Status rename_conversation(const ClientStore& store, const Uuid& conversation_id,
                           std::string_view title);
// Member device ids as stored (texts), ascending.
Result<std::vector<std::string>> load_conversation_members(const ClientStore& store,
                                                           const Uuid& conversation_id);
Result<std::optional<std::string>> load_voice_transcript(const ClientStore& store,
                                                         const Uuid& event_id);
Status save_voice_transcript(const ClientStore& store, const Uuid& event_id,
                             std::string_view transcript, std::int64_t updated_at_ms);

// Groups records by a 16-byte UUID key: keys in byte order, each list in input order.
template <class Record, class KeyOf>
std::map<Uuid, std::vector<Record>> group_by_uuid(const std::vector<Record>& records,
                                                  KeyOf key_of) {
    std::map<Uuid, std::vector<Record>> groups;
    for (const auto& record : records) groups[key_of(record)].push_back(record);
    return groups;
}

// Folds edit rows into their targets (see load_message_page); exposed for the window
// code that rebuilds rows in memory.
std::vector<MessageRow> apply_edits(std::vector<MessageRow> rows);

}  // namespace quorvel::store
