#pragma once
// Absolute URLs read the way browsers read them: the basic URL parser of the WHATWG URL
// Standard, without a base URL, as far as the external-link check needs it. It gives the
// scheme, the credentials, the host and port and the path, each serialised as the standard
// serialises it. Query and fragment only end the path and are not kept: the standard's
// query and fragment states never fail, so they cannot change whether a text parses.
//
// Host names go through UTS #46 (ICU) with the standard's options: non-transitional,
// CheckBidi and CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

struct ParsedUrl {
    std::string scheme;    // ASCII lower case, without the ":"
    std::string username;  // percent-encoded, as serialised
    std::string password;
    // Absent when the URL has no host; otherwise a domain in ASCII, a dotted IPv4 address,
    // an IPv6 address in brackets, or (other than for http, https, ws, wss and ftp) an
    // opaque host, which may be empty.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when none was given or it is the default
    // The path as serialised: an opaque path as it stands ("mailto:a@b" gives "a@b"), or
    // "/" before each segment.
    std::string path;
    bool opaque_path = false;
};

// The URL the text denotes, or nullopt when the standard's parser fails on it. Text that is
// not well-formed UTF-8 fails too, and so does every "file" URL: its host and path rules are
// not written here, and no caller accepts one.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// An IPv6 address in the standard's textual form (without brackets), as eight 16-bit pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_address(std::string_view text);

}  // namespace quorvel::app
