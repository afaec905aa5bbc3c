#pragma once
// What the previews need from two content records: a voice note's duration and an
// attachment's name and media type. A body that is not a valid record gives nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/store/sqlite.hpp"

namespace quorvel::store {

struct AttachmentLabel {
    std::string file_name;
    std::string mime;
};

std::optional<std::uint32_t> voice_note_duration_ms(ByteView body);
std::optional<AttachmentLabel> attachment_label(ByteView body);

}  // namespace quorvel::store
