// The text query builder: a search text cut into words on Unicode word
// boundaries, each word classified by its wildcards, and the two engine
// forms built from the words of one index field: an interval rule (modes
// "intervals", "intervals_ordered") and a bool of term-level queries (mode
// "text"), whose prefix and wildcard words the engine normalises with the
// field's analyser first. For this package's .cpp files and tests only.
//
// Failures: "Unable to search wildcard only"; "Unable to normalize word"
// around the engine client's error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/global/context_fwd.h"
#include "elastic/interfaces.h"

namespace elastic {
class IntervalQueryRuleAllOf;
}

namespace vyro::search {

// The classification of one word; at most one flag is set, a word with
// none is plain.
struct WPos {
  std::string input;
  bool isPrefix = false;     // every wildcard is an unescaped "*" at the end
  bool hasWildcard = false;  // some wildcard is not a trailing "*"
  bool allStar = false;      // "*" characters only
  bool isFuzzy = false;      // begins with "~"
  int count = 0;             // unescaped "*" and "?"; the stars of an all-star word

  bool operator==(const WPos&) const = default;
  // The word put through the field's analyser of the object read index:
  // every token in place of the characters it came from, wildcards and
  // what the analyser dropped where they were.
  std::string normalize(const global::Context& ctx, const std::string& field) const;
};

// The words of a text: white space closes a word, punctuation, numbers
// and letters stick together, every kana or ideographic segment is a word
// of its own.
std::vector<std::string> splitWords(std::string_view text);

WPos wildcardPos(std::string_view word);

// The classified words, the index of the first and of the last word that
// is not all stars (-1 when there is none).
struct WordPositions {
  std::vector<WPos> words;
  int first = -1;
  int last = -1;
};
WordPositions wordPos(const std::vector<std::string>& words);

// A word index, or the indexes of a run of words joined by all-star words.
using Group = std::variant<int, std::vector<int>>;
std::vector<Group> spanGroups(const std::vector<WPos>& words, int first, int last);

// {"all_of": {"intervals": [one rule per group], "ordered": ordered,
// "max_gaps": 0 ordered, -1 not}}; the words as typed (the engine
// analyses them). A fuzzy word is a match rule of the word as typed; words
// without one that is not all stars fail with "Unable to search wildcard
// only".
std::shared_ptr<elastic::IntervalQueryRuleAllOf> intervalQuery(
    const std::vector<std::string>& words, bool ordered);

// {"bool": {"should": [one query per word], "minimum_should_match": "1"}}:
// prefix words as "prefix" of the normalised word without its stars,
// wildcard words as "wildcard" of the normalised word, others as "match"
// with operator AND. Text without a plain word, or with any all-star word,
// fails with "Unable to search wildcard only".
elastic::QueryPtr termQuery(const global::Context& ctx, const std::string& field,
                            const std::vector<std::string>& words);
// The same of words classified already.
elastic::QueryPtr termQuery(const global::Context& ctx, const std::string& field,
                            const WordPositions& pos);

// Places the analysed tokens of word into it. Offsets are UTF-16 code
// units of the word; those inside a character or past the end are taken
// at the next character boundary (the end).
struct AnalysedToken {
  std::string_view token;
  int64_t start = 0;
  int64_t end = 0;
};
std::string placeTokens(std::string_view word, const std::vector<AnalysedToken>& tokens);

}  // namespace vyro::search
