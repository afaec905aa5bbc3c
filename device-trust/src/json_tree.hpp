#pragma once
// A small JSON tree for the one JSON text the trust code reads itself, the stored
// roster snapshot. Syntax, escapes, UTF-8 and number forms are Boost.JSON's
// strict parser's; integers keep their exact 64-bit value, object members keep
// their order and repeats, so the caller can refuse a repeated member.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::trust::detail {

struct JsonNode {
    enum class Kind : std::uint8_t {
        null,
        boolean,
        negative,
        unsigned_int,
        floating,
        string,
        array,
        object
    };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t negative = 0;
    std::uint64_t unsigned_int = 0;
    double floating = 0;
    std::string text;
    std::vector<std::string> keys;  // object: member names, parallel to items
    std::vector<JsonNode> items;    // array elements or object member values
};

// Exactly one JSON value, blanks around it allowed; nesting deeper than 32 levels
// is refused.
Result<JsonNode> parse_json_tree(std::string_view text);

// How serde-style messages name a value: `string "x"`, `integer `5``, `map`...
std::string describe_json(const JsonNode& node);

}  // namespace quorvel::trust::detail
