#pragma once
// A small JSON tree for the texts that are not wire records with a field table (the
// stored roster snapshot, an edit body, a presence reply). Syntax, escapes, UTF-8 and
// number forms are Boost.JSON's strict parser's; integers keep their exact 64-bit value,
// object members keep their order and repeats, so the caller can refuse a repeated
// member instead of silently taking one of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::json {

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

// Exactly one JSON value, blanks around it allowed; nesting deeper than `max_depth`
// levels is refused.
Result<JsonNode> parse_json_tree(std::string_view text, std::size_t max_depth = 32);

// The value of the member `key` of an object; nullptr when the node is not an object,
// the member is missing or the key is repeated (a repeated key has no one meaning).
const JsonNode* unique_member(const JsonNode& object, std::string_view key);

// How serde-style messages name a value: `string "x"`, `integer `5``, `map`...
std::string describe_json(const JsonNode& node);

}  // namespace quorvel::json
