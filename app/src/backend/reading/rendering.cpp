#include "backend/reading/rendering.hpp"

#include <string>
#include <utility>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/reading/reading.hpp"
#include "quorvel/base/html.hpp"

namespace quorvel::app {

void spawn_render_markdown_worker(std::vector<MessageRow> rows, QtThreadHandle handle,
                                  std::uint64_t generation) {
    QtThreadHandle report = clone_qt_thread_handle(handle);
    auto spawned =
        spawn_worker([rows = std::move(rows), handle = std::move(handle), generation]() mutable {
            MarkdownCache map;
            render_message_html_map(rows, map);
            rows.clear();
            queue_on_qt_thread(handle,
                               [map = std::move(map), generation](ChatBackend& backend) mutable {
                                   apply_rendered_markdown(backend, std::move(map), generation);
                               });
        });
    if (!spawned) {
        // Without a render the rows keep showing their text escaped; the status line says
        // why, once the rebuild that wanted the render has finished.
        queue_on_qt_thread(report, [text = spawned.error().message()](ChatBackend& backend) {
            set_status(backend, qstring_from_utf8(text));
        });
    }
}

void apply_rendered_markdown(ChatBackend& backend, MarkdownCache map, std::uint64_t generation) {
    ChatBackendState& state = backend_state_mut(backend);
    if (generation != state.render_generation) return;
    state.markdown_html_cache = std::move(map);
    // The revision wraps around at 32 bits.
    const auto next = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(state.properties.message_revision) + 1u);
    set_message_revision(backend, next);
}

namespace {

// The row an accessor reads: a negative index reads the first row, an index past the end
// reads none.
const MessageRow* message_row_at(const ChatBackend& backend, std::int32_t index) {
    const auto& rows = backend_state(backend).messages;
    const std::size_t position = index < 0 ? 0 : static_cast<std::size_t>(index);
    return position < rows.size() ? &rows[position] : nullptr;
}

}  // namespace

// Until its render arrives (and for rows of other kinds) a row shows its stored text, escaped
// as a text too long to parse is: the view takes this as rich text, so peer text must never
// reach it as markup.
std::string message_markdown_html(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row_at(backend, index);
    if (row == nullptr) return {};
    const auto& cache = backend_state(backend).markdown_html_cache;
    const auto found = cache.find(row->client_event_id);
    return found != cache.end() ? found->second.html : escape_html_text(row->text);
}

std::string message_plain_text(const ChatBackend& backend, std::int32_t index) {
    const MessageRow* row = message_row_at(backend, index);
    if (row == nullptr) return {};
    const auto& cache = backend_state(backend).markdown_html_cache;
    const auto found = cache.find(row->client_event_id);
    return found != cache.end() ? found->second.plain_text : row->text;
}

bool is_safe_external_link(const ChatBackend&, std::string link) {
    return check_external_link(link);
}

}  // namespace quorvel::app
