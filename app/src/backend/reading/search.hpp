#pragma once
// The filters of the conversation list and the message window: a query is trimmed of
// Unicode white space and lower-cased once, then matched against each row's lower-cased
// texts; the message search may also match words fuzzily.

#include <string>
#include <string_view>

#include "backend/core/state.hpp"

namespace quorvel::app {

// The query as the filters compare it: Unicode white space trimmed at both ends, then
// lower-cased by Unicode's case mapping. An empty result means "no filter".
std::string normalize_query(std::string_view query);

// Unicode lower case of UTF-8 text (ill-formed sequences become U+FFFD).
std::string lower_case(std::string_view text);

// `query` is normalized. The lower-cased title or preview contains it.
bool conversation_matches_query(std::string_view query, const ConversationRow& row);

// `query` is normalized. The lower-cased text contains it; with `fuzzy` also when every word
// of the query is close to some word of the text (see fuzzy_words_match).
bool message_matches_query(std::string_view query, bool fuzzy, const MessageRow& row);

// Fuzzy matching of lower-cased texts: both are split at every character that is neither a
// letter nor a digit; the text's pieces longer than 2 characters are its tokens, all
// non-empty pieces of the query are its words. Every word must match a token: a common
// prefix of 4 characters, or a Levenshtein distance of at most 1 (both at most 7
// characters long) or 2 (the longer one above 7). A query without words matches.
bool fuzzy_words_match(std::string_view lowered_query, std::string_view lowered_text);

}  // namespace quorvel::app
