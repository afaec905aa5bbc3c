// The call failure classification and the offer currency rule.

#include <gtest/gtest.h>

#include <limits>

#include "call/call_state.hpp"

namespace quorvel::call {
namespace {

// These texts are written out instead of being taken from the code under test, and each is
// compared in full, so rewording a message in the classifier fails the table until it is changed
// here too.
constexpr std::string_view kMicrophone =
    "Нет доступа к микрофону. Проверьте разрешения приватности.";
constexpr std::string_view kKey = "Не удалось подтвердить защищённый ключ звонка.";
constexpr std::string_view kNetwork =
    "Соединение прервано. Проверьте сеть и доступность собеседника.";

// Both phase and detail are checked because the microphone and key rows share kPhasePrivacyError
// and only the detail tells them apart. The rows pin matching that ignores case, in Latin and
// Cyrillic, and finds words inside longer ones: "monkeys" counts as a key failure because it
// contains "key". Text with no known word, the empty string included, falls back to the network
// result. Invalid UTF-8 bytes ahead of a word must not hide it, as the last row shows.
TEST(CallFailureClassification, Table) {
    struct Case {
        std::string text;
        std::string_view phase;
        std::string_view detail;
    };
    const Case cases[] = {
        {"Микрофон не найден", kPhasePrivacyError, kMicrophone},
        {"microphone busy", kPhasePrivacyError, kMicrophone},
        {"PERMISSION denied", kPhasePrivacyError, kMicrophone},
        // "access" is one of the words, so a token problem reads as a microphone one.
        {"ICE config: invalid access token", kPhasePrivacyError, kMicrophone},
        // The first row wins when words of both occur.
        {"key access", kPhasePrivacyError, kMicrophone},
        {"decode call key", kPhasePrivacyError, kKey},
        {"E2EE setup failed", kPhasePrivacyError, kKey},
        {"НЕВЕРНЫЙ КЛЮЧ", kPhasePrivacyError, kKey},
        {"cannot DECRYPT", kPhasePrivacyError, kKey},
        // Unicode lower case: the Kelvin sign lowers to "k".
        {"\u212AEY mismatch", kPhasePrivacyError, kKey},
        {"monkeys", kPhasePrivacyError, kKey},
        {"authenticate call frame", kPhaseNetworkError, kNetwork},
        {"WebRTC signaling: timeout", kPhaseNetworkError, kNetwork},
        {"Сервер не вернул STUN/TURN", kPhaseNetworkError, kNetwork},
        {"Повреждённый WebRTC signal", kPhaseNetworkError, kNetwork},
        {"", kPhaseNetworkError, kNetwork},
        {std::string("\xff\xfe mic", 6), kPhaseNetworkError, kNetwork},
        {std::string("\xff\xfe key", 6), kPhasePrivacyError, kKey},
    };
    for (const auto& c : cases) {
        const auto failure = classify_call_failure(c.text);
        EXPECT_EQ(failure.phase, c.phase) << c.text;
        EXPECT_EQ(failure.detail, c.detail) << c.text;
    }
}

TEST(CallOfferCurrency, Table) {
    // A fixed clock in milliseconds keeps the rows independent of when the test runs.
    constexpr std::int64_t now = 1'700'000'000'000;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        int version;
        std::int64_t issued;
        std::int64_t expires;
        std::int64_t now;
        bool current;
        const char* what;
    };
    // An offer is current when its version is 1, it was issued at most 5000 ms ahead of the clock,
    // it expires strictly after the clock, and its window is at most 60000 ms. The rows near the
    // limits of int64 guard the arithmetic: max - 20 + 5000 would overflow, and max - min would
    // wrap to -1, which would pass as a short window.
    const Case cases[] = {
        {1, now, now + 60000, now, true, "fresh"},
        {2, now, now + 60000, now, false, "other version"},
        {0, now, now + 60000, now, false, "version 0"},
        {1, now + 4000, now + 64000, now, true, "issued 4 s ahead"},
        {1, now + 5000, now + 65000, now, true, "issued 5 s ahead"},
        {1, now + 6000, now + 66000, now, false, "issued 6 s ahead"},
        {1, now - 60000, now, now, false, "expires now"},
        {1, now - 59999, now + 1, now, true, "expires 1 ms from now"},
        {1, now - 1, now + 60000, now, false, "window of 60001 ms"},
        {1, now - 1, now + 59999, now, true, "window of exactly 60000 ms"},
        {1, now, now - 1, now, false, "expires before issue"},
        {1, max - 10, max, max - 20, true, "issue time saturates at the top"},
        {1, max, max, max - 1, true, "issued at the largest time, one ms to go"},
        {1, max, max, max, false, "the clock at the largest time"},
        {1, min, max, now, false, "window difference saturates"},
        {1, 0, 60000, 0, true, "a clock before the epoch reads 0"},
    };
    for (const auto& c : cases) {
        records::CallOfferContent offer;
        // The table holds the version as a plain int, so the cast narrows it to the field's type;
        // the values 0 to 2 fit.
        offer.version = static_cast<std::uint8_t>(c.version);
        offer.issued_at_ms = c.issued;
        offer.expires_at_ms = c.expires;
        EXPECT_EQ(call_offer_is_current(offer, c.now), c.current) << c.what;
    }
    // The real clock is only checked to be positive, since its exact value changes with every run.
    EXPECT_GT(call_clock_now_ms(), 0);
}

}  // namespace
}  // namespace quorvel::call
