/*
 * Converts bytes to base64 text and back, in the standard or the URL-safe alphabet. The encoder
 * reads two symbol strings, and the decoder uses lookup tables built from those same strings at
 * compile time, so the two directions agree. Decoding goes in stages: set the trailing "=" apart,
 * check the symbols, judge length and padding, then turn groups of four symbols into three bytes.
 * The conversion loop has no checks of its own and relies on the earlier stages having rejected
 * bad input.
 */
#include "quorvel/base/base64.hpp"

#include <array>

namespace quorvel {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Maps each byte value to its 6-bit symbol value, or to -1 when the byte is not in the alphabet.
// The index goes through unsigned char because plain char may be signed.
constexpr DecodeTable make_table(const char* symbols) {
    DecodeTable table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// The byte is reported as a decimal number, so unprintable input stays readable: "*" shows as 42.
Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
                 ".");
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
    // Every Olm message passes through here on its way to libolm, so the text is sized
    // once and written in place.
    const char* symbols = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() - whole * 3;
    // A tail of 1 or 2 bytes needs 2 or 3 symbols, filled up to 4 when padded. For 5 bytes, whole
    // is 1 and rest is 2, giving 8 characters with padding and 7 without.
    const std::size_t length = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
    std::string out(length, '\0');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    for (std::size_t k = 0; k < whole; ++k, in += 3, o += 4) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes. Bytes 77, 97, 110 give
        // 19, 22, 5, 46, which is "TWFu" in both alphabets.
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = symbols[(n >> 18) & 63];
        o[1] = symbols[(n >> 12) & 63];
        o[2] = symbols[(n >> 6) & 63];
        o[3] = symbols[n & 63];
    }
    if (rest != 0) {
        // The absent bytes count as zero, so the spare bits of the last symbol are zero, as
        // base64_decode demands.
        const std::uint32_t n =
            (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        o[0] = symbols[(n >> 18) & 63];
        o[1] = symbols[(n >> 12) & 63];
        if (rest == 2) o[2] = symbols[(n >> 6) & 63];
        if (pad) {
            if (rest == 1) o[2] = '=';
            o[3] = '=';
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
    const DecodeTable& table =
        alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;

    // The symbols end where the trailing run of "=" begins.
    std::size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    const std::size_t pads = text.size() - symbols;

    // This also catches "=" in the middle of the text, since its table entry is -1. The shifts
    // below depend on no negative entry being left.
    for (std::size_t i = 0; i < symbols; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (table[c] < 0) return invalid_symbol(i, c);
    }

    // One leftover symbol holds 6 bits, too few for a byte, so a remainder of 1 is refused in each
    // branch below.
    const std::size_t remainder = symbols % 4;
    if (pads > 0) {
        // "=" where no padding can stand is an invalid symbol; otherwise the
        // padding is judged against the form.
        if (remainder == 0 || remainder == 1) return invalid_symbol(symbols, '=');
        if (padding == Base64Padding::refused) return Error("Invalid padding");
        // The "=" run must complete the group of four: "QQ==" passes with 2 + 2, "QQ=" fails with
        // 2 + 1.
        if (remainder + pads != 4) return Error("Invalid padding");
    } else if (remainder == 1) {
        return Error("Invalid input length: " + std::to_string(symbols));
    } else if (remainder != 0 && padding == Base64Padding::required) {
        return Error("Invalid padding");
    }

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        const std::uint32_t n =
            (std::uint32_t(table[static_cast<unsigned char>(text[i])]) << 18) |
            (std::uint32_t(table[static_cast<unsigned char>(text[i + 1])]) << 12) |
            (std::uint32_t(table[static_cast<unsigned char>(text[i + 2])]) << 6) |
            std::uint32_t(table[static_cast<unsigned char>(text[i + 3])]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    if (remainder >= 2) {
        std::uint32_t n = (std::uint32_t(table[static_cast<unsigned char>(text[i])]) << 18) |
                          (std::uint32_t(table[static_cast<unsigned char>(text[i + 1])]) << 12);
        if (remainder == 3) n |= std::uint32_t(table[static_cast<unsigned char>(text[i + 2])]) << 6;
        // The last symbol may not carry bits beyond the decoded bytes.
        const std::uint32_t unused = remainder == 2 ? (n & 0xffff) : (n & 0xff);
        // "QQ" gives n = 0x410000 and decodes to 0x41. "QR" gives 0x411000, whose low 16 bits are
        // not zero, so it is refused instead of becoming a second spelling of the same byte.
        if (unused != 0) {
            const std::size_t last = i + remainder - 1;
            return Error("Invalid last symbol " +
                         std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                         std::to_string(last) + ".");
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (remainder == 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    return out;
}

}  // namespace quorvel
