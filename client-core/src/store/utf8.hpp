#pragma once
// UTF-8 helpers of the store: validation, lossy decoding and cutting by scalar values.

#include <cstddef>
#include <string>

#include "quorvel/store/sqlite.hpp"

namespace quorvel::store {

bool is_valid_utf8(ByteView bytes);
// Decodes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(ByteView bytes);
// The first `count` scalar values of valid UTF-8 text.
std::string first_scalars(ByteView valid_utf8, std::size_t count);

}  // namespace quorvel::store
