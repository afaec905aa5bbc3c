#pragma once
// The steps of check_external_link (markdown.hpp), each on its own so that tests can hold
// them against an independent URL parser.

#include <optional>
#include <string_view>

#include "markdown/url.hpp"

namespace quorvel::app {

// The link without the Unicode white space at its ends; nullopt when nothing is left, when
// it is not well-formed UTF-8, or when a character below U+0020 or from U+007F to U+009F
// remains.
std::optional<std::string_view> link_text_to_parse(std::string_view link);

// Whether a parsed URL may be opened: http or https with a host and no user name or
// password, or mailto whose path holds an "@".
bool link_target_allowed(const ParsedUrl& url);

// Whether Qt's reading of the text (the one used when the window opens a link) sees the
// same scheme and host as `url` and no credentials at all.
bool qt_reads_link_alike(std::string_view text, const ParsedUrl& url);

}  // namespace quorvel::app
