#include "markdown/markdown_render.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/html.hpp"

namespace quorvel::app {

namespace {

// Texts longer than this are shown escaped, without Markdown.
constexpr std::size_t kMarkdownByteLimit = 4096;

struct NodeFree {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

struct IterFree {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
using IterPtr = std::unique_ptr<cmark_iter, IterFree>;

// cmark-gfm switches the inline parser's process-wide table of special characters on and
// off around every parse with extensions, so two parses must never overlap.
std::mutex& cmark_parse_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Parses with the dialect of messages: CommonMark with tables, strikethrough and task
// lists; heading attributes are removed afterwards. Every other extension stays off.
NodePtr parse_markdown(std::string_view text) {
    std::lock_guard lock(cmark_parse_mutex());
    static const bool registered = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return true;
    }();
    (void)registered;
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8);
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
        if (extension != nullptr) cmark_parser_attach_syntax_extension(parser, extension);
    }
    cmark_parser_feed(parser, text.data(), text.size());
    NodePtr document(cmark_parser_finish(parser));
    cmark_parser_free(parser);
    return document;
}

bool has_type_string(cmark_node* node, const char* name) {
    const char* type = cmark_node_get_type_string(node);
    return type != nullptr && std::strcmp(type, name) == 0;
}

std::string literal_of(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    return literal != nullptr ? std::string(literal) : std::string();
}

// Every node of the tree below `root` (itself included) whose type the predicate accepts,
// in document order. Collected first, so the tree may change afterwards.
template <class Pred>
std::vector<cmark_node*> collect_nodes(cmark_node* root, Pred wanted) {
    std::vector<cmark_node*> found;
    IterPtr iter(cmark_iter_new(root));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (wanted(node)) found.push_back(node);
    }
    return found;
}

// The source lines as the parser counts them: a line ends at LF, CR LF or CR.
std::vector<std::string_view> source_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The source line of an ATX heading from its block's first column on, or nullopt for a
// setext heading. An ATX heading starts there with one to six "#" followed by a space, a
// tab or the end of the line; no line of a setext heading can start that way.
std::optional<std::string_view> atx_heading_line(cmark_node* heading,
                                                 const std::vector<std::string_view>& lines) {
    const int line = cmark_node_get_start_line(heading);
    const int column = cmark_node_get_start_column(heading);
    if (line < 1 || static_cast<std::size_t>(line) > lines.size() || column < 1) {
        return std::nullopt;
    }
    std::string_view rest = lines[static_cast<std::size_t>(line) - 1];
    if (static_cast<std::size_t>(column) - 1 > rest.size()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(column) - 1);
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    const bool atx = hashes >= 1 && hashes <= 6 &&
                     (hashes == rest.size() || rest[hashes] == ' ' || rest[hashes] == '\t');
    if (!atx) return std::nullopt;
    return rest;
}

void trim_trailing_blanks(std::string& text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
}

// Heading attributes: a heading whose text ends with "{...}" (nothing inside that is a
// brace, an angle bracket or a backslash) loses that block and the blanks before it. On an
// ATX heading the block must end the source line (it comes before any closing sequence of
// "#"), and a closing sequence that the block hid from the parser goes as well. The
// attributes themselves are dropped: the message view has no use for ids or classes.
void strip_heading_attributes(cmark_node* document, std::string_view source) {
    const auto headings = collect_nodes(
        document, [](cmark_node* n) { return cmark_node_get_type(n) == CMARK_NODE_HEADING; });
    std::vector<std::string_view> lines;
    for (cmark_node* heading : headings) {
        cmark_consolidate_text_nodes(heading);
        cmark_node* last = cmark_node_last_child(heading);
        if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) continue;
        std::string text = literal_of(last);
        if (text.size() < 2 || text.back() != '}') continue;
        const std::size_t open = text.find_last_of("{}<>\\", text.size() - 2);
        if (open == std::string::npos || text[open] != '{') continue;
        text.resize(open);
        trim_trailing_blanks(text);

        if (lines.empty()) lines = source_lines(source);
        if (const auto atx_line = atx_heading_line(heading, lines)) {
            std::string_view line = *atx_line;
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
                line.remove_suffix(1);
            }
            if (line.empty() || line.back() != '}') continue;
            std::size_t run = text.size();
            while (run > 0 && text[run - 1] == '#') --run;
            if (run < text.size()) {
                if (run == 0 && cmark_node_previous(last) == nullptr) {
                    text.clear();
                } else if (run > 0 && (text[run - 1] == ' ' || text[run - 1] == '\t')) {
                    text.resize(run);
                    trim_trailing_blanks(text);
                }
            }
        }

        if (!text.empty()) {
            cmark_node_set_literal(last, text.c_str());
            continue;
        }
        cmark_node_free(last);
        // A setext heading whose last line held only the block must not end in a break.
        for (cmark_node* tail = cmark_node_last_child(heading);
             tail != nullptr && (cmark_node_get_type(tail) == CMARK_NODE_SOFTBREAK ||
                                 cmark_node_get_type(tail) == CMARK_NODE_LINEBREAK);
             tail = cmark_node_last_child(heading)) {
            cmark_node_free(tail);
        }
    }
}

// The plain text: the characters of text and inline code, a line feed for every break and
// after every block, "---" for a thematic break and the marker of a task item.
std::string plain_text_of(cmark_node* document) {
    std::string out;
    auto end_block = [&out] {
        if (out.empty() || out.back() != '\n') out.push_back('\n');
    };
    IterPtr iter(cmark_iter_new(document));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const bool entering = event == CMARK_EVENT_ENTER;
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                out += literal_of(node);
                break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
                out.push_back('\n');
                break;
            case CMARK_NODE_THEMATIC_BREAK:
                out += "\n---\n";
                break;
            case CMARK_NODE_CODE_BLOCK:
                out += literal_of(node);
                end_block();
                break;
            case CMARK_NODE_ITEM:
                if (entering && has_type_string(node, "tasklist")) {
                    out += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ";
                }
                if (!entering) end_block();
                break;
            case CMARK_NODE_PARAGRAPH:
            case CMARK_NODE_HEADING:
            case CMARK_NODE_BLOCK_QUOTE:
                if (!entering) end_block();
                break;
            default:
                break;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Whether `link` is an e-mail autolink ("<a@b.c>"), to which the parser gives the URL
// "mailto:a@b.c" although no scheme was written. The node itself looks like any link to
// "mailto:a@b.c" whose text is the address (a reference "[a@b.c]" to such a definition is
// one); what it was written as tells them apart. The parser numbers a link's columns from
// the start of the text of the block it stands in, where an autolink begins with "<" and
// ends with ">", and an e-mail address, unlike a URI, holds no ":".
bool is_email_autolink(cmark_node* link) {
    const char* url = cmark_node_get_url(link);
    if (url == nullptr || !std::string_view(url).starts_with("mailto:")) return false;
    if (cmark_node_get_start_line(link) != cmark_node_get_end_line(link)) return false;
    const char* content = nullptr;
    for (cmark_node* block = cmark_node_parent(link); block != nullptr;
         block = cmark_node_parent(block)) {
        content = cmark_node_get_string_content(block);
        if (content != nullptr && content[0] != '\0') break;
    }
    if (content == nullptr) return false;
    const std::string_view text(content);
    const int first = cmark_node_get_start_column(link) - 1;
    const int last = cmark_node_get_end_column(link) - 1;
    if (first < 0 || last <= first || static_cast<std::size_t>(last) >= text.size()) return false;
    const std::string_view written =
        text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    return written.front() == '<' && written.back() == '>' &&
           written.find(':') == std::string_view::npos;
}

// The destination a link was written with: none for an e-mail autolink.
std::string link_destination(cmark_node* link) {
    if (is_email_autolink(link)) return {};
    const char* url = cmark_node_get_url(link);
    return url != nullptr ? std::string(url) : std::string();
}

cmark_node* new_text(const std::string& literal) {
    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text, literal.c_str());
    return text;
}

// Replaces `node` by its children, in place. A child that the parent may not hold (table
// cells take only some inline kinds) is put there as its plain text instead.
void unwrap(cmark_node* node) {
    while (cmark_node* child = cmark_node_first_child(node)) {
        if (cmark_node_insert_before(node, child) != 0) continue;
        cmark_node* text = new_text(plain_text_of(child));
        if (cmark_node_insert_before(node, text) == 0) cmark_node_free(text);
        cmark_node_free(child);
    }
    cmark_node_free(node);
}

// Puts `replacement` where `node` is and frees `node`; when the parent may not hold the
// replacement, both go, so that nothing of `node` is ever shown unfiltered.
void replace_node(cmark_node* node, cmark_node* replacement) {
    if (cmark_node_replace(node, replacement) == 0) cmark_node_free(replacement);
    cmark_node_free(node);
}

// What the message view may show: raw HTML becomes text, a link stays a link only when its
// destination passes the link check, and images leave only their description.
void restrict_for_view(cmark_node* document) {
    const auto nodes = collect_nodes(document, [](cmark_node* n) {
        switch (cmark_node_get_type(n)) {
            case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_HTML_INLINE:
            case CMARK_NODE_LINK:
            case CMARK_NODE_IMAGE:
                return true;
            default:
                return false;
        }
    });
    for (cmark_node* node : nodes) {
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_HTML_INLINE:
                replace_node(node, new_text(literal_of(node)));
                break;
            case CMARK_NODE_HTML_BLOCK: {
                // A block holding only text: the writer escapes the text and adds nothing.
                cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
                cmark_node_append_child(block, new_text(literal_of(node)));
                replace_node(node, block);
                break;
            }
            case CMARK_NODE_LINK:
                if (!check_external_link(link_destination(node))) unwrap(node);
                break;
            default:  // an image
                unwrap(node);
                break;
        }
    }
}

// The HTML writer's output, with strikethrough written <s>: Qt's rich text strikes <s> but
// not the <del> that the writer uses. Every "<" of text, code, raw HTML and attributes is
// escaped by then, so "<del>" and "</del>" only ever come from strikethrough.
std::string render_html(cmark_node* document) {
    char* html = cmark_render_html(document, CMARK_OPT_DEFAULT, nullptr);
    const std::string_view written = html != nullptr ? std::string_view(html) : std::string_view();
    std::string out;
    out.reserve(written.size());
    for (std::size_t pos = 0; pos < written.size();) {
        if (written.substr(pos).starts_with("<del>")) {
            out += "<s>";
            pos += 5;
        } else if (written.substr(pos).starts_with("</del>")) {
            out += "</s>";
            pos += 6;
        } else {
            out.push_back(written[pos++]);
        }
    }
    cmark_get_default_mem_allocator()->free(html);
    return out;
}

}  // namespace

RenderedMarkdown render_markdown_html(std::string_view text) {
    if (text.size() > kMarkdownByteLimit) {
        return RenderedMarkdown{escape_html_text(text), std::string(text)};
    }
    NodePtr document = parse_markdown(text);
    strip_heading_attributes(document.get(), text);
    RenderedMarkdown rendered;
    rendered.plain_text = plain_text_of(document.get());
    restrict_for_view(document.get());
    rendered.html = render_html(document.get());
    return rendered;
}

}  // namespace quorvel::app
