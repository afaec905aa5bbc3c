#include "quorvel/store/handed_over.hpp"

#include <utility>

namespace quorvel::store {

Status keep_handed_over_text_in(Connection& connection, const HandedOverText& text) {
    auto insert = connection.prepare(
        "INSERT INTO handed_over_texts (client_event_id, conversation_id, typed, created_at_ms) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(client_event_id) DO NOTHING");
    if (!insert) return std::move(insert).error();
    insert->bind_uuid(1, text.client_event_id)
        .bind_uuid(2, text.conversation_id)
        .bind_text(3, text.typed)
        .bind_int(4, text.created_at_ms);
    return insert->run();
}

Status keep_handed_over_text(const ClientStore& store, const HandedOverText& text) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return keep_handed_over_text_in(*connection, text);
}

Status drop_handed_over_text_in(Connection& connection, const Uuid& client_event_id) {
    auto remove = connection.prepare("DELETE FROM handed_over_texts WHERE client_event_id = ?1");
    if (!remove) return std::move(remove).error();
    remove->bind_uuid(1, client_event_id);
    return remove->run();
}

Status drop_handed_over_text(const ClientStore& store, const Uuid& client_event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return drop_handed_over_text_in(*connection, client_event_id);
}

Result<std::vector<HandedOverText>> settle_handed_over_texts(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Result<std::vector<HandedOverText>> {
        // A process that ended between storing the message and dropping its entry left
        // both: the message goes out from the outbox, so its text does not come back.
        if (auto s = db.execute("DELETE FROM handed_over_texts WHERE client_event_id IN "
                                "(SELECT client_event_id FROM outbox) OR client_event_id IN "
                                "(SELECT client_event_id FROM cached_events)");
            !s) {
            return std::move(s).error();
        }
        auto select = db.prepare(
            "SELECT client_event_id, conversation_id, typed, created_at_ms "
            "FROM handed_over_texts ORDER BY rowid");
        if (!select) return std::move(select).error();
        std::vector<HandedOverText> texts;
        for (;;) {
            auto stepped = select->step();
            if (!stepped) return std::move(stepped).error();
            if (!*stepped) break;
            Row row = select->row();
            HandedOverText text;
            text.client_event_id = row.uuid(0);
            text.conversation_id = row.uuid(1);
            text.typed = row.text(2);
            text.created_at_ms = row.integer(3);
            if (row.ok()) texts.push_back(std::move(text));
        }
        return texts;
    });
}

}  // namespace quorvel::store
