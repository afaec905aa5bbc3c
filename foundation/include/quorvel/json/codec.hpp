#pragma once
// Reading and writing of wire records. The templates are defined in
// quorvel/json/schema.hpp and instantiated once per record type next to the
// record's field table, so including this header costs nothing.
//
// Reading takes exactly one JSON value (surrounding blanks allowed), accepts a
// record as an object or as an array of its field values, skips unknown keys,
// and fails with the reader's text followed by " at line L column C", e.g.
// "missing field `rosters` at line 1 column 15".

#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::json {

template <class T>
Result<T> read(std::string_view text);

// Compact JSON text of the value: every field in declaration order, absent
// optional values as null.
template <class T>
std::string write(const T& value);

template <class T>
void write_to(const T& value, std::string& out);

}  // namespace quorvel::json
