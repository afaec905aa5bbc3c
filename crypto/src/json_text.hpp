#pragma once
// Compact JSON text for the records this library signs, binds or uses as
// authenticated data: members in declaration order, no white space.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::crypto::detail {

inline void append_json_string(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    while (plain < s.size()) {
        const auto c = static_cast<unsigned char>(s[plain]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++plain;
    }
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 0x0f]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// Appends `"name":` (with a leading comma unless it is the first member).
inline void append_json_key(std::string& out, std::string_view name) {
    if (out.back() != '{') out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
}

inline void append_json_member(std::string& out, std::string_view name, std::string_view value) {
    append_json_key(out, name);
    append_json_string(out, value);
}

inline void append_json_member(std::string& out, std::string_view name, std::uint64_t value) {
    append_json_key(out, name);
    out.append(std::to_string(value));
}

}  // namespace quorvel::crypto::detail
