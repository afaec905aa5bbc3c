#pragma once
// Rendering of one message text: the HTML the message view shows as rich text and the plain
// text its copy action takes, and the check every external link passes before it becomes
// clickable. Pure functions over text; safe to call from any thread.

#include <string>
#include <string_view>

namespace quorvel::app {

// Rendered form of one text row.
struct RenderedMarkdown {
    std::string html;
    std::string plain_text;
};

// The HTML and the plain text of one message text.
RenderedMarkdown render_markdown_html(std::string_view text);

// True when an external link may be opened: http(s) with a host and no credentials, or
// mailto with an address.
bool check_external_link(std::string_view link);

}  // namespace quorvel::app
