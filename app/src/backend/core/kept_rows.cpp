/*
 * Merges items waiting to be sent into a window of message rows. Items of the wanted conversation
 * whose client event id is not in the window become pending rows of this device, and a final pass
 * over the window applies the edits among them. It works on the caller's vector and reads no
 * store.
 */
#include "backend/core/kept_rows.hpp"

#include <algorithm>

#include "quorvel/base/utf8.hpp"
#include "quorvel/json/value.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::app {

namespace {

// An item handed over for sending, as the pending event of this device it is about to
// become.
store::MessageRow kept_row(const store::HandedOver& item, const Uuid& own_device) {
    store::MessageRow row;
    row.client_event_id = item.client_event_id;
    row.sender_device_id = own_device;
    row.created_at_ms = item.created_at_ms;
    row.is_own = true;
    row.is_pending = true;
    switch (item.kind) {
        case store::HandOverKind::text:
        case store::HandOverKind::edit: {
            // An absent trim result counts as empty text. The view points into the item, so the
            // row takes copies.
            const auto trimmed = trim_white_space(item.typed);
            const std::string_view text = trimmed ? *trimmed : std::string_view();
            row.content_kind = "text";
            row.text = std::string(text);
            row.body = Bytes(text.begin(), text.end());
            // The row keeps the bare new text for display while its body becomes the JSON that
            // names the target. Without a target it stays a plain text row.
            if (item.kind == store::HandOverKind::edit && item.target) {
                row.content_kind = "edit";
                const std::string body = edit_body(*item.target, text);
                row.body = Bytes(body.begin(), body.end());
            }
            break;
        }
        case store::HandOverKind::attachment:
        case store::HandOverKind::voice:
            row.content_kind = std::string(store::to_text(item.kind));
            row.body = item.shown_body;
            // The preview is made from the kind and the body, so both are set before it.
            row.text = store::event_preview_text({}, row.content_kind, row.body, true);
            break;
    }
    return row;
}

}  // namespace

// append_string supplies the quotes and escaping, so the literals hold none around the values and
// a quote typed by the user cannot end the string early.
std::string edit_body(const Uuid& target, std::string_view text) {
    std::string body = "{\"target\":";
    json::append_string(body, target.to_string());
    body += ",\"text\":";
    json::append_string(body, text);
    body += '}';
    return body;
}

void append_kept_rows(std::vector<store::MessageRow>& window,
                      const std::vector<store::HandedOver>& kept, const Uuid& conversation,
                      const Uuid& own_device) {
    bool any = false;
    for (const store::HandedOver& item : kept) {
        if (item.conversation_id != conversation) continue;
        // The search covers rows appended earlier in this loop as well, so an id kept twice yields
        // one row.
        const bool stored = std::any_of(window.begin(), window.end(), [&](const auto& row) {
            return row.client_event_id == item.client_event_id;
        });
        if (stored) continue;
        window.push_back(kept_row(item, own_device));
        any = true;
    }
    // Runs after all rows are in, so an edit can find its message even when both were still
    // waiting. With nothing added the window is left untouched.
    if (any) window = store::apply_edits(std::move(window));
}

}  // namespace quorvel::app
