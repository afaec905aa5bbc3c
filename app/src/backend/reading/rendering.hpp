#pragma once
// Markdown of text messages: the HTML the message view shows as rich text and the plain
// text its copy action takes, rendered off the GUI thread for the rows of the message
// window, and the check every external link passes before it becomes clickable. One text
// is rendered by markdown_render.hpp; this is the part that works with the backend.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "markdown/markdown_render.hpp"  // render_markdown_html, check_external_link

namespace quorvel::app {

// Renders copies of the rows on a detached thread and posts apply_rendered_markdown with
// the generation it was started for. When no thread can be started, the status line says
// so (kWorkerSpawnFailedText) and the rows keep their escaped text.
void spawn_render_markdown_worker(std::vector<MessageRow> rows, QtThreadHandle handle,
                                  std::uint64_t generation);

// On the GUI thread: the map replaces the cache and `message_revision` moves on, unless a
// newer rebuild has happened meanwhile.
void apply_rendered_markdown(ChatBackend& backend, MarkdownCache map, std::uint64_t generation);

}  // namespace quorvel::app
