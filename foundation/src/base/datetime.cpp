/*
 * Converts between RFC 3339 text, Unix milliseconds and an instant held as whole seconds plus
 * nanoseconds. The nanoseconds count forward from the second even before 1970, so negative times
 * are split by rounding down. Parsing walks the text once with a small scanner that remembers why
 * it stopped, checks the ranges of the date and time fields, then applies the zone offset.
 * Formatting reverses the day arithmetic and writes UTC. The offset of a parsed text is not kept.
 */
#include "quorvel/base/datetime.hpp"

#include <charconv>

namespace quorvel {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so that yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, counted from 0: March 1 gives 0, January 1 gives 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 era is 4 and doe is 135080, so the result is 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same eras and March-based years.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The leap days already passed are taken out before dividing by 365; otherwise the last days
    // of a leap year would fall into the next one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February move back into the following civil year.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    // m must be 1 to 12, as it indexes the table unchecked; parse_rfc3339 tests the month first.
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

enum class Fault { none, short_input, invalid, out_of_range, trailing };

Error fault_error(Fault f) {
    switch (f) {
        case Fault::short_input:
            return Error("premature end of input");
        case Fault::out_of_range:
            return Error("input is out of range");
        case Fault::trailing:
            return Error("trailing input");
        default:
            return Error("input contains invalid characters");
    }
}

// Cursor over the text. A failed read returns false and records the fault, so reads can be chained
// with && and the first failure decides the error. It holds a view, so the text must outlive it.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Reads exactly n digits.
    bool digits(std::size_t n, unsigned& value) {
        value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (pos_ >= text_.size()) return fail(Fault::short_input);
            const char c = text_[pos_];
            if (c < '0' || c > '9') return fail(Fault::invalid);
            value = value * 10 + static_cast<unsigned>(c - '0');
            ++pos_;
        }
        return true;
    }

    // Accepts one of up to three characters; a zero for b or c means that alternative is not in
    // use.
    bool expect(char a, char b = 0, char c = 0) {
        if (pos_ >= text_.size()) return fail(Fault::short_input);
        const char x = text_[pos_];
        if (x != a && (b == 0 || x != b) && (c == 0 || x != c)) return fail(Fault::invalid);
        ++pos_;
        return true;
    }

    bool fail(Fault f) {
        fault_ = f;
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Neither peek nor skip checks the bounds, so at_end must be tested first.
    char peek() const { return text_[pos_]; }
    void skip() { ++pos_; }
    Fault fault() const { return fault_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    Fault fault_ = Fault::none;
};

}  // namespace

std::int64_t DateTime::unix_ms() const {
    // Adding is right for negative times as well: -1 second with 999000000 nanoseconds gives -1
    // ms. Parts below a millisecond are dropped.
    return unix_seconds * 1000 + static_cast<std::int64_t>(nanoseconds / 1000000);
}

DateTime DateTime::from_unix_ms(std::int64_t ms) {
    std::int64_t seconds = ms / 1000;
    std::int64_t rest = ms % 1000;
    // C++ division truncates toward zero. For -1 ms it gives 0 and -1, corrected here to second -1
    // and 999 ms.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    return DateTime{seconds, static_cast<std::uint32_t>(rest) * 1000000u};
}

Result<DateTime> parse_rfc3339(std::string_view text) {
    Scanner s(text);
    // These are left unset until the whole chain below succeeds; on failure the function returns
    // before reading them.
    unsigned year, month, day, hour, minute, second;
    if (!(s.digits(4, year) && s.expect('-') && s.digits(2, month) && s.expect('-') &&
          s.digits(2, day) && s.expect('T', 't', ' ') && s.digits(2, hour) && s.expect(':') &&
          s.digits(2, minute) && s.expect(':') && s.digits(2, second))) {
        return fault_error(s.fault());
    }

    std::uint32_t nanos = 0;
    if (!s.at_end() && s.peek() == '.') {
        s.skip();
        std::size_t count = 0;
        std::uint32_t scale = 100000000;
        while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
            // ".5" adds 5 * 100000000 nanoseconds. Digits after the ninth are consumed but have no
            // effect, so the value is cut off, not rounded.
            if (count < 9) {
                nanos += static_cast<std::uint32_t>(s.peek() - '0') * scale;
                scale /= 10;
            }
            ++count;
            s.skip();
        }
        if (count == 0) return fault_error(s.at_end() ? Fault::short_input : Fault::invalid);
    }

    std::int64_t offset_seconds = 0;
    if (s.at_end()) return fault_error(Fault::short_input);
    const char zone = s.peek();
    if (zone == 'Z' || zone == 'z') {
        s.skip();
    } else if (zone == '+' || zone == '-') {
        s.skip();
        unsigned oh, om;
        if (!s.digits(2, oh)) return fault_error(s.fault());
        // The colon is optional: "+05:30" and "+0530" both give 19800 seconds.
        if (!s.at_end() && s.peek() == ':') s.skip();
        if (!s.digits(2, om)) return fault_error(s.fault());
        if (oh > 23 || om > 59) return fault_error(Fault::out_of_range);
        offset_seconds = static_cast<std::int64_t>(oh) * 3600 + om * 60;
        if (zone == '-') offset_seconds = -offset_seconds;
    } else {
        return fault_error(Fault::invalid);
    }
    if (!s.at_end()) return fault_error(Fault::trailing);

    // The month test must stand before the days_in_month call, which || then skips for a bad
    // month. Second 60 is accepted for leap seconds and yields the same unix_seconds as second 0
    // of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return fault_error(Fault::out_of_range);
    }
    const std::int64_t days = days_from_civil(year, month, day);
    const std::int64_t local =
        days * 86400 + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted: 05:30 at
    // +05:30 is 00:00 UTC.
    return DateTime{local - offset_seconds, nanos};
}

std::string format_rfc3339(const DateTime& instant) {
    std::int64_t days = instant.unix_seconds / 86400;
    std::int64_t secs = instant.unix_seconds % 86400;
    // Rounds down to the day before, so second -1 becomes 23:59:59 on 1969-12-31.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);

    // Pads with zeros to width; a minus sign comes in addition to it, so year -5 is written
    // "-0005". The buffer holds any 64-bit number, which is why the error code is ignored.
    auto put = [](std::string& out, std::int64_t v, int width) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
        (void)ec;
        const int len = static_cast<int>(end - buf);
        if (v < 0) out.push_back('-');
        for (int k = len; k < width; ++k) out.push_back('0');
        out.append(buf, end);
    };

    std::string out;
    out.reserve(32);
    put(out, y, 4);
    out.push_back('-');
    put(out, m, 2);
    out.push_back('-');
    put(out, d, 2);
    out.push_back('T');
    put(out, secs / 3600, 2);
    out.push_back(':');
    put(out, secs / 60 % 60, 2);
    out.push_back(':');
    put(out, secs % 60, 2);
    if (instant.nanoseconds != 0) {
        std::uint32_t n = instant.nanoseconds;
        int width = 9;
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 becomes ".500",
        // 120000 becomes ".000120". A zero fraction is left out altogether.
        if (n % 1000000 == 0) {
            n /= 1000000;
            width = 3;
        } else if (n % 1000 == 0) {
            n /= 1000;
            width = 6;
        }
        out.push_back('.');
        put(out, n, width);
    }
    out.push_back('Z');
    return out;
}

}  // namespace quorvel
