// libFuzzer target over the readers of Noise handshake and transport messages and the
// new device's reading of the issuer's message 2. The first input byte picks where the
// rest goes:
//   0  message 1 read by a responder, which then answers;
//   1  message 2 read by an initiator;
//   2  message 3 read by a responder after an honest first half;
//   3  a transport message after an honest handshake;
//   4  the payload of an honest issuer's message 2, read by the new device;
//   5  raw message 2 read by the new device.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quorvel/crypto/link_handshake.hpp"
#include "quorvel/crypto/noise.hpp"

using namespace quorvel;
using namespace quorvel::crypto;

namespace {

// Feeds one input to one point of the handshake, after bringing both honest sides to the state in
// which that message is due. Refusals of the fuzzed bytes are normal and ignored; a crash, or a
// require on an honest step or on what must follow an accepted message, ends the run. Modes 4 and
// 5 share one link code, so target and issuer agree on the prologue.
constexpr std::uint64_t kNow = 1'781'000'000'000;

// Aborts so that libFuzzer records the input, and unlike assert it stays active when NDEBUG is
// defined.
void require(bool condition) {
    if (!condition) std::abort();
}

std::array<std::uint8_t, 32> key(std::uint8_t v) {
    std::array<std::uint8_t, 32> k;
    k.fill(v);
    return k;
}

// Fixed static and ephemeral keys make the honest messages of modes 0 to 3 the same on each run,
// so a saved input meets the same state again.
NoiseHandshake side(NoiseRole role, ByteView prologue, std::uint8_t s, std::uint8_t e) {
    const auto ephemeral = key(e);
    return std::move(*NoiseHandshake::create(*parse_noise_protocol(kNoiseProtocolName), role,
                                             prologue, key(s), ephemeral));
}

const trust::ManualLinkCode& link_code() {
    static const trust::ManualLinkCode code = [] {
        trust::ManualLinkCode c;
        c.origin = "https://link.example";
        c.account_id.bytes.fill(0xA1);
        c.link_id.bytes.fill(0x1C);
        c.capability.fill(0x5A);
        return c;
    }();
    return code;
}

Result<TargetHandshake> start_target() {
    LocalIdentityKeys keys;
    keys.device_id.bytes.fill(0xD7);
    keys.ed25519.fill(1);
    keys.curve25519.fill(2);
    keys.fallback_key.fill(3);
    const auto& code = link_code();
    return start_target_noise_handshake(code, keys, trust::link_capability_hash(code),
                                        *trust::hash_origin(code.origin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The remainder maps each byte value to a mode, for example 255 to 3. An input of one byte
    // leaves an empty body, which is a valid case.
    const std::uint8_t mode = data[0] % 6;
    const ByteView body(data + 1, size - 1);

    switch (mode) {
        case 0: {
            auto responder = side(NoiseRole::responder, {}, 2, 4);
            // Reading message 1 does no key agreement; the fuzzed ephemeral key is first used in
            // the answer, where a low-order key is refused.
            if (responder.read_message(body).ok()) (void)responder.write_message({});
            break;
        }
        case 1: {
            auto initiator = side(NoiseRole::initiator, {}, 1, 3);
            (void)initiator.write_message({});
            if (initiator.read_message(body).ok()) {
                // An accepted message 2 has delivered the responder's static key, which writing
                // message 3 then needs.
                require(initiator.remote_static().has_value());
                (void)initiator.write_message({});
            }
            break;
        }
        case 2:
        case 3: {
            auto initiator = side(NoiseRole::initiator, {}, 1, 3);
            auto responder = side(NoiseRole::responder, {}, 2, 4);
            auto m1 = initiator.write_message({});
            require(responder.read_message(*m1).ok());
            auto m2 = responder.write_message({});
            require(initiator.read_message(*m2).ok());
            // The halves part here: mode 2 offers the body as message 3, while mode 3 finishes
            // honestly and keeps the body for the transport.
            if (mode == 2) {
                if (responder.read_message(body).ok()) {
                    require(responder.is_finished());
                    require(std::move(responder).into_transport().ok());
                }
                break;
            }
            auto m3 = initiator.write_message({});
            require(responder.read_message(*m3).ok());
            auto transport = std::move(responder).into_transport();
            require(transport.ok());
            (void)transport->decrypt(body);
            break;
        }
        case 4: {
            auto target = start_target();
            require(target.ok());
            const auto& code = link_code();
            const auto prologue = trust::noise_prologue(
                code.link_id, trust::link_capability_hash(code), *trust::hash_origin(code.origin));
            auto issuer = side(NoiseRole::responder, prologue, 2, 4);
            require(issuer.read_message(target->message1).ok());
            // Encrypting the body as an honest issuer carries it past the tag check to the hello
            // parser, which raw bytes would hardly reach.
            auto m2 = issuer.write_message(body);
            // A body above 65535 - 96 = 65439 bytes does not fit in message 2, so refusing it is
            // correct and no finding.
            if (!m2.ok()) break;
            auto result = read_issuer_noise_message(std::move(*target), *m2, code.account_id, kNow);
            if (result.ok()) {
                require(result->message3.size() == 163);
                // When the target accepts, the issuer must be able to finish with its answer.
                require(issuer.read_message(result->message3).ok());
            }
            break;
        }
        case 5: {
            auto target = start_target();
            require(target.ok());
            (void)read_issuer_noise_message(std::move(*target), body, link_code().account_id, kNow);
            break;
        }
    }
    return 0;
}
