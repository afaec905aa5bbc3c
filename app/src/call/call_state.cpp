/*
 * Decides whether a call offer is still timely and turns a call's error text into a phase and a
 * message for the user. The offer check takes the current time as an argument and relies on
 * saturating arithmetic, since the offer's timestamps may be extreme. The classifier walks a fixed
 * rule table and falls back to a network error. Nothing here keeps state between calls.
 */
#include "call/call_state.hpp"

#include <QString>
#include <array>
#include <limits>

#include "quorvel/base/time.hpp"

namespace quorvel::call {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
    return sum;
}

// Overflow needs operands of opposite sign, so the sign of b alone tells which limit was passed:
// kInt64Max - (-1) gives kInt64Max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kInt64Max : kInt64Min;
    return difference;
}

struct Rule {
    std::array<std::string_view, 4> words;
    std::string_view phase;
    std::string_view detail;
};

// Order matters, as the first match wins. Words must be lowercase, and all four slots filled: an
// empty word is contained in every text.
constexpr Rule kRules[] = {
    {{"microphone", "микрофон", "permission", "access"},
     kPhasePrivacyError,
     "Нет доступа к микрофону. Проверьте разрешения приватности."},
    {{"e2ee", "key", "ключ", "decrypt"},
     kPhasePrivacyError,
     "Не удалось подтвердить защищённый ключ звонка."},
};

constexpr std::string_view kNetworkDetail =
    "Соединение прервано. Проверьте сеть и доступность собеседника.";

}  // namespace

std::int64_t call_clock_now_ms() {
    // Milliseconds of the system clock are a signed 64-bit count, so only a clock before
    // the epoch needs the fallback.
    return now_unix_ms();
}

bool call_offer_is_current(const records::CallOfferContent& offer, std::int64_t now_ms) {
    // Expiry is exclusive. Without saturation, kInt64Max - kInt64Min would wrap to -1 and pass as
    // a short lifetime.
    return offer.version == 1 && offer.issued_at_ms <= saturating_add(now_ms, kOfferClockSkewMs) &&
           now_ms < offer.expires_at_ms &&
           saturating_sub(offer.expires_at_ms, offer.issued_at_ms) <= kOfferLongestLifetimeMs;
}

CallFailure classify_call_failure(std::string_view error_text) {
    // Invalid UTF-8 becomes U+FFFD here, which matches none of the words.
    const QString lowered =
        QString::fromUtf8(error_text.data(), static_cast<qsizetype>(error_text.size())).toLower();
    for (const auto& rule : kRules) {
        for (auto word : rule.words) {
            if (lowered.contains(
                    QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())))) {
                return {std::string(rule.phase), std::string(rule.detail)};
            }
        }
    }
    return {std::string(kPhaseNetworkError), std::string(kNetworkDetail)};
}

}  // namespace quorvel::call
