#include "searchdb/analysis/analyzer.h"

namespace searchdb::analysis {

Analyzer::Analyzer(std::string name, bool custom, std::vector<Named<CharFilter>> charFilters,
                   Named<Tokenizer> tokenizer, std::vector<Named<TokenFilter>> filters,
                   int32_t positionIncrementGap)
    : name_(std::move(name)),
      custom_(custom),
      charFilters_(std::move(charFilters)),
      tokenizer_(std::move(tokenizer)),
      filters_(std::move(filters)),
      positionIncrementGap_(positionIncrementGap) {}

std::vector<Token> Analyzer::Analyze(std::span<const std::u16string> texts, Trace* trace) const {
  std::vector<Token> result;
  if (trace) {
    trace->charFilterTexts.assign(charFilters_.size(), {});
    trace->tokenizerTokens.clear();
    trace->filterTokens.assign(filters_.size(), {});
  }
  // Positions and offsets continue from one value to the next as in one
  // field of several values.
  int32_t lastPosition = -1;
  int32_t offsetBase = 0;
  std::vector<OffsetMap> maps(charFilters_.size());
  std::vector<Token> tokens;
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) lastPosition += positionIncrementGap_;
    const std::u16string* text = &texts[k];
    std::u16string filtered;
    if (!charFilters_.empty()) {
      filtered = *text;
      for (size_t c = 0; c < charFilters_.size(); ++c) {
        maps[c] = OffsetMap();
        charFilters_[c].component->Filter(filtered, maps[c]);
        if (trace) trace->charFilterTexts[c].push_back(filtered);
      }
      text = &filtered;
    }
    tokens.clear();
    tokenizer_.component->Tokenize(*text, tokens);
    auto produced = static_cast<int32_t>(tokens.size());
    for (auto& t : tokens) {
      for (size_t c = charFilters_.size(); c-- > 0;) {
        t.start = maps[c].Correct(t.start);
        t.end = maps[c].Correct(t.end);
      }
      t.start += offsetBase;
      t.end += offsetBase;
      t.position += lastPosition + 1;
    }
    if (trace)
      trace->tokenizerTokens.insert(trace->tokenizerTokens.end(), tokens.begin(), tokens.end());
    for (size_t f = 0; f < filters_.size(); ++f) {
      filters_[f].component->Apply(tokens);
      if (trace)
        trace->filterTokens[f].insert(trace->filterTokens[f].end(), tokens.begin(), tokens.end());
    }
    result.insert(result.end(), std::make_move_iterator(tokens.begin()),
                  std::make_move_iterator(tokens.end()));
    lastPosition += produced;
    offsetBase += static_cast<int32_t>(texts[k].size()) + 1;
  }
  return result;
}

std::u16string Analyzer::Normalize(std::u16string_view text) const {
  std::u16string in(text);
  std::vector<Token> tokens = Analyze(std::span<const std::u16string>(&in, 1));
  std::u16string out;
  for (const auto& t : tokens) out += t.term;
  return out;
}

}  // namespace searchdb::analysis
