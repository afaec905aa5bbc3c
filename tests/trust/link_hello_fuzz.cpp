// libFuzzer target over the issuer hello of a device link: the reader and the binding
// check against a fixed link code. The first eight input bytes are "now" in
// milliseconds; the rest is the hello.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quorvel/trust/link_transcript.hpp"

using namespace quorvel;
using namespace quorvel::trust;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t now = 0;
    for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
    const ByteView payload(data + 8, size - 8);

    static const ManualLinkCode code = [] {
        ManualLinkCode c;
        c.origin = "https://link.example";
        c.account_id.bytes.fill(0xA1);
        c.link_id.bytes.fill(0x1C);
        c.capability.fill(0x5A);
        return c;
    }();
    static const Hash32 origin_hash = *hash_origin(code.origin);

    auto hello = parse_issuer_hello(payload);
    if (!hello.ok()) {
        require(payload.size() != kIssuerHelloSize || payload[0] != 1 || payload[1] != 0 ||
                payload[2] != 1);
        return 0;
    }
    require(payload.size() == kIssuerHelloSize);
    auto bound = check_issuer_hello(*hello, code, origin_hash, now);
    if (bound.ok()) {
        require(hello->account_id == code.account_id && hello->link_id == code.link_id);
        require(hello->expires_at_ms > now && hello->expires_at_ms - now <= kLinkHelloMaxAheadMs);
    }
    LinkTranscript t;
    t.account_id = hello->account_id;
    t.link_id = hello->link_id;
    t.issuer_device_id = hello->issuer_device_id;
    t.expires_at_ms = hello->expires_at_ms;
    (void)link_transcript_hash(t);
    return 0;
}
