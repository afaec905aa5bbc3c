#pragma once
// The texts the row accessors compute from a row: local times and day separators, the
// attachment size, and the repair of Cyrillic text that was once read as windows-1251.
// Pure functions of their arguments (and of the machine's local time zone), so the
// accessors stay cheap and the rules can be tested with a fixed "now".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

// A calendar date in the local time zone.
struct LocalDate {
    std::int64_t year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31

    friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// The local date and time of an instant given in milliseconds since the Unix epoch: the
// milliseconds are split into whole seconds (rounded towards minus infinity) and the
// local zone's offset at that instant applies. Absent when the date cannot be represented.
struct LocalDateTime {
    LocalDate date;
    int hour = 0;
    int minute = 0;
};
std::optional<LocalDateTime> local_date_time(std::int64_t unix_ms);

// The calendar day before `date` (the 31st of December of the year before for the 1st of
// January).
LocalDate previous_day(const LocalDate& date);

// "%H:%M" of the instant; empty when its date cannot be represented.
std::string clock_text(std::int64_t unix_ms);

// The separator above a message row: empty when the row before it (if any) lies on the same
// local day; otherwise "Today"/"Сегодня", "Yesterday"/"Вчера", "%d.%m" within the current
// year and "%d.%m.%Y" in another. `english` chooses the English words.
std::string day_label_text(std::int64_t row_ms, std::optional<std::int64_t> previous_row_ms,
                           std::int64_t now_ms, bool english);

// The time of a conversation's last activity: "%H:%M" today, "%d.%m" in the current year,
// "%d.%m.%Y" otherwise.
std::string activity_time_text(std::int64_t unix_ms, std::int64_t now_ms);

// "512 B", "1.5 KB", "24.0 MB": bytes below 1024, kibibytes up to 1048575, mebibytes above,
// one decimal rounded to the nearest tenth (ties to even), a full stop as decimal point
// whatever the locale.
std::string byte_size_text(std::uint64_t bytes);

// A file name as a peer sent it, without any folder part: what follows the last "/" or "\".
// A name that is nothing but "." or ".." is no name. Used wherever the name may become the
// name of a file written here.
std::string bare_file_name(std::string_view name);

// Cyrillic UTF-8 text that was decoded as windows-1251 and encoded as UTF-8 again comes
// back as it was written; every other text is returned unchanged.
std::string repair_mojibake(std::string_view text);

}  // namespace quorvel::app
