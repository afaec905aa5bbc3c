#pragma once
// What the user handed over for sending that the outbox may not hold yet: texts, edits,
// files and recorded voice notes. Sealing one needs the conversation's delivery roster from
// the server (and a file or a note its upload first), which can take long or fail for a
// while; meanwhile it is kept here, so that a closed window or a killed process does not take
// it along. Once its event is in the outbox the entry is dropped; an entry whose event never
// got there is finished later, in the order the entries were kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::store {

enum class HandOverKind { text, edit, attachment, voice };

std::string_view to_text(HandOverKind kind);
std::optional<HandOverKind> hand_over_kind_from_text(std::string_view text);

struct HandedOver {
    // The event id the item goes out with, chosen when it was handed over.
    Uuid client_event_id;
    Uuid conversation_id;
    // A text or an edit: the text as the user typed it, blanks and all. Empty otherwise.
    std::string typed;
    std::int64_t created_at_ms = 0;
    HandOverKind kind = HandOverKind::text;
    // An edit: the message it changes.
    std::optional<Uuid> target;
    // A file: where it is read from when it is sealed, its name and MIME type.
    std::string file_path;
    std::string file_name;
    std::string mime;
    // A file or a voice note: the content record the window shows while the item waits (its
    // blob and key are not known before the upload).
    Bytes shown_body;

    friend bool operator==(const HandedOver&, const HandedOver&) = default;
};

// Keeps one item; an entry with the same event id stays as it is. A voice note keeps its
// recorded sound (a WAV file) with it.
Status keep_handed_over_in(Connection& connection, const HandedOver& item, ByteView sound = {});
Status keep_handed_over(const ClientStore& store, const HandedOver& item, ByteView sound = {});

// Drops the entry of one event id; none is no error.
Status drop_handed_over_in(Connection& connection, const Uuid& client_event_id);
Status drop_handed_over(const ClientStore& store, const Uuid& client_event_id);

// The recorded sound kept with a voice note; absent when the entry is gone or holds none.
Result<std::optional<Bytes>> load_handed_over_sound(const ClientStore& store,
                                                    const Uuid& client_event_id);

// Drops every entry whose event reached the outbox or came back from the server, and lists
// the others (without their sound) in the order they were kept. An entry that cannot be read
// (a damaged id, an unknown kind) is left where it is and not listed.
Result<std::vector<HandedOver>> settle_handed_over(const ClientStore& store);

// Those of `client_event_ids` whose events the outbox holds or the server sent back: items
// whose hand-over is over. Reads only.
Result<std::vector<Uuid>> handed_over_events_queued(const ClientStore& store,
                                                    const std::vector<Uuid>& client_event_ids);

// Adds the columns of items other than texts to a table made by an earlier version.
Status add_hand_over_columns(Connection& connection);

}  // namespace quorvel::store
