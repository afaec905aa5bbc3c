#pragma once
// Our own checks of a peer's session description and ICE candidates. The WebRTC
// element accepts almost anything (plain garbage parses as an empty offer, a broken
// candidate is dropped without a word), so outside text is checked here first and
// refused with a clear error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::call {

// What the peer connection needs to know of a checked description.
struct SdpSummary {
    // The "a=mid" value of each m-line, in order (absent when the line has none).
    std::vector<std::optional<std::string>> mids;
    // The payload type of Opus on the first audio m-line that offers it.
    std::optional<int> opus_payload_type;
};

// Checks that `sdp` is a session description: no NUL byte, a leading "v=0" line, a
// parse without error and at least one complete m-line.
Result<SdpSummary> check_session_description(std::string_view sdp);

// The media lines a description of one of our calls may have: the one audio line. A peer's
// offer with more would make the element set up a transport for each of them.
inline constexpr std::size_t kCallMediaLines = 1;

// Checks the text of a remote ICE candidate ("candidate:" attribute value, optionally
// with the "a=" prefix) against the candidate grammar. The empty text (end of
// candidates) passes.
Status check_ice_candidate(std::string_view candidate);

// Whether a candidate ("candidate:" attribute value, optionally with the "a=" prefix) names
// its address or related address by anything but an IPv4 or IPv6 literal. The element would
// look such a name up in DNS, a lookup the peer chooses, so such candidates are dropped.
bool candidate_names_host(std::string_view candidate);

// The description without its candidate lines that name a host (see above). A line counts
// as a candidate when the SDP reader the element uses reads it as one, whatever blanks
// stand after its "a=".
std::string without_host_name_candidates(std::string_view sdp);

}  // namespace quorvel::call
