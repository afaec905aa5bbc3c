// The external-link check over a table of links. Each row keeps two expected answers: what
// the written rule gives on the WHATWG reading of the link (`standard`), and the final answer,
// which also needs Qt's reading to agree (`accepted`). When node is installed its URL parser
// (an independent implementation of the WHATWG standard) reads every row too: its parts must
// equal ours, and the rule applied to its parts must give `standard`.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/reading/rendering.hpp"
#include "markdown/link_check.hpp"
#include "markdown/url.hpp"

namespace {

using namespace quorvel::app;
using namespace std::string_literals;

struct LinkCase {
    std::string link;
    bool standard;  // the rule on the standard's reading
    bool accepted;  // check_external_link: the rule, and Qt reads the link alike
};

const std::vector<LinkCase>& link_cases() {
    static const std::vector<LinkCase> cases = {
        // White space at the ends is trimmed; what remains may hold no control character.
        {"", false, false},
        {" \t\n", false, false},
        {"\n\thttps://example.com/\t\n", true, true},
        {"\u3000https://example.com\u2003", true, true},
        {"https://example.com/\u0085", true, true},  // NEL is white space: trimmed
        {"https://exa\u0001mple.com", false, false},
        {"https://example.com/a\tb", false, false},
        {"https://example.com/\x7f", false, false},
        {"https://example.com/a\u0085b", false, false},
        {"https://example.com/a\u009fb", false, false},
        {"https://example.com/a\u00a0b", true, true},  // U+00A0 is no control character
        {"https://example.com/\xff", false, false},    // not UTF-8
        {"https://example.com/a b", true, true},
        {"https://exa mple.com", false, false},

        // http and https: a host and no credentials.
        {"https://example.com", true, true},
        {"HTTP://EXAMPLE.COM/Path", true, true},
        {"http://example.com:8080/x?q=1#frag", true, true},
        {"https://example.com/<script>", true, true},
        {"https://user@example.com", false, false},
        {"https://user:secret@example.com", false, false},
        {"https://:secret@example.com", false, false},
        {"https://a@b@example.com", false, false},
        {"https://@example.com", true, true},
        {"https://:@example.com", true, true},
        {"https://evil.com#@example.com", true, true},
        {"https://", false, false},
        {"https:", false, false},
        {"https://:443", false, false},
        {"https://example.com:99999", false, false},
        {"https://example.com:0x50", false, false},
        {"https://example.com:", true, true},
        {"https://exa_mple.com", true, true},
        {"https://example.com.", true, true},
        {"https://ex%61mple.com/", true, true},
        {"https://ex%2561mple.com/", false, false},
        {"https://exa%00mple.com/", false, false},
        {"https://a%2fb.com/", false, false},
        {"https://exa<mple.com", false, false},
        {"https://example.com/%2e%2E/x", true, true},
        // The standard and Qt split these differently: refused.
        {"https:example.com", true, false},
        {"https:/example.com", true, false},
        {"https:\\\\example.com", true, false},
        {"https:///example.com", true, false},
        {"http://a\\b@c/", true, false},
        {"https://example.com\\@evil.com", true, false},
        {"https://a..b/", true, false},

        // IPv4 and IPv6 hosts.
        {"http://127.0.0.1/", true, true},
        {"http://0x7f.1/", true, true},
        {"http://2130706433/", true, true},
        {"http://0x/", true, false},  // the standard reads 0.0.0.0, Qt a name
        {"http://1.2.3.0x/", true, false},
        {"http://1.2.3.256/", false, false},
        {"http://1.2.3.4.5/", false, false},
        {"http://foo.1/", false, false},
        {"http://09.1/", false, false},
        {"http://[::1]/", true, true},
        {"http://[0:0:0:0:0:0:0:1]:8080/", true, true},
        {"http://[1:0:2:3:4:5:6:7]/", true, true},
        {"http://[::ffff:1.2.3.4]/", true, true},
        {"http://[::1/", false, false},
        {"http://[::1]x/", false, false},
        {"http://[1::2::3]/", false, false},
        {"http://[::1.2.3.256]/", false, false},
        {"http://[g::1]/", false, false},
        {"http://[1:2:3:4:5:6:7:8:9]/", false, false},

        // International names (UTS #46, non-transitional).
        {"https://Bücher.de/", true, true},
        {"https://xn--bcher-kva.de", true, true},
        {"https://faß.de", true, true},
        {"https://🙂.com", true, true},
        {"https://ＥＸＡＭＰＬＥ.com", true, true},
        {"https://%C3%BC.de", true, true},
        {"https://B%C3%BCcher.de/%C3%A4", true, true},  // as the view hands a rendered link back
        {"https://xn--a.com", false, false},
        {"https://xn--/", false, false},
        {"https://a\u200db.com", false, false},  // a joiner out of context; Qt would allow it
        {"https://%C2%AD/", false, false},       // maps to nothing
        {"https://%ff/", false, false},
        {"https://exa\uff0fmple.com", false, false},  // a full-width solidus becomes "/"
        {"https://\u0300a.com", false, false},

        // mailto: a path with "@".
        {"mailto:user@example.com", true, true},
        {"MAILTO:user@example.com", true, true},
        {"mailto:user@example.com?subject=hi", true, true},
        {"mailto:ü@example.com", true, true},
        {"mailto:nobody", false, false},
        {"mailto:", false, false},
        {"mailto:?to=user@example.com", false, false},
        {"mailto:/user@example.com", true, true},
        {"mailto:/user@example.com/..", false, false},
        {"mailto://host/user@example.com", true, true},
        {"mailto://u@host/x", false, false},
        {"mailto://u@host/user@example.com", true, false},  // Qt sees a user name
        {"mailto://u@/user@example.com", false, false},
        {"mailto://[::1/user@example.com", false, false},

        // Every other scheme, and texts without one.
        {"javascript:alert(1)", false, false},
        {"JavaScript:alert('a@b')", false, false},
        {"ftp://example.com/", false, false},
        {"file:///etc/passwd", false, false},
        {"data:text/html,<b>a@b</b>", false, false},
        {"tel:+123456", false, false},
        {"http+x://example.com", false, false},
        {"example.com", false, false},
        {"user@example.com", false, false},
        {"//example.com", false, false},
        {"/relative", false, false},
        {"1http://example.com", false, false},
        {"ht tp://example.com", false, false},
        {"https", false, false},
    };
    return cases;
}

// The rule of the check, applied to the standard's reading.
bool standard_answer(std::string_view link) {
    const auto text = link_text_to_parse(link);
    if (!text) return false;
    const auto url = parse_absolute_url(*text);
    return url && link_target_allowed(*url);
}

TEST(LinkCheck, Table) {
    for (const auto& c : link_cases()) {
        SCOPED_TRACE("link: " + c.link);
        EXPECT_EQ(standard_answer(c.link), c.standard);
        EXPECT_EQ(check_external_link(c.link), c.accepted);
    }
}

TEST(LinkCheck, ParsedParts) {
    struct PartsCase {
        std::string text;
        std::string host;
        std::string path;
        std::optional<std::uint16_t> port;
    };
    const std::vector<PartsCase> cases = {
        {"HTTPS://Ex%41mple.COM:443/a/./b/../c", "example.com", "/a/c", std::nullopt},
        {"http://0x7f.1:8080", "127.0.0.1", "/", 8080},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", "/", std::nullopt},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", "/", std::nullopt},
        {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", "/", std::nullopt},
        {"https://Bücher.de/ä", "xn--bcher-kva.de", "/%C3%A4", std::nullopt},
        {"mailto:a b@c", "", "a b@c", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_absolute_url(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->host.value_or(""), c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->port, c.port);
    }
}

// ---- node as an independent reader ----

std::optional<std::filesystem::path> find_node() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view dirs(path);
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(std::string(dirs.substr(0, colon))) / "node";
        std::error_code ec;
        if (!candidate.parent_path().empty() && std::filesystem::is_regular_file(candidate, ec) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string json_text(const boost::json::object& o, const char* key) {
    return std::string(o.at(key).as_string());
}

TEST(LinkCheck, AgreesWithNodeUrlParser) {
    const auto node = find_node();
    if (!node) {
        GTEST_SKIP() << "node is not installed: the table's expected answers were checked, "
                        "the comparison with node's URL parser is skipped";
    }
    const char* source_dir = std::getenv("QUORVEL_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    const std::filesystem::path script =
        std::filesystem::path(source_dir) / "tests" / "app" / "markdown" / "url_oracle.js";

    // Node reads what the check would parse: the rows that pass the first two steps.
    std::vector<const LinkCase*> rows;
    boost::json::array texts;
    for (const auto& c : link_cases()) {
        const auto text = link_text_to_parse(c.link);
        if (!text) {
            EXPECT_FALSE(c.standard) << c.link;
            continue;
        }
        rows.push_back(&c);
        texts.emplace_back(boost::json::string_view(text->data(), text->size()));
    }
    const std::filesystem::path input =
        std::filesystem::temp_directory_path() / ("quorvel-url-oracle-" + std::to_string(getpid()));
    {
        std::ofstream file(input, std::ios::binary);
        file << boost::json::serialize(texts);
    }
    const std::string output =
        run_and_read("'" + node->string() + "' '" + script.string() + "' '" + input.string() + "'");
    std::filesystem::remove(input);
    const boost::json::array answers = boost::json::parse(output).as_array();
    ASSERT_EQ(answers.size(), rows.size());

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const LinkCase& c = *rows[i];
        SCOPED_TRACE("link: " + c.link);
        const std::string_view text = *link_text_to_parse(c.link);
        const auto ours = parse_absolute_url(text);
        if (answers[i].is_null()) {
            EXPECT_FALSE(ours.has_value()) << "node fails to parse it, we do not";
            EXPECT_FALSE(c.standard);
            continue;
        }
        const boost::json::object& theirs = answers[i].as_object();
        const std::string protocol = json_text(theirs, "protocol");
        ParsedUrl node_url;
        node_url.scheme = protocol.substr(0, protocol.size() - 1);
        node_url.username = json_text(theirs, "username");
        node_url.password = json_text(theirs, "password");
        if (theirs.at("has_host").as_bool()) node_url.host = json_text(theirs, "hostname");
        node_url.path = json_text(theirs, "pathname");
        EXPECT_EQ(link_target_allowed(node_url), c.standard) << "the rule on node's reading";

        // File URLs are refused unparsed; node reads them, which changes no answer.
        if (node_url.scheme == "file") continue;
        ASSERT_TRUE(ours.has_value()) << "node parses it, we do not";
        EXPECT_EQ(ours->scheme, node_url.scheme);
        EXPECT_EQ(ours->username, node_url.username);
        EXPECT_EQ(ours->password, node_url.password);
        EXPECT_EQ(ours->host, node_url.host);
        EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", json_text(theirs, "port"));
        EXPECT_EQ(ours->path, node_url.path);
    }
}

}  // namespace
