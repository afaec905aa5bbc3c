#pragma once
// How what was handed over for sending shows before the outbox holds it: as this device's
// pending rows of its conversation (sending/hand_over.hpp keeps the items).

#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/uuid.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/handed_over.hpp"

namespace quorvel::app {

// The body of an edit: {"target":"<event id>","text":"<new text>"}, compact.
std::string edit_body(const Uuid& target, std::string_view text);

// Appends the kept items of `conversation` that `window` does not hold yet, in the order they
// were handed over: a text, a file or a note as a pending row of `own_device`; an edit then
// changes its message's row.
void append_kept_rows(std::vector<store::MessageRow>& window,
                      const std::vector<store::HandedOver>& kept, const Uuid& conversation,
                      const Uuid& own_device);

}  // namespace quorvel::app
