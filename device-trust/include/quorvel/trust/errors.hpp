#pragma once
// Error kinds of the device-trust objects. Callers put their own context text in
// front; the kind's text stays the root cause of the error chain.

#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::trust {

enum class TrustError {
    NonCanonicalOrigin,
    NotUniqueSuccessor,
    InvalidCanonicalObject,
    HkdfOutputFailed,
    InvalidTransitionSignature,
    FrameContextMismatch,
    FrameTypeMismatch,
};

std::string_view trust_error_display(TrustError kind);

// An Error whose only text is the kind's text.
Error trust_error(TrustError kind);

// True when the root cause of `error` is the text of `kind`.
bool has_trust_cause(const Error& error, TrustError kind);

}  // namespace quorvel::trust
