#pragma once
// A small generic JSON value for request bodies that are assembled field by
// field rather than written from a fixed record. Object keys are kept in
// ascending byte order, so the written text lists them in that order at every
// nesting level.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

class Value {
  public:
    enum class Kind : std::uint8_t {
        null,
        boolean,
        integer,
        unsigned_integer,
        string,
        array,
        object
    };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::boolean), bool_(b) {}
    Value(int i) : kind_(Kind::integer), int_(i) {}
    Value(std::int64_t i) : kind_(Kind::integer), int_(i) {}
    Value(long long i) : kind_(Kind::integer), int_(i) {}
    Value(unsigned u) : kind_(Kind::unsigned_integer), uint_(u) {}
    Value(std::uint64_t u) : kind_(Kind::unsigned_integer), uint_(u) {}
    Value(unsigned long long u) : kind_(Kind::unsigned_integer), uint_(u) {}
    Value(std::string s) : kind_(Kind::string), string_(std::move(s)) {}
    Value(std::string_view s) : kind_(Kind::string), string_(s) {}
    Value(const char* s) : kind_(Kind::string), string_(s) {}

    static Value array() { return Value(Kind::array); }
    static Value object() { return Value(Kind::object); }

    Kind kind() const { return kind_; }

    // Object: sets a member, replacing one with the same key.
    Value& set(std::string key, Value value);
    // Array: appends an element.
    Value& push(Value value);

    // Writes compact JSON (no blanks) to the end of out.
    void write(std::string& out) const;
    std::string write() const;

    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<Value>& items() const { return items_; }

  private:
    explicit Value(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    std::string string_;
    std::vector<std::string> keys_;  // object keys, ascending, parallel to items_
    std::vector<Value> items_;       // array elements or object values
};

// Appends text as a JSON string: quotation mark, backslash and control
// characters below U+0020 escaped (\b \f \n \r \t by letter, the rest as \u00xx),
// everything else, non-ASCII and "/" included, copied unchanged.
void append_string(std::string& out, std::string_view text);

}  // namespace quorvel::json
