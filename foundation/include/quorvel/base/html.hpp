#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Text made safe to place in HTML body text: "&", "<" and ">" become their entities and
// nothing else changes (no element around it, quotes kept: it is never an attribute).
std::string escape_html_text(std::string_view text);

}  // namespace quorvel
