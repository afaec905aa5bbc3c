// The row accessors the window reads cell by cell: every one takes a row index (a
// negative one reads row 0, one past the end gives the empty value) and reads only the
// rows in memory, except the transcript, which the store keeps.

#include <algorithm>
#include <limits>
#include <optional>

#include "backend/calls/call_start.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/display_text.hpp"
#include "backend/reading/reading.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/store/conversations.hpp"

namespace quorvel::app {

namespace {

// The pointer leads into the vector itself, so it holds only until the rows change. Null stands
// for an index past the end, and on an empty list that is every index.
template <class Row>
const Row* row_at(const std::vector<Row>& rows, std::int32_t index) {
    // The clamp comes before the cast: -1 cast straight to size_t would be a huge number and read
    // as past the end instead of as row 0.
    const auto i = static_cast<std::size_t>(std::max<std::int32_t>(index, 0));
    return i < rows.size() ? &rows[i] : nullptr;
}

// Indexes count in `messages`, which a search may have narrowed, so they do not fit
// `unfiltered_messages`.
const MessageRow* message_row(const ChatBackend& backend, std::int32_t index) {
    return row_at(backend_state(backend).messages, index);
}

const ConversationRow* conversation_row(const ChatBackend& backend, std::int32_t index) {
    return row_at(backend_state(backend).conversations, index);
}

// Parses the body anew on every call and does not look at `content_kind`; a body that does not
// parse as attachment content gives nullopt.
std::optional<records::AttachmentContent> attachment_of(const MessageRow& row) {
    auto parsed = json::read<records::AttachmentContent>(as_text(row.body));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// The repair is made on each read and the row keeps its own text, so message_markdown_source can
// differ from what this returns.
std::string message_at(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr ? repair_mojibake(row->text) : std::string();
}

// Gives the row's text without the repair message_at makes, and nothing for rows of another kind.
std::string message_markdown_source(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->content_kind == "text" ? row->text : std::string();
}

bool message_is_own(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->is_own;
}

bool message_is_pending(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->is_pending;
}

// `session_elsewhere` belongs to the whole backend, so the row's own flags must narrow it: a
// peer's message, or an own one no longer pending, answers false even while it is set.
bool message_waits_for_session(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->is_own && row->is_pending &&
           backend_state(backend).session_elsewhere;
}

bool message_is_failed(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->is_failed;
}

bool message_is_voice(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->content_kind == "voice";
}

// Looks at the kind only. A row can be an attachment here and still have an empty name and size,
// when its body does not parse.
bool message_is_attachment(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->content_kind == "attachment";
}

// The name is offered as the name of the saved file, so it carries no folder part.
std::string message_attachment_name(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    if (row == nullptr) return {};
    const auto attachment = attachment_of(*row);
    // An empty result has several causes: a body that does not parse, a name ending in a
    // separator, or one that is only dots, such as "..".
    return attachment ? bare_file_name(attachment->file_name) : std::string();
}

// The size is the one the record states; no file is measured.
std::string message_attachment_size(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    if (row == nullptr) return {};
    const auto attachment = attachment_of(*row);
    return attachment ? byte_size_text(attachment->plaintext_size) : std::string();
}

bool message_is_call_offer(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->content_kind == "call_offer";
}

// Read in the whole window: a search that hides the closing record must not show the call
// as still open. A call this device answered or declined is over from that moment, before
// its own record is stored.
std::string message_call_outcome(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    // The kind is tested first, so other rows cost no JSON parse.
    if (row == nullptr || row->content_kind != "call_offer") return {};
    auto offer = json::read<records::CallOfferContent>(as_text(row->body));
    if (!offer) return {};
    // A stored control record wins. The two checks below run only while `action` is still empty,
    // and the answered check comes first, so a call for which both hold reads as answered.
    auto action = last_call_control(backend_state(backend).unfiltered_messages, *row, *offer);
    if (!action && call_was_answered(offer->call_id)) action = records::CallAction::answer;
    if (!action && call_was_settled_here(offer->call_id)) action = records::CallAction::reject;
    return action ? std::string(records::to_text(*action)) : std::string();
}

// Height of one bar of a voice note. Without a waveform the shape depends only on row and bar and
// stays within 4..21: row 2, bar 3 gives (33 + 14) % 18 + 4 = 15.
std::int32_t message_voice_peak(const ChatBackend& backend, std::int32_t index, std::int32_t bar) {
    // Clamped here as well as in row_at, because `i` also feeds the made-up shape: -1 must draw
    // the same bars as row 0.
    const std::int32_t i = std::max<std::int32_t>(index, 0);
    const MessageRow* row = message_row(backend, i);
    if (row == nullptr) return 3;
    // Kept in 64 bits because the largest 32-bit bar times 11 would overflow an int32.
    const std::int64_t b = std::max<std::int32_t>(bar, 0);
    if (auto note = json::read<records::VoiceNoteContent>(as_text(row->body));
        note && !note->waveform.empty()) {
        // Bars past the end wrap around: with 40 peaks, bar 45 reads peak 5. The test for an empty
        // waveform above keeps the modulo from dividing by zero.
        return note->waveform[static_cast<std::size_t>(b) % note->waveform.size()];
    }
    // No waveform: a steady made-up shape, so every voice note still looks like one.
    return static_cast<std::int32_t>((b * 11 + static_cast<std::int64_t>(i) * 7) % 18 + 4);
}

std::string message_event_id(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr ? row->client_event_id.to_string() : std::string();
}

// Looked up by the row's event id, whatever its kind. Each call goes to the store, unlike the
// accessors that only read memory.
std::string message_transcript(const ChatBackend& backend, std::int32_t index) {
    const ChatBackendState& state = backend_state(backend);
    const MessageRow* row = message_row(backend, index);
    if (row == nullptr || !state.store_path) return {};
    auto transcript =
        store::load_voice_transcript(store::ClientStore{*state.store_path}, row->client_event_id);
    // Two layers are tested, the load itself and the value inside it; either one missing gives an
    // empty text.
    if (!transcript || !*transcript) return {};
    return std::move(**transcript);
}

std::string message_time(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr ? clock_text(row->created_at_ms) : std::string();
}

// Indexes `messages` directly because it needs the row before as well. Row 0 has none, so it gets
// a label whenever its date can be represented.
std::string message_day_label(const ChatBackend& backend, std::int32_t index) {
    const ChatBackendState& state = backend_state(backend);
    const auto i = static_cast<std::size_t>(std::max<std::int32_t>(index, 0));
    if (i >= state.messages.size()) return {};
    std::optional<std::int64_t> previous;
    if (i > 0) previous = state.messages[i - 1].created_at_ms;
    // Any language other than "en" gets the Russian words.
    const bool english = state.properties.language == QStringLiteral("en");
    return day_label_text(state.messages[i].created_at_ms, previous, now_unix_ms(), english);
}

bool message_is_edited(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row(backend, index);
    return row != nullptr && row->is_edited;
}

std::string conversation_title_at(const ChatBackend& backend, std::int32_t index) {
    const ConversationRow* row = conversation_row(backend, index);
    return row != nullptr ? row->title : std::string();
}

// Only the preview is repaired; conversation_title_at returns the title as it is.
std::string conversation_preview_at(const ChatBackend& backend, std::int32_t index) {
    const ConversationRow* row = conversation_row(backend, index);
    return row != nullptr ? repair_mojibake(row->preview) : std::string();
}

std::string conversation_id_at(const ChatBackend& backend, std::int32_t index) {
    const ConversationRow* row = conversation_row(backend, index);
    return row != nullptr ? row->conversation_id.to_string() : std::string();
}

std::int32_t conversation_unread_at(const ChatBackend& backend, std::int32_t index) {
    const ConversationRow* row = conversation_row(backend, index);
    if (row == nullptr) return 0;
    // Capped before the cast to a signed type: 3000000000 comes back as 2147483647, not as a
    // negative count.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(
        row->unread_count, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

// The clock is read on each call, so the same row can give "14:05" today and its day and month
// when read again tomorrow.
std::string conversation_time_at(const ChatBackend& backend, std::int32_t index) {
    const ConversationRow* row = conversation_row(backend, index);
    return row != nullptr ? activity_time_text(row->last_activity_ms, now_unix_ms())
                          : std::string();
}

}  // namespace quorvel::app
