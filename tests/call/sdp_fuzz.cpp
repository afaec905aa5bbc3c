// Feeds arbitrary text to the checks of a peer's session description and candidates, and
// to the filter of candidates that name hosts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "call/sdp_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quorvel::call::check_session_description(text);
    (void)quorvel::call::check_ice_candidate(text);
    (void)quorvel::call::candidate_names_host(text);
    (void)quorvel::call::without_host_name_candidates(text);
    return 0;
}
