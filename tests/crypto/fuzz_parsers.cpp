// libFuzzer target over everything that reads outside bytes in the encryption code:
// envelope, bound-content, bundle and snapshot records, envelope opening and call
// frames. The first byte picks the reader; the rest is its input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto/snapshot.hpp"

using namespace quorvel;
using namespace quorvel::crypto;

namespace {

// Cases 4 and 5 need a receiving identity, a sender's public keys and a call secret before they
// can run, so those are built here and shared by all inputs. The cases that only parse text do not
// touch it.
struct Fixture {
    E2eeIdentity identity;
    trust::DeliveryKeyBundle sender;
    CallSecret secret;
    Uuid conversation;
    Uuid event;

    Fixture() {
        conversation = *Uuid::parse("c0000000-0000-4000-8000-00000000000c");
        event = *Uuid::parse("e0000000-0000-4000-8000-00000000000e");
        identity = std::move(
            *create_device_identity(*Uuid::parse("b0b00000-0000-4000-8000-000000000002")));
        auto peer = std::move(
            *create_device_identity(*Uuid::parse("a11ce000-0000-4000-8000-000000000001")));
        auto keys = *parse_local_identity_keys(peer);
        // The fields are filled by position: device id, signing key, identity key, fallback key.
        // Only the peer's decoded public keys are kept; its private account is dropped when the
        // constructor ends.
        sender = {peer.device_id, keys.ed25519, keys.curve25519, keys.fallback_key};
        secret.version = 1;
        secret.call_id = *Uuid::parse("ca110000-0000-4000-8000-000000000001");
        secret.conversation_id = conversation;
        secret.key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first call and kept for the life of the process, so key creation is not
    // repeated for each input.
    static Fixture fixture;
    // An empty input has no selector byte. Without this return, size - 1 would wrap to the largest
    // size_t and data[0] would read past the end.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    // The remainder maps every byte to a case: 0, 6 and 252 reach case 0, and 255 reaches case 3.
    // A new reader needs a larger modulus, which also changes the case that saved inputs select.
    switch (data[0] % 6) {
        case 0:
            (void)read_olm_envelope(text);
            break;
        case 1:
            (void)read_bound_content(text);
            break;
        case 2:
            // The bundle's own device id is passed as the expected one, so an id mismatch cannot
            // stop the input before the key and signature checks.
            if (auto b = read_device_key_bundle(text); b.ok()) {
                (void)verify_device_key_bundle(*b, b->device_id);
            }
            break;
        case 3: {
            std::array<std::uint8_t, 32> key{};
            (void)restore_encrypted_snapshot(text, key);
            break;
        }
        case 4:
            (void)open_trusted_device_envelope(fixture.identity, fixture.sender, text,
                                               fixture.conversation, fixture.event);
            break;
        case 5:
            (void)decrypt_call_frame(fixture.secret, fixture.sender.device_id, bytes);
            break;
    }
    // Results are thrown away because a rejected input is a normal outcome here; a finding is a
    // crash or a sanitizer report.
    return 0;
}
