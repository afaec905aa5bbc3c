#pragma once
// Character classes for the names and types that enter authenticated data.

#include <string_view>

namespace quorvel::crypto::detail {

// U+0000..U+001F or U+007F..U+009F anywhere (malformed UTF-8 counts as one).
bool has_control_character(std::string_view text);
// Any White_Space or anything at or below U+0020 (malformed UTF-8 counts as one).
bool has_white_space(std::string_view text);

}  // namespace quorvel::crypto::detail
