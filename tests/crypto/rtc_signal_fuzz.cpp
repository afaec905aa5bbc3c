// libFuzzer target over the readers of call signals: the signaling envelope as it comes off
// the websocket, and the inside of an authenticated frame (length prefix and JSON). The
// first byte picks the reader; the rest is its input.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/crypto/rtc_signal.hpp"

using namespace quorvel;
using namespace quorvel::crypto;

namespace {

struct Fixture {
    CallSecret secret;
    Uuid own;
    Uuid peer;
    std::uint64_t sequence = 0;

    Fixture() {
        secret.version = 1;
        secret.call_id = *Uuid::parse("ca110000-0000-4000-8000-000000000001");
        secret.conversation_id = *Uuid::parse("c0000000-0000-4000-8000-00000000000c");
        secret.key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
        own = *Uuid::parse("b0b00000-0000-4000-8000-000000000002");
        peer = *Uuid::parse("a11ce000-0000-4000-8000-000000000001");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            RtcSignalInbox inbox(fixture.secret, fixture.own, fixture.peer);
            (void)inbox.receive(text);
            break;
        }
        case 1: {
            (void)read_rtc_signal_envelope(text);
            break;
        }
        default: {
            // Seal the input as the plaintext, so the reader behind authentication runs.
            std::vector<std::uint8_t> plain(data + 1, data + size);
            if (plain.size() % 2 != 0) plain.push_back(0);
            if (plain.size() < 2 || plain.size() > 32768) return 0;
            auto frame =
                encrypt_call_frame(fixture.secret, fixture.peer, ++fixture.sequence, plain);
            if (frame) (void)open_rtc_signal(fixture.secret, fixture.peer, *frame);
            break;
        }
    }
    return 0;
}
