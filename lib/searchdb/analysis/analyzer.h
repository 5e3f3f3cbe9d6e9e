// searchdb analysis: char filters, tokenizers, token filters and the
// analyzers and normalizers built from them.
//
// Every component is immutable once built and safe to use from any number of
// threads at once; per-thread ICU and stemmer state is kept inside the
// implementation. Texts are UTF-16, offsets are UTF-16 code units into the
// caller's original text. Building a component from bad settings throws
// base::Error 400 with the reason Elasticsearch gives.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "searchdb/analysis/token.h"

namespace searchdb::analysis {

// Maps offsets of a filtered text back to the text it was made from.
class OffsetMap {
 public:
  // From output offset `at` on, add `diff` to reach the input offset.
  void Add(int32_t at, int32_t diff);
  int32_t LastDiff() const { return points_.empty() ? 0 : points_.back().second; }
  int32_t Correct(int32_t offset) const;

 private:
  std::vector<std::pair<int32_t, int32_t>> points_;
};

class CharFilter {
 public:
  virtual ~CharFilter() = default;
  // Rewrites text in place, recording where offsets moved.
  virtual void Filter(std::u16string& text, OffsetMap& map) const = 0;
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Appends the tokens of text with positions 0, 1, ... and offsets into text.
  virtual void Tokenize(std::u16string_view text, std::vector<Token>& out) const = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual void Apply(std::vector<Token>& tokens) const = 0;
  // Whether the filter works per character and may serve in a normalizer.
  virtual bool Normalizing() const { return false; }
  // Whether the filter reads or sets Token::keyword (stemmers and
  // keyword_marker): tokens that pass through one carry the attribute.
  virtual bool MarksKeywords() const { return false; }
};

template <class T>
struct Named {
  std::string name;
  std::shared_ptr<const T> component;
};

// What Explain reports: the text after each char filter, the tokens after the
// tokenizer and after each token filter.
struct Trace {
  std::vector<std::vector<std::u16string>> charFilterTexts;
  std::vector<Token> tokenizerTokens;
  std::vector<std::vector<Token>> filterTokens;
};

class Analyzer {
 public:
  Analyzer(std::string name, bool custom, std::vector<Named<CharFilter>> charFilters,
           Named<Tokenizer> tokenizer, std::vector<Named<TokenFilter>> filters,
           int32_t positionIncrementGap);

  const std::string& Name() const { return name_; }
  // A custom analyzer (and a normalizer) explains itself component by
  // component; a built-in one as one step.
  bool Custom() const { return custom_; }
  const std::vector<Named<CharFilter>>& CharFilters() const { return charFilters_; }
  const Named<Tokenizer>& TokenizerPart() const { return tokenizer_; }
  const std::vector<Named<TokenFilter>>& Filters() const { return filters_; }

  // Analyses the texts as the values of one field: positions continue across
  // them with the position increment gap, offsets with a gap of one.
  std::vector<Token> Analyze(std::span<const std::u16string> texts, Trace* trace = nullptr) const;
  // The one term of a normalizer or keyword analyzer: the terms joined.
  std::u16string Normalize(std::u16string_view text) const;

 private:
  std::string name_;
  bool custom_;
  std::vector<Named<CharFilter>> charFilters_;
  Named<Tokenizer> tokenizer_;
  std::vector<Named<TokenFilter>> filters_;
  int32_t positionIncrementGap_;
};

}  // namespace searchdb::analysis
