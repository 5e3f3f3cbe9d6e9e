// The full-text queries of one field: match (the analysed terms of a text)
// and match_phrase (those terms as a phrase).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

// Setters store without checking values or combinations; Source decides what is written. For
// texts, empty means unset, so Analyzer("") takes an earlier analyzer back out. A number or
// boolean has no such way back: once set, it can be changed but not removed.
class MatchQuery : public Query {
 public:
  // The text is any value; null stands for no text.
  MatchQuery(std::string name, boost::json::value text)
      : name_(std::move(name)), text_(std::move(text)) {}

  // "OR" or "AND".
  MatchQuery& Operator(std::string op) {
    operator_ = std::move(op);
    return *this;
  }
  MatchQuery& Analyzer(std::string analyzer) {
    analyzer_ = std::move(analyzer);
    return *this;
  }
  // A text, not a number, so that "AUTO" fits as well as an edit distance such as "1".
  MatchQuery& Fuzziness(std::string fuzziness) {
    fuzziness_ = std::move(fuzziness);
    return *this;
  }
  // 0 counts as set: PrefixLength(0) writes "prefix_length": 0, while no call leaves the key out.
  MatchQuery& PrefixLength(int64_t length) {
    prefixLength_ = length;
    return *this;
  }
  MatchQuery& MaxExpansions(int64_t max) {
    maxExpansions_ = max;
    return *this;
  }
  // A text, so that a percentage such as "75%" can be given as well as a count.
  MatchQuery& MinimumShouldMatch(std::string minimum) {
    minimumShouldMatch_ = std::move(minimum);
    return *this;
  }
  MatchQuery& FuzzyRewrite(std::string rewrite) {
    fuzzyRewrite_ = std::move(rewrite);
    return *this;
  }
  MatchQuery& Lenient(bool lenient) {
    lenient_ = lenient;
    return *this;
  }
  MatchQuery& FuzzyTranspositions(bool transpositions) {
    fuzzyTranspositions_ = transpositions;
    return *this;
  }
  // "none" or "all".
  MatchQuery& ZeroTermsQuery(std::string zeroTerms) {
    zeroTermsQuery_ = std::move(zeroTerms);
    return *this;
  }
  MatchQuery& CutoffFrequency(double frequency) {
    cutoffFrequency_ = frequency;
    return *this;
  }
  MatchQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  MatchQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"match": {name: {"query": text, "operator", "analyzer", "fuzziness",
  // "prefix_length", "max_expansions", "minimum_should_match",
  // "fuzzy_rewrite", "lenient", "fuzzy_transpositions", "zero_terms_query",
  // "cutoff_frequency", "boost", "_name"}}}; "query" always.
  boost::json::value Source() const override;

 private:
  std::string name_;
  // Kept as a JSON value so that its type survives: 7 is written as 7, not as "7".
  boost::json::value text_;
  std::string operator_;
  std::string analyzer_;
  std::string fuzziness_;
  // std::optional keeps "not set" apart from 0 and, further down, from false.
  std::optional<int64_t> prefixLength_;
  std::optional<int64_t> maxExpansions_;
  std::string minimumShouldMatch_;
  std::string fuzzyRewrite_;
  std::optional<bool> lenient_;
  std::optional<bool> fuzzyTranspositions_;
  std::string zeroTermsQuery_;
  std::optional<double> cutoffFrequency_;
  std::optional<double> boost_;
  std::string queryName_;
};

// Returns the shared pointer that composites take. Setters return a plain reference instead, so
// keep this pointer in a variable, call the setters through it, and pass on the pointer.
inline std::shared_ptr<MatchQuery> NewMatchQuery(std::string name, boost::json::value text) {
  return std::make_shared<MatchQuery>(std::move(name), std::move(text));
}

// Stores and writes its settings by the same rules as MatchQuery, but offers fewer of them: there
// is no operator, fuzziness or minimum_should_match here.
class MatchPhraseQuery : public Query {
 public:
  MatchPhraseQuery(std::string name, boost::json::value value)
      : name_(std::move(name)), value_(std::move(value)) {}

  MatchPhraseQuery& Analyzer(std::string analyzer) {
    analyzer_ = std::move(analyzer);
    return *this;
  }
  // Slop(0) is written as 0; without a call the key is absent and the engine's default applies.
  MatchPhraseQuery& Slop(int64_t slop) {
    slop_ = slop;
    return *this;
  }
  MatchPhraseQuery& ZeroTermsQuery(std::string zeroTerms) {
    zeroTermsQuery_ = std::move(zeroTerms);
    return *this;
  }
  MatchPhraseQuery& Boost(double boost) {
    boost_ = boost;
    return *this;
  }
  MatchPhraseQuery& QueryName(std::string name) {
    queryName_ = std::move(name);
    return *this;
  }

  // {"match_phrase": {name: {"query": value, "analyzer", "slop",
  // "zero_terms_query", "boost", "_name"}}}; "query" always.
  boost::json::value Source() const override;

 private:
  std::string name_;
  boost::json::value value_;
  std::string analyzer_;
  std::optional<int64_t> slop_;
  std::string zeroTermsQuery_;
  std::optional<double> boost_;
  std::string queryName_;
};

// As with NewMatchQuery, a string literal, a number or nullptr converts to the JSON value at the
// call.
inline std::shared_ptr<MatchPhraseQuery> NewMatchPhraseQuery(std::string name,
                                                             boost::json::value value) {
  return std::make_shared<MatchPhraseQuery>(std::move(name), std::move(value));
}

}  // namespace elastic
