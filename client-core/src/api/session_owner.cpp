/*
 * Remembers, for the life of the process, which device an access token belongs to, or that asking
 * went unanswered. Callers note what they learn and look it up later by the same token. One mutex
 * guards the shared table; digests are computed before it is taken, so hashing does not hold up
 * other threads.
 */
#include "quorvel/api/session_owner.hpp"

#include <sodium.h>

#include <array>
#include <map>
#include <mutex>

namespace quorvel::api {

namespace {

// Tokens are kept as their digests: this table has no need of the secret itself.
using TokenDigest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

TokenDigest digest_of(std::string_view access_token) {
    // The static makes libsodium's initialisation run once, before the first hash, even when
    // threads arrive together.
    [[maybe_unused]] static const int ready = sodium_init();
    TokenDigest digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(access_token.data()),
                       access_token.size());
    return digest;
}

struct Owners {
    std::mutex mutex;
    std::map<TokenDigest, SessionOwnerKnowledge> by_token;
};

Owners& owners() {
    static Owners table;
    return table;
}

}  // namespace

void note_session_owner(std::string_view access_token, const Uuid& device_id) {
    const TokenDigest digest = digest_of(access_token);
    Owners& table = owners();
    const std::lock_guard lock(table.mutex);
    // Replaces any earlier entry and so clears its unanswered mark.
    table.by_token.insert_or_assign(digest, SessionOwnerKnowledge{device_id, false});
}

void note_session_owner_unanswered(std::string_view access_token) {
    const TokenDigest digest = digest_of(access_token);
    Owners& table = owners();
    const std::lock_guard lock(table.mutex);
    SessionOwnerKnowledge& known = table.by_token[digest];
    // A known owner outranks a later unanswered request; a token not seen before gets a new entry
    // here.
    if (!known.owner) known.unanswered = true;
}

SessionOwnerKnowledge known_session_owner(std::string_view access_token) {
    const TokenDigest digest = digest_of(access_token);
    Owners& table = owners();
    const std::lock_guard lock(table.mutex);
    const auto found = table.by_token.find(digest);
    return found == table.by_token.end() ? SessionOwnerKnowledge{} : found->second;
}

}  // namespace quorvel::api
