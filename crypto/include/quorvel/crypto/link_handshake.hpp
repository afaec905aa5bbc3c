#pragma once
// The new device's side of the device-link handshake: it starts a Noise XX handshake
// as initiator, reads the issuer's hello from message 2, answers with its own hello in
// message 3 and derives the eight words both devices show for comparison.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto/noise.hpp"
#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/link_code.hpp"
#include "quorvel/trust/link_transcript.hpp"

namespace quorvel::crypto {

// The words of the short authentication string, indexed by five bits. Both devices of a
// link must use this same list in this order.
inline constexpr std::array<std::string_view, 32> kLinkSasWords = {
    "acid", "bake", "calm", "dove", "echo", "fern", "gift", "hawk",  //
    "iris", "jade", "kite", "lamp", "mint", "nest", "oak",  "pear",  //
    "quay", "reed", "sand", "tide", "unit", "vine", "wolf", "yarn",  //
    "zinc", "bolt", "cork", "dune", "frog", "glow", "harp", "lime",  //
};

inline constexpr std::string_view kLinkSasInfo = "ZELT1/link-sas";

using LinkSasWords = std::array<std::string_view, 8>;

// Eight 5-bit indices of the 40 bits, the most significant first.
std::array<std::uint8_t, 8> link_sas_indices(std::span<const std::uint8_t, 5> bytes);

// HKDF-SHA256 with the transcript hash as salt, the handshake hash as key material and
// "ZELT1/link-sas" as info, 5 bytes, cut into eight word indices. Error: "HKDF output
// failed".
Result<LinkSasWords> link_sas_words(const trust::LinkTranscript& transcript);

// "w1-w2-w3-w4 / w5-w6-w7-w8".
std::string format_link_sas(const LinkSasWords& words);

// The digest under "ZELT1/bundle" of this device's 114-byte canonical key bundle.
trust::Hash32 local_bundle_digest(const LocalIdentityKeys& keys);

// Between message 1 and message 2. Owns the initiator's handshake state (keys wiped on drop).
struct TargetHandshake {
    trust::ManualLinkCode code;
    NoiseHandshake noise;
    trust::Hash32 bundle_digest{};
    Bytes message1;  // 32 bytes: the ephemeral key
};

// The finished handshake: message 3 to send, the words and the transport state.
struct TargetLinkResult {
    Bytes message3;
    std::string sas;
    NoiseTransport transport;
    trust::LinkTranscript transcript;
};

// Checks the caller's hashes against the code, draws the static key, builds the initiator
// over the link's prologue and writes message 1. Errors: the origin error,
// "target Noise bootstrap binding mismatch", "generate target Noise static key",
// "parse Noise protocol", or the Noise implementation's text.
Result<TargetHandshake> start_target_noise_handshake(const trust::ManualLinkCode& code,
                                                     const LocalIdentityKeys& keys,
                                                     const trust::Hash32& capability_hash,
                                                     const trust::Hash32& origin_hash);

// Reads message 2 and the issuer's hello, writes message 3 with this device's hello,
// derives the words and switches to transport. Errors: "invalid issuer Noise message",
// "issuer Noise payload has invalid length", "invalid issuer hello", the origin error,
// "issuer Noise hello binding mismatch", "HKDF output failed", or the Noise
// implementation's text.
Result<TargetLinkResult> read_issuer_noise_message(TargetHandshake&& handshake, ByteView message2,
                                                   const Uuid& device_id, std::uint64_t now_ms);

}  // namespace quorvel::crypto
