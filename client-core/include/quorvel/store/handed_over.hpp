#pragma once
// Texts the user handed over for sending that the outbox may not hold yet. Sealing a message
// needs the conversation's delivery roster from the server, which can take long; meanwhile
// the text is kept here, so that a closed window or a killed process does not take it along.
// Once its message is in the outbox the entry is dropped; an entry whose message never got
// there is given back into its conversation's composer at the next start.

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/client_store.hpp"

namespace quorvel::store {

struct HandedOverText {
    // The event id the message goes out with, chosen when the text was handed over.
    Uuid client_event_id;
    Uuid conversation_id;
    // The text as the user typed it, blanks and all.
    std::string typed;
    std::int64_t created_at_ms = 0;

    friend bool operator==(const HandedOverText&, const HandedOverText&) = default;
};

// Keeps one text; an entry with the same event id stays as it is.
Status keep_handed_over_text_in(Connection& connection, const HandedOverText& text);
Status keep_handed_over_text(const ClientStore& store, const HandedOverText& text);

// Drops the entry of one event id; none is no error.
Status drop_handed_over_text_in(Connection& connection, const Uuid& client_event_id);
Status drop_handed_over_text(const ClientStore& store, const Uuid& client_event_id);

// Drops every entry whose message reached the outbox or came back from the server, and lists
// the others in the order they were kept. An entry that cannot be read (a damaged id) is
// left where it is and not listed.
Result<std::vector<HandedOverText>> settle_handed_over_texts(const ClientStore& store);

}  // namespace quorvel::store
