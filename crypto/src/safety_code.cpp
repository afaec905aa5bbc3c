/*
 * Turns two Ed25519 key texts into a short code people can compare, the peer's key coming from the
 * identity's pins; an unpinned peer is an error.
 */
#include "quorvel/crypto/safety_code.hpp"

#include "codec.hpp"

namespace quorvel::crypto {

std::string safety_code_of(std::string_view own_ed25519, std::string_view peer_ed25519) {
    // std::string_view compares as unsigned bytes through char_traits<char>::compare,
    // which is memcmp-based: a prefix sorts first.
    std::string_view first = own_ed25519;
    std::string_view second = peer_ed25519;
    // Sorting the pair makes both devices hash the same text, whichever key is their own.
    if (second < first) std::swap(first, second);
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    const auto digest = detail::sha256(as_bytes(joined));
    // Twelve digest bytes give 24 hex digits, which fill the six groups of four below exactly.
    const std::string hex = detail::hex_lower(std::span<const std::uint8_t>(digest.data(), 12));
    std::string code;
    for (std::size_t group = 0; group < 6; ++group) {
        if (group != 0) code.push_back(' ');
        code.append(hex, group * 4, 4);
    }
    return code;
}

Result<std::string> compute_safety_code(const E2eeIdentity& identity, const Uuid& peer_device_id) {
    auto pin = identity.peer_pins.find(peer_device_id);
    if (pin == identity.peer_pins.end()) return Error("peer identity is not pinned");
    return safety_code_of(identity.public_bundle.ed25519, pin->second.ed25519);
}

}  // namespace quorvel::crypto
