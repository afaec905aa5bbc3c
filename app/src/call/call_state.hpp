#pragma once
// What every part of a call shares: the phase keywords the window reacts to, the rule that
// decides whether a call offer is still current, and the classification of a call failure
// into one of the two error phases with the text the user sees.

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/records/content.hpp"

namespace quorvel::call {

// Phase keywords (`call_phase`).
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseDialing = "dialing";
inline constexpr std::string_view kPhaseIncoming = "incoming";
inline constexpr std::string_view kPhaseConnected = "connected";
inline constexpr std::string_view kPhaseEnding = "ending";
inline constexpr std::string_view kPhaseEnded = "ended";
inline constexpr std::string_view kPhaseDeclined = "declined";
inline constexpr std::string_view kPhaseMissed = "missed";
inline constexpr std::string_view kPhasePrivacyError = "privacy_error";
inline constexpr std::string_view kPhaseNetworkError = "network_error";

// An offer may carry an issue time this far ahead of this device's clock.
inline constexpr std::int64_t kOfferClockSkewMs = 5000;
// The longest window between an offer's issue and its expiry.
inline constexpr std::int64_t kOfferLongestLifetimeMs = 60000;

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::int64_t call_clock_now_ms();

// Version 1, issued at most 5 s after now (saturating), not yet expired, and a window of
// at most 60 s (saturating difference).
bool call_offer_is_current(const records::CallOfferContent& offer, std::int64_t now_ms);

struct CallFailure {
    std::string phase;   // kPhasePrivacyError or kPhaseNetworkError
    std::string detail;  // the text shown to the user
};

// Lower-cases the error text (Unicode) and takes the first rule whose words occur in it.
CallFailure classify_call_failure(std::string_view error_text);

}  // namespace quorvel::call
