/*
 * Decides whether a conversation or a message fits a search query. normalize_query trims and
 * lower-cases the query; the match functions lower-case the row's text but take the query as it
 * is, so it must be normalized first. Conversations match by substring alone, messages by
 * substring and then, if asked, word by word with small differences allowed. An empty query
 * matches every row.
 */
#include "backend/reading/search.hpp"

#include <QChar>
#include <QString>

#include <algorithm>
#include <vector>

#include "backend/core/qt_text.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::app {

namespace {

// Pieces of the text between characters that are neither letters nor digits (of any
// script), as code points; pieces shorter than `min_length` are left out.
std::vector<std::u32string> split_words(std::string_view lowered, std::size_t min_length) {
    std::vector<std::u32string> words;
    std::u32string current;
    for (char32_t c : code_points_lossy(lowered)) {
        if (QChar::isLetterOrNumber(c)) {
            current.push_back(c);
            continue;
        }
        if (current.size() >= min_length && !current.empty()) words.push_back(current);
        current.clear();
    }
    // A word that runs to the end of the text has no separator after it to store it.
    if (current.size() >= min_length && !current.empty()) words.push_back(current);
    return words;
}

std::size_t common_prefix(const std::u32string& a, const std::u32string& b) {
    const auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    (void)bi;
    return static_cast<std::size_t>(ai - a.begin());
}

// Levenshtein distance (insert, delete, substitute: 1 each), or bound + 1 as soon as it
// is certain to exceed `bound`.
std::size_t bounded_distance(const std::u32string& a, const std::u32string& b, std::size_t bound) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // The distance is at least the difference in length, so such pairs need no table. The larger
    // size comes first because size_t would wrap.
    if ((n > m ? n - m : m - n) > bound) return bound + 1;
    std::vector<std::size_t> previous(m + 1);
    std::vector<std::size_t> current(m + 1);
    for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = i;
        std::size_t row_min = current[0];
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
            row_min = std::min(row_min, current[j]);
        }
        // Later rows build on this one and cannot fall below its minimum.
        if (row_min > bound) return bound + 1;
        // After the swap `previous` holds the newest row, which is why the result is read from
        // there.
        std::swap(previous, current);
    }
    return previous[m];
}

// Four shared leading characters are enough, so endings may differ. Otherwise one edit is allowed
// up to 7 characters and two beyond: "кот" matches "кит".
bool word_matches_token(const std::u32string& word, const std::u32string& token) {
    if (common_prefix(word, token) >= 4) return true;
    const std::size_t bound = std::max(word.size(), token.size()) <= 7 ? 1 : 2;
    return bounded_distance(word, token, bound) <= bound;
}

}  // namespace

std::string lower_case(std::string_view text) {
    return utf8_from_qstring(qstring_from_utf8(text).toLower());
}

std::string normalize_query(std::string_view query) {
    const auto trimmed = trim_white_space(query);
    // Ill-formed UTF-8 cannot reach here from QML (arguments arrive well-formed); read it
    // lossily rather than drop the query.
    if (!trimmed) return normalize_query(decode_utf8_lossy(query));
    if (trimmed->empty()) return {};
    return lower_case(*trimmed);
}

bool conversation_matches_query(std::string_view query, const ConversationRow& row) {
    return lower_case(row.title).find(query) != std::string::npos ||
           lower_case(row.preview).find(query) != std::string::npos;
}

// Each query word needs some token, in any order, and one token may serve several words. A query
// of punctuation alone has no words and matches.
bool fuzzy_words_match(std::string_view lowered_query, std::string_view lowered_text) {
    const std::vector<std::u32string> words = split_words(lowered_query, 1);
    if (words.empty()) return true;
    const std::vector<std::u32string> tokens = split_words(lowered_text, 3);
    return std::all_of(words.begin(), words.end(), [&](const std::u32string& word) {
        return std::any_of(tokens.begin(), tokens.end(), [&](const std::u32string& token) {
            return word_matches_token(word, token);
        });
    });
}

// The substring test also finds parts inside words that the fuzzy one misses, such as "вет" in
// "привет".
bool message_matches_query(std::string_view query, bool fuzzy, const MessageRow& row) {
    const std::string text = lower_case(row.text);
    if (text.find(query) != std::string::npos) return true;
    if (!fuzzy) return false;
    return fuzzy_words_match(query, text);
}

}  // namespace quorvel::app
