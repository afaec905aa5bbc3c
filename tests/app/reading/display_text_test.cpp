// The rules behind the row texts and the filters, with a fixed "now" and a fixed time zone:
// clock times and day separators in both languages, activity times, size texts, file names
// offered for saving, the mojibake repair, the search predicates and the incoming-offer scan.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "backend/reading/display_text.hpp"
#include "backend/reading/search.hpp"
#include "backend/reading/views.hpp"
#include "seed_store.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::call_control_body;
using quorvel::test::call_offer_body;

// Moscow time without daylight saving: UTC+3 all year.
class FixedZone : public ::testing::Environment {
  public:
    // Has to run before the first clock or day text is made, since those expect local time at
    // UTC+3. Without `tzset` the C library could go on using a zone it had read earlier.
    void SetUp() override {
        // POSIX writes the offset as what must be added to local time to reach UTC, so the sign is
        // reversed: `MSK-3` is three hours east of Greenwich, UTC+3.
        setenv("TZ", "MSK-3", 1);
        tzset();
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so nothing here may free it.
[[maybe_unused]] auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);

// Milliseconds of a local (UTC+3) date and time.
std::int64_t local_ms(int year, int month, int day, int hour = 12, int minute = 0) {
    // The fields are first read as if they were UTC, then moved back three hours, so the result
    // does not depend on TZ. For 1 May 2024 09:05 the sum gives 06:05 UTC, which is 09:05 in the
    // fixed zone. `tm_year` counts from 1900 and `tm_mon` from 0, hence the two subtractions.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&t)) * 1000 - 3 * 3600 * 1000;
}

TEST(DisplayText, ClockTimesAreLocalAndFloorTheMilliseconds) {
    EXPECT_EQ(clock_text(local_ms(2024, 5, 1, 9, 5)), "09:05");
    // 59'999 ms past 23:59 is the last millisecond of the day; rounding to the nearest minute
    // would show 00:00.
    EXPECT_EQ(clock_text(local_ms(2024, 5, 1, 23, 59) + 59'999), "23:59");
    EXPECT_EQ(clock_text(0), "03:00");
    // -1 ms lies in the second before the epoch: 02:59:59 local.
    EXPECT_EQ(clock_text(-1), "02:59");
    // The C library's calendar reaches every millisecond count (years of nine digits).
    EXPECT_EQ(clock_text(std::numeric_limits<std::int64_t>::max()).size(), 5u);
    EXPECT_EQ(clock_text(std::numeric_limits<std::int64_t>::min()).size(), 5u);
}

TEST(DisplayText, DaySeparators) {
    // 15:00 local is 12:00 UTC, far enough from midnight that both clocks agree on the date of
    // `now`. The rows, not `now`, carry the midnight edge cases.
    const std::int64_t now = local_ms(2024, 5, 10, 15, 0);
    const std::int64_t new_year = local_ms(2025, 1, 1, 0, 30);
    // `previous` is the time of the row above, or nullopt for the first row. An empty expected
    // text means that no separator is drawn.
    struct Case {
        const char* what;
        std::int64_t row;
        std::optional<std::int64_t> previous;
        std::int64_t now;
        const char* russian;
        const char* english;
    };
    // The cases fix an order of rules: same local day as the row above gives nothing, then today,
    // then yesterday, then day and month within the current year, then the full date. Yesterday
    // goes before the year check, so 31 December 2024 seen on 1 January 2025 is a word, while 30
    // December needs its year. Days are calendar days, not spans of 24 hours: 23:59 and 00:01 are
    // two minutes apart and still get a separator.
    const Case cases[] = {
        {"today, first row", local_ms(2024, 5, 10, 0, 0), std::nullopt, now, "Сегодня", "Today"},
        {"yesterday late evening", local_ms(2024, 5, 9, 23, 59), std::nullopt, now, "Вчера",
         "Yesterday"},
        {"earlier this year", local_ms(2024, 5, 8), std::nullopt, now, "08.05", "08.05"},
        {"a later day this year", local_ms(2024, 12, 31), std::nullopt, now, "31.12", "31.12"},
        {"last year", local_ms(2023, 5, 10), std::nullopt, now, "10.05.2023", "10.05.2023"},
        {"same day as the row before", local_ms(2024, 5, 8, 18), local_ms(2024, 5, 8, 7), now, "",
         ""},
        {"day after the row before", local_ms(2024, 5, 9, 0, 1), local_ms(2024, 5, 8, 23, 59), now,
         "Вчера", "Yesterday"},
        // The same UTC day is two local days here: 20:59 and 21:01 UTC.
        {"local midnight between them", local_ms(2024, 5, 8, 0, 1), local_ms(2024, 5, 7, 23, 59),
         now, "08.05", "08.05"},
        {"31 December seen on 1 January", local_ms(2024, 12, 31, 22), std::nullopt, new_year,
         "Вчера", "Yesterday"},
        {"30 December seen on 1 January", local_ms(2024, 12, 30, 22), std::nullopt, new_year,
         "30.12.2024", "30.12.2024"},
        {"29 February seen on 1 March", local_ms(2024, 2, 29), std::nullopt, local_ms(2024, 3, 1),
         "Вчера", "Yesterday"},
        {"far future", std::numeric_limits<std::int64_t>::max(), std::nullopt, now,
         "17.08.292278994", "17.08.292278994"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument selects English. Only the two day words differ between the languages;
        // numeric dates are the same in both.
        EXPECT_EQ(day_label_text(c.row, c.previous, c.now, false), c.russian);
        EXPECT_EQ(day_label_text(c.row, c.previous, c.now, true), c.english);
    }
    // Stepping back from 1 March tests the Gregorian leap rule: 2025 is a common year, 2000 is a
    // leap year because 400 divides it, and 1900 is not, being divisible by 100 but not by 400.
    EXPECT_EQ(previous_day({2025, 3, 1}), (LocalDate{2025, 2, 28}));
    EXPECT_EQ(previous_day({2000, 3, 1}), (LocalDate{2000, 2, 29}));
    EXPECT_EQ(previous_day({1900, 3, 1}), (LocalDate{1900, 2, 28}));
}

TEST(DisplayText, ActivityTimes) {
    const std::int64_t now = local_ms(2024, 5, 10, 15, 0);
    EXPECT_EQ(activity_time_text(local_ms(2024, 5, 10, 0, 5), now), "00:05");
    EXPECT_EQ(activity_time_text(local_ms(2024, 5, 9, 23, 55), now), "09.05");  // no day words
    EXPECT_EQ(activity_time_text(local_ms(2024, 1, 2), now), "02.01");
    EXPECT_EQ(activity_time_text(local_ms(2023, 12, 31), now), "31.12.2023");
    // The year is shown whenever it differs from that of `now`, for later years as well as earlier
    // ones.
    EXPECT_EQ(activity_time_text(local_ms(2031, 7, 4), now), "04.07.2031");
}

TEST(DisplayText, SizesHaveOneDecimalAndAFullStop) {
    // A locale with a decimal comma must not reach the text.
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
    // The unit is chosen from the byte count before rounding: 1048575 is one byte short of 1 MB,
    // so it stays in KB, and 1023.999 rounds to 1024.0. MB is the largest unit, so the 64-bit
    // maximum, about 2^64 / 2^20 = 2^44, is written out in full.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},  // 1.75
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},
        {25165824, "24.0 MB"},
        {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
}

TEST(DisplayText, FileNamesOfferedForSavingHaveNoFolders) {
    // What remains is the part after the last slash or backslash, whichever comes later, on every
    // platform. The slash inside `</b>` counts too, which leaves `b>.txt`. A leading dot survives,
    // but `.` and `..` name folders and become empty, as does a path that ends in a separator.
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"Отчёт за март.pdf", "Отчёт за март.pdf"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
        {"a/b\\c", "c"},
        {"..", ""},
        {".", ""},
        {"dir/", ""},
        {"", ""},
        {"<b>name</b>.txt", "b>.txt"},
    };
    for (const auto& [name, bare] : cases) EXPECT_EQ(bare_file_name(name), bare) << name;
}

// What a Russian text becomes when its UTF-8 bytes are read as windows-1251 (as the WHATWG
// decoder reads them) and written out as UTF-8 again.
TEST(DisplayText, MojibakeRepair) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Repair is all or nothing. In windows-1251 `Р°` is the bytes D0 B0, which is UTF-8 for `а`,
    // yet a single such pair is too little evidence and stays. An emoji has no windows-1251 byte,
    // so the whole text is kept, including the pairs that would decode. `Р°Р°Р` ends in a D0 with
    // no continuation byte and is kept as well.
    const Case cases[] = {
        {"correct Russian stays", "Привет, как дела?", "Привет, как дела?"},
        {"a mis-decoded sentence comes back", "РџСЂРёРІРµС‚, РєР°Рє РґРµР»Р°?",
         "Привет, как дела?"},
        // "И" is D0 98; 0x98 reads as U+0098 and must encode back.
        {"with the byte 0x98",
         "\xD0\xA0\xC2\x98\xD0\xA0\xD1\x96\xD0\xA0\xD1\x95\xD0\xA1\xD0\x82\xD0\xA1\xD0\x8A\x20"
         "\xD0\xA0\xD1\x97\xD0\xA0\xD1\x91\xD0\xA1\xE2\x82\xAC\xD0\xA0\xC2\xB5\xD0\xA1\xE2\x80\x9A",
         "Игорь пишет"},
        {"typographic dash and quotes", "РўРµРєСЃС‚ вЂ” В«С†РёС‚Р°С‚Р°В»", "Текст — «цитата»"},
        {"one marker pair only", "Р°", "Р°"},
        {"markers beside an emoji", "РџСЂРёРІРµС‚ 🙂",
         "РџСЂРёРІРµС‚ 🙂"},
        {"plain ASCII", "hello", "hello"},
        {"empty", "", ""},
        // Encodable, but the bytes are no UTF-8 (a lone lead byte at the end).
        {"markers that do not decode", "Р°Р°Р", "Р°Р°Р"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(repair_mojibake(c.in), c.out);
    }
}

TEST(Search, QueriesAreTrimmedAndLowerCased) {
    // Trimming covers Unicode spaces, here the no-break and the ideographic space, not just the
    // ASCII ones.
    EXPECT_EQ(normalize_query("  ПрИвЕт\u00A0\u3000"), "привет");
    EXPECT_EQ(normalize_query("\t\n \u2003"), "");
    // Lower-casing is not full case folding: `ß` stays as it is and does not become `ss`.
    EXPECT_EQ(normalize_query("ÄÖÜ Straße"), "äöü straße");
    // A byte that is not valid UTF-8 turns into U+FFFD, so the query that comes out is valid
    // UTF-8.
    EXPECT_EQ(normalize_query("\xFF"), "\xEF\xBF\xBD");
}

TEST(Search, ConversationsMatchTitleOrPreview) {
    ConversationRow row;
    row.title = "Проект «Север»";
    row.preview = "Встреча в Четверг";
    // The query is found as a substring, so the quotation marks around the word in the title do
    // not matter. The next check can succeed only through the preview.
    EXPECT_TRUE(conversation_matches_query(normalize_query("СЕВЕР"), row));
    EXPECT_TRUE(conversation_matches_query(normalize_query("четверг"), row));
    EXPECT_FALSE(conversation_matches_query(normalize_query("юг"), row));
}

TEST(Search, MessagesExactAndFuzzy) {
    struct Case {
        const char* what;
        const char* query;
        const char* text;
        bool exact;
        bool fuzzy;
    };
    // Fuzzy matching compares each query word with the words of the text by edit distance. A swap
    // costs two edits, so `from` misses `form`, while `inetrnational` is long enough to be allowed
    // two. Its common prefix with the text is only `in`, so the prefix rule cannot be what matches
    // it. `ax` is one edit from `ab`, but a two-letter piece of the text is not compared.
    const Case cases[] = {
        {"case is ignored", "HeLLo", "say hello to them", true, true},
        {"Cyrillic case", "ПРИВЕТ", "ну привет", true, true},
        {"4 letters vs 5 with one inserted", "cart", "a chart here", false, true},
        {"two middle letters swapped", "from", "the form", false, false},
        {"13 letters, two swapped after the second", "inetrnational", "international law", false,
         true},
        {"common prefix of 4 whatever follows", "programming", "progress report", false, true},
        {"prefix of 3 is not enough", "prox", "program", false, false},
        {"2-letter word finds a 3-letter token", "ct", "the cat", false, true},
        {"2-letter pieces of the text are no tokens", "ax", "ab cd", false, false},
        {"every word must match", "hello wrld", "hello world", false, true},
        {"one word without a match", "hello xyzq", "hello world", false, false},
        {"distance 2 above 7 letters", "aelphants", "elephants", false, true},
        {"distance 3 is too far", "zzzdefghijk", "abcdefghijk", false, false},
        {"Cyrillic typo", "првет", "привет мир", false, true},
        {"punctuation only, absent from the text", "?!", "hello", false, true},
        {"punctuation present is an exact match", "?!", "what?!", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageRow row;
        row.text = c.text;
        // The matcher is given a query that is already normalised; the row's text goes in with its
        // original case.
        const std::string query = normalize_query(c.query);
        EXPECT_EQ(message_matches_query(query, false, row), c.exact);
        EXPECT_EQ(message_matches_query(query, true, row), c.fuzzy);
    }
}

MessageRow offer_row(const Uuid& conversation, const Uuid& call, std::int64_t issued,
                     std::int64_t expires, bool own = false, std::uint8_t version = 1) {
    MessageRow row;
    row.content_kind = "call_offer";
    row.body = call_offer_body(conversation, call, issued, expires, version);
    // Each row gets its own event id, so two rows built from the same call still differ.
    row.client_event_id = Uuid::new_v4();
    row.is_own = own;
    return row;
}

MessageRow control_row(const Uuid& conversation, const Uuid& call, records::CallAction action,
                       std::string kind = "call_hangup") {
    MessageRow row;
    // The default kind does not follow `action`: answer and reject bodies also go out as
    // `call_hangup`, so a test that passes them shows that the body decides.
    row.content_kind = std::move(kind);
    row.body = call_control_body(conversation, call, action);
    row.client_event_id = Uuid::new_v4();
    return row;
}

MessageRow text_row(std::string_view text) {
    MessageRow row;
    row.content_kind = "text";
    row.text = std::string(text);
    // The body holds the plain text bytes, so the scan meets a body that is not a call record.
    row.body = Bytes(text.begin(), text.end());
    row.client_event_id = Uuid::new_v4();
    return row;
}

TEST(IncomingOffer, ValidityFollowsClockSkewExpiryAndLifetime) {
    const std::int64_t now = 1'700'000'000'000;
    const Uuid conv = Uuid::new_v4();
    const Uuid call = Uuid::new_v4();
    struct Case {
        const char* what;
        std::int64_t issued;
        std::int64_t expires;
        bool own;
        std::uint8_t version;
        bool found;
    };
    // An offer counts if it is issued at most 5'000 ms ahead, lives at most 60'000 ms and expires
    // strictly after `now`. In the last case the lifetime exceeds 64 bits; a wrapped difference
    // would be negative and pass as short.
    const Case cases[] = {
        {"issued now", now, now + 30'000, false, 1, true},
        {"issued 4 s ahead", now + 4'000, now + 30'000, false, 1, true},
        {"issued 5 s ahead", now + 5'000, now + 30'000, false, 1, true},
        {"issued 6 s ahead", now + 6'000, now + 30'000, false, 1, false},
        {"lifetime 60000 ms", now - 1'000, now + 59'000, false, 1, true},
        {"lifetime 60001 ms", now - 1'001, now + 59'000, false, 1, false},
        {"expires exactly now", now - 10'000, now, false, 1, false},
        {"expires 1 ms from now", now - 10'000, now + 1, false, 1, true},
        {"own outgoing offer", now, now + 30'000, true, 1, false},
        {"version 2", now, now + 30'000, false, 2, false},
        {"lifetime overflowing", std::numeric_limits<std::int64_t>::min(), now + 1, false, 1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text row in front puts the offer at index 1, so a result of 0 cannot pass by
        // accident.
        const std::vector<MessageRow> rows = {
            text_row("hi"), offer_row(conv, call, c.issued, c.expires, c.own, c.version)};
        const auto found = find_incoming_call_offer(rows, now);
        EXPECT_EQ(found.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*found, 1u);
        }
    }
    EXPECT_FALSE(find_incoming_call_offer({}, now));
    // The limit saturates instead of wrapping round.
    const std::int64_t end = std::numeric_limits<std::int64_t>::max();
    // Issued 10 ms ahead with a lifetime of 10 ms, the offer is valid. Adding the 5'000 ms
    // allowance to `end - 20` would pass the largest value, and a wrapped, negative limit would
    // refuse it.
    EXPECT_TRUE(find_incoming_call_offer({offer_row(conv, call, end - 10, end)}, end - 20));
}

TEST(IncomingOffer, LaterControlClosesItsOfferOnly) {
    const std::int64_t now = 1'700'000'000'000;
    const Uuid conv = Uuid::new_v4(), other_conv = Uuid::new_v4();
    const Uuid old_call = Uuid::new_v4(), new_call = Uuid::new_v4();
    using records::CallAction;
    // Both offers are valid on their own, with lifetimes of 52'000 and 51'000 ms, so in the checks
    // below only the control rows decide which one is found.
    const MessageRow older = offer_row(conv, old_call, now - 2'000, now + 50'000);
    const MessageRow newer = offer_row(conv, new_call, now - 1'000, now + 50'000);
    MessageRow broken = offer_row(conv, Uuid::new_v4(), now, now + 50'000);
    // The kind still says `call_offer`; only the body stops being one.
    broken.body = Bytes{'{', '}'};

    for (auto action : {CallAction::answer, CallAction::reject, CallAction::hangup}) {
        // The newer offer is closed; the older one further back is still open.
        const std::vector<MessageRow> rows = {older, newer, text_row("x"),
                                              control_row(conv, new_call, action)};
        // Rows run from oldest to newest and the result is an index, so 0 is `older`.
        EXPECT_EQ(find_incoming_call_offer(rows, now), 0u);
    }
    // A control row of another conversation closes nothing; a control body counts whatever
    // the row's kind and sender.
    EXPECT_EQ(find_incoming_call_offer(
                  {older, newer, control_row(other_conv, new_call, CallAction::hangup)}, now),
              1u);
    MessageRow own_text_control = control_row(conv, new_call, CallAction::reject, "text");
    own_text_control.is_own = true;
    EXPECT_EQ(find_incoming_call_offer({older, newer, own_text_control}, now), 0u);
    // A control before the offer does not close it.
    EXPECT_EQ(
        find_incoming_call_offer({control_row(conv, new_call, CallAction::hangup), newer}, now),
        1u);
    // Both closed: none; a body that is no offer is skipped.
    EXPECT_FALSE(
        find_incoming_call_offer({older, newer, control_row(conv, new_call, CallAction::answer),
                                  control_row(conv, old_call, CallAction::hangup)},
                                 now));
    // The broken row is the newest, yet it does not end the search: the scan goes on to the valid
    // offer before it.
    EXPECT_EQ(find_incoming_call_offer({newer, broken}, now), 0u);
}

}  // namespace
