/*
 * Gives each trust error kind a fixed text, builds errors from that text and recognises them by it
 * later.
 */
#include "quorvel/trust/errors.hpp"

#include <string>

namespace quorvel::trust {

std::string_view trust_error_display(TrustError kind) {
    switch (kind) {
        case TrustError::NonCanonicalOrigin:
            return "origin is not canonical ZELT v1 ASCII";
        case TrustError::NotUniqueSuccessor:
            return "transition is not the unique successor of its parent";
        case TrustError::InvalidCanonicalObject:
            return "invalid canonical object";
        case TrustError::HkdfOutputFailed:
            return "HKDF output failed";
        case TrustError::InvalidTransitionSignature:
            return "invalid transition signature";
        case TrustError::FrameContextMismatch:
            return "transport frame context does not match the link transcript";
        case TrustError::FrameTypeMismatch:
            return "transport frame type does not match its payload";
    }
    // Reached only when the value matches none of the listed kinds, for example after a cast from
    // a number.
    return "invalid canonical object";
}

Error trust_error(TrustError kind) { return Error(std::string(trust_error_display(kind))); }

// Kinds are told apart by text alone, so two kinds sharing one message could not be distinguished.
// Only the last entry of the error chain is compared, and an empty chain gives false.
bool has_trust_cause(const Error& error, TrustError kind) {
    return !error.chain().empty() && error.chain().back() == trust_error_display(kind);
}

}  // namespace quorvel::trust
