#pragma once
// Compact JSON text for the records this library signs, binds or uses as
// authenticated data: members in declaration order, no white space.

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/json/value.hpp"

namespace quorvel::crypto::detail {

// Appends `"name":` (with a leading comma unless it is the first member).
inline void append_json_key(std::string& out, std::string_view name) {
    if (out.back() != '{') out.push_back(',');
    json::append_string(out, name);
    out.push_back(':');
}

inline void append_json_member(std::string& out, std::string_view name, std::string_view value) {
    append_json_key(out, name);
    json::append_string(out, value);
}

inline void append_json_member(std::string& out, std::string_view name, std::uint64_t value) {
    append_json_key(out, name);
    out.append(std::to_string(value));
}

}  // namespace quorvel::crypto::detail
