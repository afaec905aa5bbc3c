#pragma once
// Character classes for the names and types that enter authenticated data.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::crypto::detail {

// Decodes one UTF-8 sequence at `pos`; nullopt for malformed input.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Unicode White_Space.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space; nullopt for malformed UTF-8.
std::optional<std::string_view> trim_unicode_white_space(std::string_view text);

// U+0000..U+001F or U+007F..U+009F anywhere (malformed UTF-8 counts as one).
bool has_control_character(std::string_view text);
// Any White_Space or anything at or below U+0020 (malformed UTF-8 counts as one).
bool has_white_space(std::string_view text);

}  // namespace quorvel::crypto::detail
