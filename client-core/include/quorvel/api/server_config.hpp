#pragma once
// The server base address: compiled in, overridable with QUORVEL_SERVER_URL.

#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::api {

// True when `origin` is a canonical HTTPS origin: ASCII, at most 255 bytes, "https://" and a
// lower-case host of letters, digits, hyphens and dots, optionally ":" and a port other than
// 443 written without leading zeros; no trailing "/", path, query, fragment, user part or
// white space.
bool is_canonical_https_origin(std::string_view origin);

// The compiled-in default address.
std::string_view default_server_base_url();

// QUORVEL_SERVER_URL when set (even if empty), else the compiled-in default. The result must
// be a canonical HTTPS origin; otherwise the error names the offending value and its source.
Result<std::string> configured_server_base_url();

}  // namespace quorvel::api
