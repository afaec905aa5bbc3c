/*
 * Encodes and decodes the fixed-layout byte objects of device linking: the Noise prologue, the two
 * hello payloads and the transcript that gets hashed. Writer appends fields in call order and the
 * read helpers pick them out at fixed offsets, both big-endian. Since these bytes feed hashes and
 * a handshake, changing the order or width of a field breaks agreement with a peer that uses the
 * old layout.
 */
#include "quorvel/trust/link_transcript.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace quorvel::trust {
namespace {

constexpr std::string_view kPrologueTag = "ZELT1/noise-prologue";
constexpr std::uint8_t kIssuerHelloKind = 1;
constexpr std::uint8_t kTargetHelloKind = 2;

// Appends fields to a fixed-size byte object, big-endian.
template <std::size_t N>
class Writer {
  public:
    // Keeps a reference, so the array must outlive the writer. Nothing compares the position with
    // N, so the fields a caller appends must add up to no more than the array size.
    explicit Writer(std::array<std::uint8_t, N>& out) : out_(out) {}
    Writer& u8(std::uint8_t v) {
        out_[at_++] = v;
        return *this;
    }
    Writer& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xFF); }
    Writer& u64(std::uint64_t v) {
        // Starts with the top byte, shift 56, and ends with the lowest, which is the order
        // read_u64 expects.
        for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Writer& bytes(ByteView b) {
        std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ += b.size();
        return *this;
    }
    Writer& uuid(const Uuid& id) { return bytes(id.bytes); }
    std::size_t written() const { return at_; }

  private:
    std::array<std::uint8_t, N>& out_;
    std::size_t at_ = 0;
};

std::uint64_t read_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Like the other read helpers it takes a bare pointer, so the caller must have checked the length
// first.
template <std::size_t N>
std::array<std::uint8_t, N> read_array(const std::uint8_t* p) {
    std::array<std::uint8_t, N> out;
    std::copy_n(p, N, out.begin());
    return out;
}

Uuid read_uuid(const std::uint8_t* p) {
    Uuid id;
    id.bytes = read_array<16>(p);
    return id;
}

}  // namespace

// Both ids are hashed along with the capability, which ties the result to this one account and
// link.
Hash32 link_capability_hash(const Uuid& account_id, const Uuid& link_id,
                            const std::array<std::uint8_t, 32>& capability) {
    return labelled_hash(labels::kCapabilityHash, {ByteView(account_id.bytes),
                                                   ByteView(link_id.bytes), ByteView(capability)});
}

// Noise mixes the prologue into the handshake hash, so two sides that disagree on link, capability
// hash or origin hash cannot complete the handshake. The tag is preceded by its length, 20.
std::array<std::uint8_t, kNoisePrologueSize> noise_prologue(const Uuid& link_id,
                                                            const Hash32& capability_hash,
                                                            const Hash32& origin_hash) {
    std::array<std::uint8_t, kNoisePrologueSize> out{};
    Writer w(out);
    w.u16(static_cast<std::uint16_t>(kPrologueTag.size()))
        .bytes(as_bytes(kPrologueTag))
        .u16(1)
        .uuid(link_id)
        .bytes(capability_hash)
        .bytes(origin_hash);
    return out;
}

Result<IssuerHello> parse_issuer_hello(ByteView payload) {
    // The exact length check is what allows the unchecked reads at fixed offsets below.
    if (payload.size() != kIssuerHelloSize) {
        return make_error("issuer Noise payload has invalid length");
    }
    const std::uint8_t* p = payload.data();
    // Byte 0 is the message kind; bytes 1 and 2 are the version as a big-endian number, which must
    // be 1.
    if (p[0] != kIssuerHelloKind || p[1] != 0 || p[2] != 1) {
        return make_error("invalid issuer hello");
    }
    IssuerHello hello;
    // Each offset is the previous one plus that field's width: 3 + 16 = 19, and 51 + 32 = 83. The
    // last field ends at 171.
    hello.account_id = read_uuid(p + 3);
    hello.link_id = read_uuid(p + 19);
    hello.issuer_device_id = read_uuid(p + 35);
    hello.issuer_bundle_digest = read_array<32>(p + 51);
    hello.trust_sequence = read_u64(p + 83);
    hello.trust_head_hash = read_array<32>(p + 91);
    hello.revocation_epoch = read_u64(p + 123);
    hello.origin_hash = read_array<32>(p + 131);
    hello.expires_at_ms = read_u64(p + 163);
    return hello;
}

Status check_issuer_hello(const IssuerHello& hello, const ManualLinkCode& code,
                          const Hash32& origin_hash, std::uint64_t now_ms) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Stops at the largest value instead of wrapping, since a wrapped limit would be small and
    // refuse every valid expiry.
    const std::uint64_t latest =
        now_ms > kMax - kLinkHelloMaxAheadMs ? kMax : now_ms + kLinkHelloMaxAheadMs;
    // Ids and origin must match the code the user entered. An expiry equal to now is already too
    // late, while one exactly at the limit still passes. One message covers all mismatches.
    const bool bound = hello.account_id == code.account_id && hello.link_id == code.link_id &&
                       hello.origin_hash == origin_hash && hello.expires_at_ms > now_ms &&
                       hello.expires_at_ms <= latest;
    if (!bound) return make_error("issuer Noise hello binding mismatch");
    return {};
}

std::array<std::uint8_t, kTargetHelloSize> encode_link_hello(const Uuid& link_id,
                                                             const Uuid& device_id,
                                                             const Hash32& bundle_digest,
                                                             const Hash32& origin_hash) {
    std::array<std::uint8_t, kTargetHelloSize> out{};
    Writer w(out);
    // The kind byte sets this apart from an issuer hello, which starts with 1.
    w.u8(kTargetHelloKind)
        .u16(1)
        .uuid(link_id)
        .uuid(device_id)
        .bytes(bundle_digest)
        .bytes(origin_hash);
    return out;
}

std::array<std::uint8_t, kLinkTranscriptSize> encode_link_transcript(const LinkTranscript& t) {
    std::array<std::uint8_t, kLinkTranscriptSize> out{};
    Writer w(out);
    // No field carries a length, because all have fixed widths and the order alone tells them
    // apart.
    w.u16(1)
        .uuid(t.account_id)
        .uuid(t.link_id)
        .bytes(t.capability_hash)
        .uuid(t.issuer_device_id)
        .bytes(t.issuer_bundle_digest)
        .uuid(t.target_device_id)
        .bytes(t.target_bundle_digest)
        .bytes(t.handshake_hash)
        .u64(t.trust_sequence)
        .bytes(t.trust_head_hash)
        .u64(t.revocation_epoch)
        .bytes(t.origin_hash)
        .u64(t.expires_at_ms);
    return out;
}

// Hashes the encoded form under its own label, so both sides get the same value only if every
// transcript field agrees.
Hash32 link_transcript_hash(const LinkTranscript& t) {
    const auto bytes = encode_link_transcript(t);
    return labelled_hash(labels::kLinkTranscript, {ByteView(bytes)});
}

}  // namespace quorvel::trust
