/*
 * Keeps an entry in handed_over_texts for a text, edit, attachment or voice item until its event
 * is stored in outbox or cached_events. Entries are written when an item is handed over and
 * dropped by client_event_id, the key shared by the three tables. If a process ends before the
 * drop, settling deletes the entries whose event is already stored and returns the readable rest.
 * Functions ending in _in use the caller's connection and so can join its open transaction. A
 * table from an earlier version needs its columns added first, because the insert names them.
 */
#include "quorvel/store/handed_over.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel::store {

namespace {

// These strings are stored in the kind column, so changing one makes settle_handed_over skip the
// rows already written with the old spelling.
constexpr std::array<std::pair<HandOverKind, std::string_view>, 4> kKinds = {{
    {HandOverKind::text, "text"},
    {HandOverKind::edit, "edit"},
    {HandOverKind::attachment, "attachment"},
    {HandOverKind::voice, "voice"},
}};

// The columns an earlier version's table lacks, as they are added to it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAddedColumns = {{
    {"kind", "kind TEXT NOT NULL DEFAULT 'text'"},
    {"target", "target TEXT"},
    {"file_path", "file_path TEXT"},
    {"file_name", "file_name TEXT"},
    {"mime", "mime TEXT"},
    {"shown_body", "shown_body BLOB"},
    {"sound", "sound BLOB"},
}};

}  // namespace

std::string_view to_text(HandOverKind kind) {
    for (const auto& [value, text] : kKinds) {
        if (value == kind) return text;
    }
    // Reached only for a value outside kKinds; a new enumerator without an entry there would be
    // stored as a plain text.
    return "text";
}

// An unknown name gives nullopt rather than a default, which lets settle_handed_over leave out a
// row whose kind it cannot handle.
std::optional<HandOverKind> hand_over_kind_from_text(std::string_view text) {
    for (const auto& [value, name] : kKinds) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Compares the table's present columns with kAddedColumns and adds those that are absent, so a
// second run changes nothing. It opens no transaction itself: if an ALTER fails outside one, the
// columns added before it stay, and the next run continues from there.
Status add_hand_over_columns(Connection& connection) {
    auto info = connection.prepare("PRAGMA table_info(handed_over_texts)");
    if (!info) return std::move(info).error();
    std::vector<std::string> present;
    while (true) {
        auto stepped = info->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) break;
        Row row = info->row();
        // Column 1 of a table_info row is the column's name; column 0 is its position.
        std::string name = row.text(1);
        if (!row.ok()) return row.error();
        present.push_back(std::move(name));
    }
    for (const auto& [name, definition] : kAddedColumns) {
        if (std::find(present.begin(), present.end(), name) != present.end()) continue;
        // SQLite cannot bind a column definition as a parameter, so the text is joined from the
        // constants above. The NOT NULL kind column needs its default here, which also turns the
        // existing rows into 'text' entries.
        if (auto s = connection.execute("ALTER TABLE handed_over_texts ADD COLUMN " +
                                        std::string(definition));
            !s) {
            return s;
        }
    }
    return {};
}

// The first entry for a client_event_id wins: a repeated call with other contents succeeds but
// leaves the stored row and its sound as they were.
Status keep_handed_over_in(Connection& connection, const HandedOver& item, ByteView sound) {
    auto insert = connection.prepare(
        "INSERT INTO handed_over_texts (client_event_id, conversation_id, typed, created_at_ms, "
        "kind, target, file_path, file_name, mime, shown_body, sound) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(client_event_id) DO NOTHING");
    if (!insert) return std::move(insert).error();
    insert->bind_uuid(1, item.client_event_id)
        .bind_uuid(2, item.conversation_id)
        .bind_text(3, item.typed)
        .bind_int(4, item.created_at_ms)
        .bind_text(5, to_text(item.kind))
        .bind_optional_uuid(6, item.target);
    // Empty strings are stored as NULL, and settle_handed_over turns NULL back into an empty
    // string, so the two cannot be told apart after loading.
    const auto text_or_null = [&](int index, const std::string& text) {
        if (text.empty()) {
            insert->bind_null(index);
        } else {
            insert->bind_text(index, text);
        }
    };
    text_or_null(7, item.file_path);
    text_or_null(8, item.file_name);
    text_or_null(9, item.mime);
    if (item.shown_body.empty()) {
        insert->bind_null(10);
    } else {
        insert->bind_blob(10, item.shown_body);
    }
    // An item without sound gets NULL, which load_handed_over_sound reports as nullopt.
    if (sound.empty()) {
        insert->bind_null(11);
    } else {
        insert->bind_blob(11, sound);
    }
    return insert->run();
}

Status keep_handed_over(const ClientStore& store, const HandedOver& item, ByteView sound) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return keep_handed_over_in(*connection, item, sound);
}

// Removing an id that has no entry is a success too, so the call can be repeated.
Status drop_handed_over_in(Connection& connection, const Uuid& client_event_id) {
    auto remove = connection.prepare("DELETE FROM handed_over_texts WHERE client_event_id = ?1");
    if (!remove) return std::move(remove).error();
    remove->bind_uuid(1, client_event_id);
    return remove->run();
}

Status drop_handed_over(const ClientStore& store, const Uuid& client_event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    return drop_handed_over_in(*connection, client_event_id);
}

// The sound is fetched separately because settle_handed_over does not select it. Nullopt means
// either that there is no entry or that the entry has no sound.
Result<std::optional<Bytes>> load_handed_over_sound(const ClientStore& store,
                                                    const Uuid& client_event_id) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto select =
        connection->prepare("SELECT sound FROM handed_over_texts WHERE client_event_id = ?1");
    if (!select) return std::move(select).error();
    select->bind_uuid(1, client_event_id);
    auto stepped = select->step();
    if (!stepped) return std::move(stepped).error();
    if (!*stepped) return std::optional<Bytes>();
    Row row = select->row();
    std::optional<Bytes> sound = row.optional_bytes(0);
    if (!row.ok()) return row.error();
    return sound;
}

// Deletes and reads inside one immediate transaction, which takes the write lock at the start, so
// no other connection can store an event between the two steps. The returned entries stay in the
// table until they are dropped or a later settle finds their event stored.
Result<std::vector<HandedOver>> settle_handed_over(const ClientStore& store) {
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    Connection& db = *connection;
    return immediate_transaction(db, [&]() -> Result<std::vector<HandedOver>> {
        // A process that ended between storing the event and dropping its entry left both:
        // the event goes out from the outbox, so the entry is not finished a second time.
        if (auto s = db.execute("DELETE FROM handed_over_texts WHERE client_event_id IN "
                                "(SELECT client_event_id FROM outbox) OR client_event_id IN "
                                "(SELECT client_event_id FROM cached_events)");
            !s) {
            return std::move(s).error();
        }
        auto select = db.prepare(
            "SELECT client_event_id, conversation_id, typed, created_at_ms, kind, target, "
            "file_path, file_name, mime, shown_body FROM handed_over_texts ORDER BY rowid");
        if (!select) return std::move(select).error();
        std::vector<HandedOver> items;
        for (;;) {
            auto stepped = select->step();
            if (!stepped) return std::move(stepped).error();
            if (!*stepped) break;
            Row row = select->row();
            HandedOver item;
            item.client_event_id = row.uuid(0);
            item.conversation_id = row.uuid(1);
            item.typed = row.text(2);
            item.created_at_ms = row.integer(3);
            const std::string kind = row.text(4);
            item.target = row.optional_uuid(5);
            item.file_path = row.optional_text(6).value_or(std::string());
            item.file_name = row.optional_text(7).value_or(std::string());
            item.mime = row.optional_text(8).value_or(std::string());
            item.shown_body = row.optional_bytes(9).value_or(Bytes());
            const auto known = hand_over_kind_from_text(kind);
            // A row that fails to read or has an unknown kind is passed over but not deleted, so
            // one bad row does not keep the others from being returned.
            if (!row.ok() || !known) continue;
            item.kind = *known;
            // An edit names its message; anything else would be no edit at all.
            if (item.kind == HandOverKind::edit && !item.target) continue;
            items.push_back(std::move(item));
        }
        return items;
    });
}

// Returns the ids whose event is in outbox or cached_events, in the order given; an id given twice
// can appear twice.
Result<std::vector<Uuid>> handed_over_events_queued(const ClientStore& store,
                                                    const std::vector<Uuid>& client_event_ids) {
    std::vector<Uuid> queued;
    if (client_event_ids.empty()) return queued;
    auto connection = open_store_connection(store);
    if (!connection) return std::move(connection).error();
    auto select = connection->prepare(
        "SELECT EXISTS (SELECT 1 FROM outbox WHERE client_event_id = ?1) OR "
        "EXISTS (SELECT 1 FROM cached_events WHERE client_event_id = ?1)");
    if (!select) return std::move(select).error();
    for (const Uuid& id : client_event_ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the bind.
        select->reset();
        select->bind_uuid(1, id);
        auto stepped = select->step();
        if (!stepped) return std::move(stepped).error();
        if (!*stepped) continue;
        Row row = select->row();
        const bool found = row.boolean(0);
        if (!row.ok()) return row.error();
        if (found) queued.push_back(id);
    }
    return queued;
}

}  // namespace quorvel::store
