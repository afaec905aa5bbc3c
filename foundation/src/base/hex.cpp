/*
 * Writes bytes as lower-case hex text and reads such text back, accepting digits of either case.
 * Empty input gives empty output in both directions.
 */
#include "quorvel/base/hex.hpp"

namespace quorvel {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // Refusing odd lengths first keeps text[i + 1] within bounds in the loop.
    if (text.size() % 2 != 0) return Error("Odd number of digits");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit_value(text[i]);
        const int lo = digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // Names the first bad digit of the pair, counted from 0: "0g" reports position 1.
            const std::size_t at = hi < 0 ? i : i + 1;
            return Error("Invalid character at position " + std::to_string(at));
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace quorvel
