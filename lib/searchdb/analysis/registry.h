// searchdb analysis: the analysis components of one index, by name.
//
// A Registry is built once from an index's "analysis" settings (or from none
// for requests without an index) and is immutable afterwards, so any number
// of threads may use it. Names resolve to the index's own definitions first,
// then to the built-in ones. Building validates everything: an unknown type
// or name, a bad parameter or a broken limit throws base::Error 400 and
// nothing is built.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "searchdb/analysis/analyzer.h"

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace searchdb::analysis {

// The index settings that bound analysis.
struct Limits {
  int64_t maxNgramDiff = 1;
  int64_t maxShingleDiff = 3;
  int64_t maxTokenCount = 10000;
};

class Registry {
 public:
  // analysis: the index's "analysis" object, or nullptr.
  static std::shared_ptr<const Registry> Build(const boost::json::value* analysis,
                                               const Limits& limits);
  // Built-in components only, with default limits.
  static const Registry& Builtin();

  ~Registry();

  // nullptr when no analyzer (normalizer) of that name exists.
  std::shared_ptr<const Analyzer> FindAnalyzer(std::string_view name) const;
  std::shared_ptr<const Analyzer> FindNormalizer(std::string_view name) const;
  // The index's "default" analyzer, else the standard analyzer.
  std::shared_ptr<const Analyzer> DefaultAnalyzer() const;

  // A component named by text, or defined inline by an object with "type";
  // an unknown name or type throws base::Error 400.
  Named<Tokenizer> ResolveTokenizer(const boost::json::value& ref) const;
  Named<TokenFilter> ResolveFilter(const boost::json::value& ref) const;
  Named<CharFilter> ResolveCharFilter(const boost::json::value& ref) const;

  const Limits& GetLimits() const;
  // Names of the analyzers the index defines, in ascending order.
  std::vector<std::string> AnalyzerNames() const;

 private:
  struct Impl;
  explicit Registry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The built-in language analyzers, in the order Elasticsearch lists them.
std::span<const std::string_view> LanguageAnalyzerNames();

}  // namespace searchdb::analysis
