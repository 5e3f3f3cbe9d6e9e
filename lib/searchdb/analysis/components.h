// searchdb analysis, private: the factories behind Registry and the helpers
// the component files share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "searchdb/analysis/analyzer.h"
#include "searchdb/analysis/registry.h"

namespace boost::json {
class object;
}

namespace searchdb::analysis::detail {

// nullptr when the type is unknown; bad parameters throw base::Error 400.
// `name` is the component's name for error texts.
std::shared_ptr<const Tokenizer> MakeTokenizer(std::string_view type, const boost::json::object& p,
                                               const Limits& limits, std::string_view name);
std::shared_ptr<const TokenFilter> MakeFilter(std::string_view type, const boost::json::object& p,
                                              const Limits& limits, std::string_view name);
std::shared_ptr<const CharFilter> MakeCharFilter(std::string_view type,
                                                 const boost::json::object& p,
                                                 std::string_view name);
// The analyzer types other than "custom": standard, simple, whitespace, stop,
// keyword, pattern, fingerprint and the language analyzers.
std::shared_ptr<const Analyzer> MakeTypedAnalyzer(std::string_view type, std::string name,
                                                  const boost::json::object& p,
                                                  const Limits& limits);

// The predefined stop word lists by name ("_english_"): words separated by
// single spaces.
const std::map<std::string_view, std::string_view>& StopLists();

// A stop word list from the parameter key of p: a list, or a predefined
// list such as "_english_" or "_none_"; deflt when absent.
std::vector<std::u16string> StopWords(const boost::json::object& p, std::string_view key,
                                      std::string_view deflt);

// Stems with the named Snowball algorithm of libstemmer ("english",
// "porter", ...); false when libstemmer has no such algorithm.
bool HasSnowball(std::string_view algorithm);
std::shared_ptr<const TokenFilter> MakeSnowballFilter(std::string algorithm);
std::shared_ptr<const TokenFilter> MakeGermanLightStemmer();
std::shared_ptr<const TokenFilter> MakeGermanNormalization();
// The stemmers written here (light_french, light_italian, light_spanish,
// light_portuguese, galician, czech, bulgarian, hindi, bengali, latvian,
// indonesian, sorani, arabic, estonian) by stemmer name; null for others.
std::shared_ptr<const TokenFilter> MakeLanguageStemmer(std::string_view name);
// Script normalisations and small language filters by filter type
// (arabic_normalization, persian_normalization, decimal_digit,
// apostrophe, arabic_stem, ...; "lowercase/greek" and "lowercase/irish" for
// the lowercase filter's languages); null for others.
std::shared_ptr<const TokenFilter> MakeLanguageFilter(std::string_view type);
// The Dutch analyzer's stemmer override (fiets, bromfiets, ei, kind).
std::shared_ptr<const TokenFilter> MakeDutchOverride();

// min_gram and max_gram of an ngram or edge_ngram tokenizer or filter
// (defaults 1 and 2), checked against each other and, for ngram, against
// index.max_ngram_diff.
std::pair<int32_t, int32_t> GramSizes(const boost::json::object& p, bool edge,
                                      const Limits& limits);

// Character classes as Java's Character methods define them.
bool IsJavaWhitespace(char32_t c);
bool IsJavaLetter(char32_t c);

char32_t CodePointAt(std::u16string_view s, size_t i);
inline size_t CodePointLength(char32_t c) { return c >= 0x10000 ? 2 : 1; }

}  // namespace searchdb::analysis::detail
