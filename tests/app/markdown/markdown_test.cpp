// Markdown of messages: the exact HTML the message view gets, the plain text its copy action
// takes, and the 4096-byte limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/reading/rendering.hpp"

namespace {

using namespace quorvel::app;
using namespace std::string_literals;

// One row of the HTML table. The row holds the whole expected output, so a missing line feed or a
// differently escaped quote fails it just as a wrong element does.
struct HtmlCase {
    const char* name;
    // A std::string and not a C string, because the NUL row has to carry a zero byte: "a\0b"s
    // keeps its three bytes, while a plain literal would end after "a".
    std::string markdown;
    // Includes the line feeds the renderer writes after closing block tags; an empty text gives an
    // empty string, without even a line feed.
    std::string html;
};

// Rows about links come in pairs of outcomes: an accepted destination gives an <a> with its "&"
// written as &amp;, a refused one loses the element but keeps the formatted content, as in
// [*em*](javascript:...) giving <em>em</em>. Raw HTML follows a similar rule, its characters
// staying visible in escaped form.
TEST(MarkdownHtml, Table) {
    // In the NUL row the expected text is split into two literals after \xBD. A hex escape takes
    // as many hex digits as follow, so a "b" directly behind it would be read as part of the
    // escape. The malformed UTF-8 row needs no split, since a space follows there.
    const std::vector<HtmlCase> cases = {
        {"strong text, and an HTML tag shown as its characters",
         "**bold** and <b>tag</b>",  //
         "<p><strong>bold</strong> and &lt;b&gt;tag&lt;/b&gt;</p>\n"},
        {"inline HTML with attributes", "a <span title=\"x\" onclick='y'>b</span>",
         "<p>a &lt;span title=&quot;x&quot; onclick='y'&gt;b&lt;/span&gt;</p>\n"},
        {"HTML block", "<div onclick=\"x\">\n<img src=\"https://example.com/t.png\">\n</div>",
         "&lt;div onclick=&quot;x&quot;&gt;\n&lt;img "
         "src=&quot;https://example.com/t.png&quot;&gt;\n&lt;/div&gt;\n"},
        {"HTML comment block before a paragraph", "<!-- note -->\n\ntext",
         "&lt;!-- note --&gt;\n<p>text</p>\n"},
        {"https link with a title",
         "[site](https://example.com/a?b=1&c=2 \"Title\")",  //
         "<p><a href=\"https://example.com/a?b=1&amp;c=2\" title=\"Title\">site</a></p>\n"},
        {"link with a user name keeps only its text", "[site](https://user@example.com/)",
         "<p>site</p>\n"},
        {"other schemes keep only the text, its formatting included",
         "[*em* and `code`](javascript:alert(1)) [f](ftp://example.com/) [r](/relative)",
         "<p><em>em</em> and <code>code</code> f r</p>\n"},
        {"control character in the destination", "[a](https://example.com/&#1;)", "<p>a</p>\n"},
        {"character from U+007F to U+009F in the destination",
         "[a](https://example.com/&#x85;x) [b](https://example.com/&#x7f;x)", "<p>a b</p>\n"},
        {"line feed at the end of the destination is trimmed for the check",
         "[b](https://example.com&#10;)", "<p><a href=\"https://example.com%0A\">b</a></p>\n"},
        {"e-mail autolink keeps only its text; explicit mailto links stay",
         "<user@example.com> [mail](mailto:user@example.com) <mailto:user@example.com>",
         "<p>user@example.com <a href=\"mailto:user@example.com\">mail</a> <a "
         "href=\"mailto:user@example.com\">mailto:user@example.com</a></p>\n"},
        {"e-mail autolink in a table cell", "| <user@example.com> |\n|-|",
         "<table>\n<thead>\n<tr>\n<th>user@example.com</th>\n</tr>\n</thead>\n</table>\n"},
        // A link to a mailto address whose text is the address is as wide as an autolink of
        // it; what was written tells them apart, wherever it stands.
        {"reference link whose label is the address",
         "write [user@example.com] now\n\n[user@example.com]: mailto:user@example.com",
         "<p>write <a href=\"mailto:user@example.com\">user@example.com</a> now</p>\n"},
        {"autolink and reference of one address in a list item, a quote and a heading",
         "- <a@b.c> [a@b.c]\n\n> x\n> <a@b.c> [a@b.c]\n\n# <a@b.c> [a@b.c]\n\n"
         "[a@b.c]: mailto:a@b.c",
         "<ul>\n<li>a@b.c <a href=\"mailto:a@b.c\">a@b.c</a></li>\n</ul>\n<blockquote>\n"
         "<p>x\na@b.c <a href=\"mailto:a@b.c\">a@b.c</a></p>\n</blockquote>\n"
         "<h1>a@b.c <a href=\"mailto:a@b.c\">a@b.c</a></h1>\n"},
        {"e-mail autolinks after an entity and inside formatting",
         "&amp; **<a@b.c>** `c` <x+y@c.d>",
         "<p>&amp; <strong>a@b.c</strong> <code>c</code> x+y@c.d</p>\n"},
        {"mailto without an address", "[x](mailto:nobody) [y](mailto:a@example.com)",
         "<p>x <a href=\"mailto:a@example.com\">y</a></p>\n"},
        {"web address in angle brackets", "<https://example.com/x> <https://user@example.com/>",
         "<p><a href=\"https://example.com/x\">https://example.com/x</a> "
         "https://user@example.com/</p>\n"},
        {"reference link", "[ref]\n\n[ref]: https://example.com",
         "<p><a href=\"https://example.com\">ref</a></p>\n"},
        {"bare addresses stay text (no autolink extension)", "www.example.com https://example.com",
         "<p>www.example.com https://example.com</p>\n"},
        {"image gives no element, its description stays",
         "![word](https://example.com/i.png)",  //
         "<p>word</p>\n"},
        {"image inside a link, link inside an image",
         "[![logo *x*](https://example.com/i.png)](https://example.com) "
         "![[in](https://example.com/l)](https://example.com/i.png)",
         "<p><a href=\"https://example.com\">logo <em>x</em></a> <a "
         "href=\"https://example.com/l\">in</a></p>\n"},
        {"inline code", "`<b>` & co",  //
         "<p><code>&lt;b&gt;</code> &amp; co</p>\n"},
        {"fenced code block with a language", "```cpp\nint a = b < c;\n```",
         "<pre><code class=\"language-cpp\">int a = b &lt; c;\n</code></pre>\n"},
        {"indented code block", "    <i>code</i>",  //
         "<pre><code>&lt;i&gt;code&lt;/i&gt;\n</code></pre>\n"},
        {"table with alignment", "| a | b |\n|:-:|--:|\n| `c` | ~~d~~ |",
         "<table>\n<thead>\n<tr>\n<th align=\"center\">a</th>\n<th align=\"right\">b</th>\n"
         "</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"center\"><code>c</code></td>\n<td "
         "align=\"right\"><s>d</s></td>\n</tr>\n</tbody>\n</table>\n"},
        {"filtered inlines inside a table cell",
         "| ~~d~~ [x](javascript:y) ![i](https://i) <b>h</b> [*ok*](https://e.com) |\n|-|",
         "<table>\n<thead>\n<tr>\n<th><s>d</s> x i &lt;b&gt;h&lt;/b&gt; <a "
         "href=\"https://e.com\"><em>ok</em></a></th>\n</tr>\n</thead>\n</table>\n"},
        {"strikethrough is written <s>", "~~gone~~ and ~one~ ~~[x](https://e.com)~~",
         "<p><s>gone</s> and <s>one</s> <s><a href=\"https://e.com\">x</a></s></p>\n"},
        {"task list", "- [x] done\n- [ ] todo",
         "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n<li><input "
         "type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n"},
        {"heading attributes are removed", "# Title {#id .class}", "<h1>Title</h1>\n"},
        {"heading attributes after a closing sequence", "## Closed ## {#x}", "<h2>Closed</h2>\n"},
        {"heading attributes after inline code", "### Title `code` {#id}",
         "<h3>Title <code>code</code></h3>\n"},
        {"heading attributes of a setext heading", "Setext {.c}\n===", "<h1>Setext</h1>\n"},
        {"heading attributes on the last line of a setext heading", "Two lines\n{#z}\n---",
         "<h2>Two lines</h2>\n"},
        {"heading attributes in a list item", "-\t# Item {#i}",
         "<ul>\n<li>\n<h1>Item</h1>\n</li>\n</ul>\n"},
        {"braces that are no attribute block", "# A {x} #\n\n# B {a<b}\n\ntext {#id}",
         "<h1>A {x}</h1>\n<h1>B {a&lt;b}</h1>\n<p>text {#id}</p>\n"},
        {"entities, escapes and quotes", "a\\<b &amp; \"q\" &copy;",
         "<p>a&lt;b &amp; &quot;q&quot; \xC2\xA9</p>\n"},
        {"no smart punctuation", "\"quotes\" -- dash...", "<p>&quot;quotes&quot; -- dash...</p>\n"},
        {"no footnotes", "text[^1]\n\n[^1]: note", "<p>text^1</p>\n"},
        {"block quote and hard break", "> quote  \nnext",
         "<blockquote>\n<p>quote<br />\nnext</p>\n</blockquote>\n"},
        {"NUL becomes U+FFFD", "a\0b"s,
         "<p>a\xEF\xBF\xBD"
         "b</p>\n"},
        {"malformed UTF-8 becomes U+FFFD", "a\xff z", "<p>a\xEF\xBF\xBD z</p>\n"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        // The cases share one assertion line, so the trace is what tells which row failed.
        // EXPECT_EQ does not stop the loop, and the later rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_markdown_html(c.markdown).html, c.html);
    }
}

// One row of the plain-text table. The rows state what the copied text leaves out, which differs
// from the HTML: an inline <b> is shown escaped there but adds nothing here.
struct PlainCase {
    const char* name;
    std::string markdown;
    std::string plain;
};

// Blocks are joined by one line feed, and trailing line feeds are cut. A code block already ends
// in its own line feed, so "code\n\n" followed by "after" gives "code\n\nafter" with no extra one.
// A thematic break brings a line feed of its own before "---", which is why it starts with one
// even when it stands alone.
TEST(MarkdownPlainText, Table) {
    const std::vector<PlainCase> cases = {
        {"text and inline code, emphasis dropped", "**bold** `a <b>` &amp; \\*", "bold a <b> & *"},
        {"raw HTML adds nothing", "x <b>tag</b>\n\n<div>\nblock\n</div>\n\nafter", "x tag\nafter"},
        {"two paragraphs: one line feed", "p1\n\np2", "p1\np2"},
        {"soft and hard breaks", "one\ntwo  \nthree\\\nfour", "one\ntwo\nthree\nfour"},
        {"checked task item", "- [x] done", "[x] done"},
        {"task list", "- [x] a\n- [ ] b\n- plain", "[x] a\n[ ] b\nplain"},
        {"loose list", "- a\n\n- b", "a\nb"},
        {"heading then thematic break", "# Head\n\n---", "Head\n\n---"},
        {"thematic break alone", "***", "\n---"},
        {"code block keeps its lines", "```\ncode\n\n```\nafter", "code\n\nafter"},
        {"empty code block", "```\n```", ""},
        {"block quote", "> a\n>\n> b", "a\nb"},
        {"table cells run together", "| a | b |\n|---|---|\n| c | d |", "abcd"},
        {"links, images and e-mail autolinks keep their text",
         "[link](https://e.com) and ![img](https://i) and <u@e.com> and [x](javascript:y)",
         "link and img and u@e.com and x"},
        {"strikethrough text", "~~old~~ new", "old new"},
        {"heading attributes removed", "# Title {#id}", "Title"},
        {"trailing line feeds removed", "a\n\n\n", "a"},
        {"blank text", "   \n  ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares only plain_text; the same call also builds the HTML, which the table above
        // covers.
        EXPECT_EQ(render_markdown_html(c.markdown).plain_text, c.plain);
    }
}

// Tests both sides of the boundary with the same opening bytes, so the difference in output comes
// from the length alone.
TEST(MarkdownLimit, LongerThan4096BytesIsEscapedNotParsed) {
    const std::string head = "**b** <i>";
    // The head is 9 bytes, so 4087 letters bring the text to 4096 and 4088 bring it to 4097.
    const std::string at_limit = head + std::string(4096 - head.size(), 'x');
    const std::string over = head + std::string(4097 - head.size(), 'x');
    // Fatal assertions, since the expectations below mean nothing if the two texts do not sit
    // exactly on either side of the limit.
    ASSERT_EQ(at_limit.size(), 4096u);
    ASSERT_EQ(over.size(), 4097u);

    const auto parsed = render_markdown_html(at_limit);
    EXPECT_EQ(parsed.html,
              "<p><strong>b</strong> &lt;i&gt;" + std::string(4096 - head.size(), 'x') + "</p>\n");
    // Parsing drops both the asterisks and the inline tag, leaving "b", the space and the letters.
    EXPECT_EQ(parsed.plain_text, "b " + std::string(4096 - head.size(), 'x'));

    const auto escaped = render_markdown_html(over);
    // The asterisks survive and there is neither a <p> nor a final line feed, which shows that the
    // parser was not used.
    EXPECT_EQ(escaped.html, "**b** &lt;i&gt;" + std::string(4097 - head.size(), 'x'));
    // The copy text is the source unchanged, including the <i> that the parsed path would drop.
    EXPECT_EQ(escaped.plain_text, over);

    // The limit counts bytes: 2048 two-byte letters are exactly at it.
    std::string letters;
    // Each round appends one letter of two bytes, C3 A9 in UTF-8, for 4096 bytes in total.
    for (int i = 0; i < 2048; ++i) letters += "\xC3\xA9";
    EXPECT_EQ(render_markdown_html(letters).html, "<p>" + letters + "</p>\n");
    // One more byte makes 4097 bytes but only 2049 characters. A limit counted in characters would
    // still parse this and wrap it in <p>.
    EXPECT_EQ(render_markdown_html(letters + "&").html, letters + "&amp;");

    // Only &, < and > are escaped, and nothing wraps the text.
    const std::string quotes = std::string(4097, '"') + "'&<>\n\n# x";
    // The parsed path writes a double quote as &quot;, so the bare quotes here tell the two paths
    // apart. The "# x" after the blank line stays text instead of becoming a heading.
    EXPECT_EQ(render_markdown_html(quotes).html, std::string(4097, '"') + "'&amp;&lt;&gt;\n\n# x");
}

TEST(MarkdownLimit, LongTextsNearTheLimit) {
    // Many blocks up to the limit are all rendered.
    std::string list;
    while (list.size() + 12 <= 4096) list += "- [item](x)\n";
    // Each item is 12 bytes, so the list stops at 341 items and 4092 bytes, still within the
    // limit. The destination "x" is not an accepted link, which leaves just the word inside each
    // <li>.
    const auto rendered = render_markdown_html(list);
    std::size_t items = 0;
    // The search resumes one byte after the start of the last match; without that step it would
    // find the same item forever.
    for (std::size_t pos = 0; (pos = rendered.html.find("<li>item</li>", pos)) != std::string::npos;
         ++pos) {
        ++items;
    }
    // 4092 / 12 = 341, so an item lost near the end of the text changes the count.
    EXPECT_EQ(items, list.size() / 12);

    // Deep nesting and long runs of delimiters stay cheap and well formed.
    const std::string quotes = std::string(4000, '>') + " deep";
    // 4000 markers and 5 more bytes stay under the limit, so this nesting does go through the
    // parser.
    const auto nested = render_markdown_html(quotes);
    // The quote levels add no characters or line feeds of their own to the copied text.
    EXPECT_EQ(nested.plain_text, "deep");
    EXPECT_NE(nested.html.find("<p>deep</p>"), std::string::npos);
    // The units are one or two bytes long and both lengths divide 4096, so each run is exactly at
    // the limit and is parsed, not merely escaped.
    for (const char* unit : {"*", "[", "![", "~", "`", "<", "|", "{"}) {
        std::string run;
        while (run.size() + std::string(unit).size() <= 4096) run += unit;
        const auto r = render_markdown_html(run);
        // The unit is printed on failure because the loop sets no trace.
        EXPECT_FALSE(r.html.empty()) << unit;
        // None of these runs forms a complete link, so an <a> here would mean the parser had
        // invented one.
        EXPECT_EQ(r.html.find("<a"), std::string::npos) << unit;
    }

    // A text of a megabyte is only escaped.
    const std::string huge(1 << 20, '<');
    const auto escaped = render_markdown_html(huge);
    // Each "<" becomes the four bytes of "&lt;", so 1048576 bytes of input give 4194304 bytes of
    // HTML, with no wrapper around them.
    EXPECT_EQ(escaped.html.size(), huge.size() * 4);
    EXPECT_EQ(escaped.plain_text, huge);
}

}  // namespace
