#pragma once
// The content records that carry blob and call keys end to end are wire records;
// the sealing code fills and checks them.

#include "quorvel/records/content.hpp"

namespace quorvel::crypto {

using AttachmentContent = records::AttachmentContent;
using VoiceNoteContent = records::VoiceNoteContent;
// A call secret is the call offer record.
using CallSecret = records::CallOfferContent;

}  // namespace quorvel::crypto
