/*
 * Renders the text messages to HTML on a worker thread and swaps the finished cache in on the GUI
 * thread. The generation number given at the start travels with the result and decides whether it
 * still counts.
 */
#include "backend/markdown.hpp"

#include <string>
#include <utility>

#include "backend/properties.hpp"

namespace quorvel::app {

void render_message_html_map(const std::vector<MessageRow>& rows, MarkdownCache& map) {
    for (const auto& row : rows) {
        // Rows of other kinds get no entry in the map.
        if (row.content_kind != "text") continue;
        map[row.client_event_id] = render_markdown_html(row.text);
    }
}

void spawn_render_markdown_worker(std::vector<MessageRow> rows, QtThreadHandle handle,
                                  std::uint64_t generation) {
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
    (void)spawned;  // without a render the rows show their text as stored
}

void apply_rendered_markdown(ChatBackend& backend, MarkdownCache map, std::uint64_t generation) {
    ChatBackendState& state = backend_state_mut(backend);
    // A render started under generation 4 is dropped once the state has moved to 5.
    if (generation != state.render_generation) return;
    state.markdown_html_cache = std::move(map);
    // Raised after the swap, so a reader prompted by the new revision finds the new cache.
    set_message_revision(backend, state.properties.message_revision + 1);
}

}  // namespace quorvel::app
