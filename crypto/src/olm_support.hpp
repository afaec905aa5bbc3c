#pragma once
// Thin, owning helpers over libolm's C interface. libolm destroys the input buffer
// of every decrypt/unpickle/match call, so each helper works on its own copy.

#include <olm/olm.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec.hpp"
#include "quorvel/crypto/identity.hpp"

namespace quorvel::crypto::detail {

OlmAccountPtr new_account_object();
OlmSessionPtr new_session_object();

inline std::string account_error(const ::OlmAccount* account) {
    return olm_account_last_error(account);
}
inline std::string session_error(const ::OlmSession* session) {
    return olm_session_last_error(session);
}

// Random bytes for libolm; wiped by the caller's destructor.
Result<Bytes> olm_random(std::size_t length);

// {"curve25519": ..., "ed25519": ...} of the account.
Result<AccountIdentityKeys> read_identity_keys(::OlmAccount* account);
// The account's current fallback key, or an empty text when it has none.
Result<std::string> read_fallback_key(::OlmAccount* account);

Result<std::string> pickle_account(::OlmAccount* account, std::span<const std::uint8_t> key);
Result<OlmAccountPtr> unpickle_account(std::string_view pickle, std::span<const std::uint8_t> key);
Result<std::string> pickle_session(::OlmSession* session, std::span<const std::uint8_t> key);
Result<OlmSessionPtr> unpickle_session(std::string_view pickle, std::span<const std::uint8_t> key);

// Olm message bodies travel as unpadded standard base64; `message` is that text.
Result<Bytes> olm_session_decrypt(::OlmSession* session, std::size_t type,
                                  std::string_view message);
Result<std::string> olm_session_encrypt(::OlmSession* session, std::span<const std::uint8_t> plain,
                                        std::size_t* type_out);

// Checks that `message` is a well-formed Olm message of `type` without touching any
// session state.
Status check_olm_message_format(std::size_t type, std::string_view message);

}  // namespace quorvel::crypto::detail

namespace quorvel::crypto {
struct OlmEnvelope;
namespace detail {

// The two halves of the envelope reader, for callers that need the message text too:
// the record alone, and the type and format check of its message (libolm's text form).
Result<OlmEnvelope> read_olm_envelope_unchecked(std::string_view json);
Status check_olm_envelope_message(std::size_t type, const std::string& message_text);

}  // namespace detail
}  // namespace quorvel::crypto
