#pragma once
// UTF-8 text: strict decoding of one scalar value, validation, lossy decoding for display,
// cutting by scalar values, and the Unicode White_Space property with the trim built on it.
// Strict means what Unicode calls well-formed: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The scalar value at `pos`, advancing `pos` past it; nullopt for an ill-formed sequence
// (`pos` unchanged).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Decodes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view text);
// The same as scalar values.
std::u32string code_points_lossy(std::string_view text);

void append_utf8(std::string& out, char32_t scalar);

// The first `count` scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view valid_utf8, std::size_t count);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space; nullopt when it is not well-formed
// UTF-8 (a byte that only looks like a space, such as an overlong form, is never trimmed).
std::optional<std::string_view> trim_white_space(std::string_view text);

}  // namespace quorvel
