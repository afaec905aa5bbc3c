/*
 * Turns instants, sizes and file names into short display texts and undoes one wrong decoding of
 * Cyrillic. The time texts first convert through local_date_time and then compare calendar dates,
 * not spans of 24 hours, so 23:59 and 00:01 lie on different days. The repair counts marker pairs,
 * maps each character back to its windows-1251 byte and keeps the outcome only if it is valid
 * UTF-8 with fewer pairs; otherwise the input comes back unchanged. The caller passes in "now",
 * and the only state kept is a table built once.
 */
#include "backend/reading/display_text.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "quorvel/base/utf8.hpp"

namespace quorvel::app {

namespace {

// C++ division rounds towards zero, which would put -1 ms into second 0. The correction makes it
// -1, the last second of 1969. The divisor must not be zero.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
    return quotient;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must lie in 1..12, since it picks the entry at month - 1.
int days_in_month(std::int64_t year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[static_cast<std::size_t>(month - 1)];
}

// 7 becomes "07". The small buffer relies on the callers passing only days, months, hours and
// minutes.
std::string two_digits(int value) {
    char buffer[8];
    const int n = std::snprintf(buffer, sizeof buffer, "%02d", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Pads to four digits, so 987 becomes "0987"; the buffer has room for any 64-bit value.
std::string year_text(std::int64_t year) {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string day_month_text(const LocalDate& date) {
    return two_digits(date.day) + "." + two_digits(date.month);
}

std::string day_month_year_text(const LocalDate& date) {
    return day_month_text(date) + "." + year_text(date.year);
}

std::string hour_minute_text(const LocalDateTime& time) {
    return two_digits(time.hour) + ":" + two_digits(time.minute);
}

// One decimal, the decimal point a full stop in every locale.
std::string one_decimal(double value) {
    char buffer[64];
    // to_chars ignores the locale, unlike printf. The longest text byte_size_text can ask for,
    // 17592186044416.0, takes 16 characters.
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    if (error != std::errc()) return "0.0";
    return std::string(buffer, end);
}

// windows-1251 as the WHATWG Encoding Standard defines it: bytes 0x80..0xFF. 0x98, which
// Microsoft leaves unassigned, is U+0098 there, so text whose UTF-8 held that byte (the
// second byte of "И") can still be encoded back.
constexpr std::array<char16_t, 128> kWindows1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The table index is the byte minus 0x80: U+0420 stands at index 80 and gives 0xD0. A character
// that windows-1251 lacks, such as an emoji, gives nullopt.
std::optional<std::uint8_t> windows_1251_byte(char32_t c) {
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    for (std::size_t i = 0; i < kWindows1251High.size(); ++i) {
        if (kWindows1251High[i] == c) return static_cast<std::uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

// The pairs that UTF-8 Cyrillic (and the UTF-8 of typographic punctuation) turns into when
// read as windows-1251: "Р°" is what "а" (D0 B0) becomes, and so on.
constexpr std::array<std::u32string_view, 19> kMarkerPairs = {
    U"\u0420\u00B0", U"\u0420\u00B5", U"\u0420\u0451", U"\u0420\u0455", U"\u0420\u0405",
    U"\u0420\u00BB", U"\u0420\u0454", U"\u0420\u0457", U"\u0420\u0491", U"\u0421\u2039",
    U"\u0421\u0403", U"\u0421\u201A", U"\u0421\u040F", U"\u0421\u2021", U"\u0421\u20AC",
    U"\u0420\u045F", U"\u0420\u2019", U"\u0420\u040E", U"\u0432\u0402",
};

// Built on the first call, which C++ makes thread-safe for a local static. Having the pairs in
// UTF-8 lets mojibake_score search the bytes without decoding the text.
const std::array<std::string, 19>& marker_pairs_utf8() {
    static const std::array<std::string, 19> pairs = [] {
        std::array<std::string, 19> out;
        for (std::size_t i = 0; i < kMarkerPairs.size(); ++i) {
            for (char32_t c : kMarkerPairs[i]) append_utf8(out[i], c);
        }
        return out;
    }();
    return pairs;
}

// Non-overlapping occurrences of every marker pair. On well-formed UTF-8 a byte match is a
// match of whole characters.
std::size_t mojibake_score(std::string_view text) {
    std::size_t score = 0;
    for (const std::string& pair : marker_pairs_utf8()) {
        for (std::size_t at = text.find(pair); at != std::string_view::npos;
             at = text.find(pair, at + pair.size())) {
            ++score;
        }
    }
    return score;
}

}  // namespace

std::optional<LocalDateTime> local_date_time(std::int64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(floor_div(unix_ms, 1000));
    std::tm local{};
    // localtime_r writes into the caller's struct, so threads share no buffer; it fails when the
    // year does not fit.
    if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    LocalDateTime out;
    // tm_year counts from 1900 and tm_mon from 0: 124 and 5 mean June 2024.
    out.date.year = static_cast<std::int64_t>(local.tm_year) + 1900;
    out.date.month = local.tm_mon + 1;
    out.date.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    return out;
}

// Steps through the calendar instead of subtracting 24 hours, so days of 23 or 25 hours at a clock
// change do no harm. 1 March 2024 gives 29 February 2024.
LocalDate previous_day(const LocalDate& date) {
    if (date.day > 1) return {date.year, date.month, date.day - 1};
    if (date.month > 1)
        return {date.year, date.month - 1, days_in_month(date.year, date.month - 1)};
    return {date.year - 1, 12, 31};
}

std::string clock_text(std::int64_t unix_ms) {
    const auto time = local_date_time(unix_ms);
    if (!time) return {};
    return hour_minute_text(*time);
}

std::string day_label_text(std::int64_t row_ms, std::optional<std::int64_t> previous_row_ms,
                           std::int64_t now_ms, bool english) {
    const auto row = local_date_time(row_ms);
    if (!row) return {};
    if (previous_row_ms) {
        const auto previous = local_date_time(*previous_row_ms);
        // A previous row whose date cannot be represented counts as another day, so the separator
        // is shown.
        if (previous && previous->date == row->date) return {};
    }
    const auto now = local_date_time(now_ms);
    if (now && row->date == now->date) return english ? "Today" : "Сегодня";
    // Tested before the year: on 1 January, the row of 31 December still reads "Yesterday", while
    // 30 December gets its full date.
    if (now && row->date == previous_day(now->date)) return english ? "Yesterday" : "Вчера";
    // Without a usable "now" the year cannot be compared, so it is written out.
    if (!now || row->date.year != now->date.year) return day_month_year_text(row->date);
    return day_month_text(row->date);
}

// Has no word for yesterday: any other day of the current year, later ones included, gives day and
// month.
std::string activity_time_text(std::int64_t unix_ms, std::int64_t now_ms) {
    const auto time = local_date_time(unix_ms);
    if (!time) return {};
    const auto now = local_date_time(now_ms);
    if (now && time->date == now->date) return hour_minute_text(*time);
    if (now && time->date.year == now->date.year) return day_month_text(time->date);
    return day_month_year_text(time->date);
}

// 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". There is no larger unit, so a gibibyte reads
// "1024.0 MB".
std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return one_decimal(static_cast<double>(bytes) / 1024.0) + " KB";
    return one_decimal(static_cast<double>(bytes) / 1048576.0) + " MB";
}

std::string bare_file_name(std::string_view name) {
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    // Tested after the cut, so "dir/.." is caught too. A name ending in a separator is already
    // empty here.
    if (name == "." || name == "..") return {};
    return std::string(name);
}

std::string repair_mojibake(std::string_view text) {
    const std::size_t score = mojibake_score(text);
    // A single pair can occur in genuine text, so at least two are needed before a repair is
    // tried.
    if (score < 2) return std::string(text);

    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // next_code_point moves `pos` forward; the loop has no step of its own.
        const auto c = next_code_point(text, pos);
        if (!c) return std::string(text);
        const auto byte = windows_1251_byte(*c);
        // One character outside the table means the text as a whole was not misread this way, so
        // nothing is repaired in part.
        if (!byte) return std::string(text);
        bytes.push_back(static_cast<char>(*byte));
    }
    // Must come before the second score, whose byte matches count only on well-formed UTF-8.
    if (!is_valid_utf8(bytes)) return std::string(text);
    // "Р°Р°" scores 2, turns into the bytes D0 B0 D0 B0, reads "аа" and scores 0, so it is
    // replaced.
    if (mojibake_score(bytes) < score) return bytes;
    return std::string(text);
}

}  // namespace quorvel::app
