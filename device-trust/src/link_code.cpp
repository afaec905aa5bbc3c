/*
 * Packs an origin, two ids and a capability into a typed link code and reads it back. Building
 * lays the fields out as bytes, encodes them in Base32, cuts the symbols into groups of four and
 * adds a prefix. Parsing reverses this, then builds the code again from the parsed fields and
 * compares, so each set of fields has one accepted spelling apart from letter case and dashes
 * after the prefix.
 */
#include "quorvel/trust/link_code.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/base/utf8.hpp"
#include "quorvel/trust/canonical.hpp"

namespace quorvel::trust {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The value of one Crockford character after upper-casing; -1 outside the alphabet.
// '0'/'O' and '1'/'I'/'L' share values as Crockford reads them; the canonical check
// later refuses the look-alikes.
int crockford_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    switch (c) {
        case 'O':
            return 0;
        case 'I':
        case 'L':
            return 1;
        default:
            break;
    }
    // The search starts at the letters and stops before the terminating zero. U is not in the
    // alphabet and gives -1, as does a lower-case letter, so callers must upper-case first.
    const char* found = std::find(kAlphabet + 10, kAlphabet + 32, c);
    if (found == kAlphabet + 32) return -1;
    return static_cast<int>(found - kAlphabet);
}

std::string crockford_encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Rounds up to whole symbols: 1 byte needs 2, 5 bytes need 8.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 31]);
        }
        // Keeps only the bits not yet written, at most 4, so the next byte never pushes live bits
        // out of the buffer.
        buffer &= (1u << bits) - 1;
    }
    // Fills the last symbol with zero bits on the right. The byte 0xFF gives Z for its first five
    // bits, then 111 becomes 11100, which is 28 or W.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::string without_dashes_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
    }
    return out;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::string> group_code_chunks(std::string_view text, std::size_t size) {
    std::vector<std::string> chunks;
    // A size of 0 would keep the loop from advancing, so it means one chunk with the whole text.
    // Otherwise the last chunk may be shorter: ten characters by 4 give 4, 4 and 2.
    if (size == 0) size = std::max<std::size_t>(text.size(), 1);
    for (std::size_t at = 0; at < text.size(); at += size) {
        chunks.emplace_back(text.substr(at, size));
    }
    return chunks;
}

Result<std::string> build_manual_link_code(std::string_view origin, const Uuid& account_id,
                                           const Uuid& link_id,
                                           const std::array<std::uint8_t, 32>& capability) {
    auto checked = check_canonical_origin(origin);
    if (!checked) return std::move(checked).error();
    // The length is stored in two bytes, and the cast below would silently cut a larger value.
    if (origin.size() > std::numeric_limits<std::uint16_t>::max()) {
        return make_error("manual link origin is too long");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kManualLinkCodeFixedSize + origin.size());
    // Layout: version, origin length, origin, account id, link id, capability. The numbers are
    // big-endian, and everything but the origin takes 68 bytes.
    put_u16(bytes, 1);
    put_u16(bytes, static_cast<std::uint16_t>(origin.size()));
    bytes.insert(bytes.end(), origin.begin(), origin.end());
    bytes.insert(bytes.end(), account_id.bytes.begin(), account_id.bytes.end());
    bytes.insert(bytes.end(), link_id.bytes.begin(), link_id.bytes.end());
    bytes.insert(bytes.end(), capability.begin(), capability.end());

    std::string text(kManualLinkCodePrefix);
    const auto groups = group_code_chunks(crockford_encode(bytes), 4);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) text.push_back('-');
        text += groups[i];
    }
    return text;
}

Result<ManualLinkCode> parse_manual_link_code(std::string_view text) {
    // The prefix must match exactly, including case; dashes and lower case are forgiven only after
    // it.
    if (text.size() < kManualLinkCodePrefix.size() ||
        text.substr(0, kManualLinkCodePrefix.size()) != kManualLinkCodePrefix) {
        return make_error("unsupported manual link code version");
    }
    const std::string symbols = without_dashes_upper(text.substr(kManualLinkCodePrefix.size()));

    std::vector<std::uint8_t> bytes;
    bytes.reserve(symbols.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : symbols) {
        const int value = crockford_value(c);
        if (value < 0) return make_error("invalid Crockford Base32 character");
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
        buffer &= (1u << bits) - 1;
    }
    // Leftover bits are padding and must be zero. The minimum length also has to be settled before
    // the header bytes are read by index.
    if (bytes.size() < kManualLinkCodeFixedSize || buffer != 0) {
        return make_error("manual link code has invalid length or padding");
    }
    if (bytes[0] != 0 || bytes[1] != 1) {
        return make_error("unsupported manual link protocol version");
    }
    // High byte first, so 1 and 44 mean 300.
    const std::size_t origin_len = static_cast<std::size_t>(bytes[2]) << 8 | bytes[3];
    // Demands an exact fit, which rules out trailing bytes and keeps the origin view and the
    // copies below inside the buffer.
    if (bytes.size() != kManualLinkCodeFixedSize + origin_len) {
        return make_error("manual link code has invalid length");
    }
    const std::string_view origin(reinterpret_cast<const char*>(bytes.data() + 4), origin_len);
    if (!is_valid_utf8(origin)) return make_error("manual link origin is not UTF-8");
    auto checked = check_canonical_origin(origin);
    if (!checked) return std::move(checked).error();

    ManualLinkCode code;
    code.origin = std::string(origin);
    const std::uint8_t* at = bytes.data() + 4 + origin_len;
    std::copy_n(at, 16, code.account_id.bytes.begin());
    std::copy_n(at + 16, 16, code.link_id.bytes.begin());
    std::copy_n(at + 32, 32, code.capability.begin());

    // Catches what decoding lets through: the letter O reads as 0 but is rebuilt as the digit, and
    // a surplus zero symbol can pass as padding. Both sides are stripped of dashes and upper-cased
    // before the comparison.
    auto canonical =
        build_manual_link_code(code.origin, code.account_id, code.link_id, code.capability);
    if (!canonical) return std::move(canonical).error();
    if (without_dashes_upper(*canonical) != without_dashes_upper(text)) {
        return make_error("manual link code is not canonical");
    }
    return code;
}

}  // namespace quorvel::trust
