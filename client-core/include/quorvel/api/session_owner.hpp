#pragma once
// Which device the session of an access token belongs to, once the server has said so. The
// stored session is one per user: another activation of the same user replaces it with its
// own device's, and sending with that session would send as the other device (its peers
// cannot open what this device seals), pulling would take that device's stream. So nothing
// is sent with a session before its owner is known. A token is issued to one device and never
// passes to another, so an owner once learnt holds for the life of the process. Any thread.

#include <optional>
#include <string_view>

#include "quorvel/base/uuid.hpp"

namespace quorvel::api {

// The server named `device_id` as the owner of the token's session.
void note_session_owner(std::string_view access_token, const Uuid& device_id);
// The server was asked and could not say (until it says).
void note_session_owner_unanswered(std::string_view access_token);

struct SessionOwnerKnowledge {
    std::optional<Uuid> owner;  // the device the server named
    bool unanswered = false;    // no owner yet, and the last time it was asked it could not say
};
SessionOwnerKnowledge known_session_owner(std::string_view access_token);

}  // namespace quorvel::api
