/*
 * Parses a stored content body as JSON into its record type and hands back the few fields a
 * preview needs; a failed parse becomes an absent value, so callers see no error.
 */
#include "content_probe.hpp"

#include <string_view>

#include "quorvel/json/codec.hpp"
#include "quorvel/records/content.hpp"

namespace quorvel::store {
std::optional<std::uint32_t> voice_note_duration_ms(ByteView body) {
    auto note = json::read<records::VoiceNoteContent>(as_text(body));
    if (!note) return std::nullopt;
    return note->duration_ms;
}

std::optional<AttachmentLabel> attachment_label(ByteView body) {
    auto attachment = json::read<records::AttachmentContent>(as_text(body));
    if (!attachment) return std::nullopt;
    return AttachmentLabel{std::move(attachment->file_name), std::move(attachment->mime)};
}

}  // namespace quorvel::store
