// Fuzz target over message Markdown and the external-link check: any bytes render without
// a fault, the HTML holds only the elements the renderer writes itself (never an image, never
// markup from the text), and an accepted link is an http, https or mailto URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "markdown/link_check.hpp"
#include "markdown/markdown_render.hpp"
#include "markdown/url.hpp"

namespace {

using namespace quorvel::app;

bool allowed_tag(std::string_view name) {
    static constexpr std::string_view kTags[] = {
        "p",          "strong", "em",    "code",  "pre",   "a",  "s",  "h1", "h2",
        "h3",         "h4",     "h5",    "h6",    "ul",    "ol", "li", "br", "hr",
        "blockquote", "input",  "table", "thead", "tbody", "tr", "th", "td"};
    for (std::string_view tag : kTags) {
        if (name == tag) return true;
    }
    return false;
}

// Every "<" of the HTML opens or closes one of the renderer's own elements.
void check_only_own_elements(std::string_view html) {
    for (std::size_t pos = html.find('<'); pos != std::string_view::npos;
         pos = html.find('<', pos + 1)) {
        std::size_t start = pos + 1;
        if (start < html.size() && html[start] == '/') ++start;
        std::size_t end = start;
        while (end < html.size() &&
               ((html[end] >= 'a' && html[end] <= 'z') || (html[end] >= '0' && html[end] <= '9'))) {
            ++end;
        }
        if (!allowed_tag(html.substr(start, end - start))) std::abort();
        if (end >= html.size() || (html[end] != '>' && html[end] != ' ')) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const RenderedMarkdown rendered = render_markdown_html(text);
    check_only_own_elements(rendered.html);
    if (rendered.html.find("<img") != std::string::npos) std::abort();

    if (check_external_link(text)) {
        const auto url = parse_absolute_url(*link_text_to_parse(text));
        if (!url || !link_target_allowed(*url)) std::abort();
        if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto")
            std::abort();
    }
    if (const auto url = parse_absolute_url(text)) {
        if (url->host && url->host->size() >= 2 && url->host->front() == '[') {
            const std::string& host = *url->host;
            if (!parse_ipv6_address(std::string_view(host).substr(1, host.size() - 2)))
                std::abort();
        }
    }
    return 0;
}
