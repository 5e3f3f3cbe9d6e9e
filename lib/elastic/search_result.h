// What a search answers: hits with their total, sort values, highlights,
// fields, sources and inner hits, the point-in-time id, shard outcomes,
// suggestions, profile, and the aggregation results.
//
// FromJson decodes the body of a successful search answer. Keys the records
// do not name are ignored; a missing or null value leaves its field empty
// (optional fields absent). A value of the wrong JSON type in the answer's
// records, a total that is neither an integer nor {value, relation}, or a
// body that is no JSON object makes it throw base::Error. The aggregation
// results stay raw until an accessor of Aggregations asks for one (see
// elastic/aggregation_result.h); hit sources stay raw text.
//
// A decoded SearchResult is not changed afterwards; any number of threads
// may read one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elastic/aggregation_result.h"
#include "elastic/search_hits.h"

namespace elastic {

struct SearchResultCluster {
  int Successful = 0;
  int Total = 0;
  int Skipped = 0;
};

struct ShardOperationFailedException {
  int Shard = 0;
  std::string Index;
  std::string Status;
  RawJsonMap Reason;
  std::string Node;
  bool Primary = false;
};

struct ShardsInfo {
  int Total = 0;
  int Successful = 0;
  int Failed = 0;
  std::vector<ShardOperationFailedException> Failures;
  int Skipped = 0;
};

struct ScriptErrorPosition {
  int Offset = 0;
  int Start = 0;
  int End = 0;
};

struct ErrorDetails {
  std::string Type;
  std::string Reason;
  std::string ResourceType;
  std::string ResourceId;
  std::string Index;
  std::string Phase;
  bool Grouped = false;
  RawJsonMap CausedBy;
  std::vector<ErrorDetails> RootCause;
  std::vector<ErrorDetails> Suppressed;
  std::vector<RawJsonMap> FailedShards;
  RawJsonMap Header;
  std::vector<std::string> ScriptStack;
  std::string Script;
  std::string Lang;
  std::optional<ScriptErrorPosition> Position;
};

struct ProfileResult {
  std::string Type;
  std::string Description;
  std::string NodeTime;
  int64_t NodeTimeNanos = 0;
  std::map<std::string, int64_t, std::less<>> Breakdown;
  std::vector<ProfileResult> Children;
};

struct QueryProfileShardResult {
  std::vector<ProfileResult> Query;
  int64_t RewriteTime = 0;
  std::vector<record::RawJson> Collector;
};

struct SearchProfileShardResult {
  std::string ID;
  std::vector<QueryProfileShardResult> Searches;
  std::vector<ProfileResult> Aggregations;
};

struct SearchProfile {
  std::vector<SearchProfileShardResult> Shards;
};

struct SearchSuggestionOption {
  std::string Text;
  std::string Index;
  std::string Type;
  std::string Id;
  double Score = 0;
  double ScoreUnderscore = 0;
  std::string Highlighted;
  bool CollateMatch = false;
  int Freq = 0;
  record::RawJson Source;
  std::map<std::string, std::vector<std::string>, std::less<>> Contexts;
};

struct SearchSuggestion {
  std::string Text;
  int Offset = 0;
  int Length = 0;
  std::vector<SearchSuggestionOption> Options;
};

// Suggester name to its suggestions.
using SearchSuggest = std::map<std::string, std::vector<SearchSuggestion>, std::less<>>;

struct SearchResult {
  int64_t TookInMillis = 0;
  bool TerminatedEarly = false;
  int NumReducePhases = 0;
  std::optional<SearchResultCluster> Clusters;
  std::string ScrollId;
  std::optional<SearchHits> Hits;
  SearchSuggest Suggest;
  elastic::Aggregations Aggregations;
  bool TimedOut = false;
  std::optional<ErrorDetails> Error;
  std::optional<SearchProfile> Profile;
  std::optional<ShardsInfo> Shards;
  int Status = 0;
  std::string PitId;

  static SearchResult FromJson(std::string_view body);

  // The total hit count; 0 when the answer has no hits or no total.
  int64_t TotalHits() const;

  // The source of every hit decoded by decode(rawSource, value) (false:
  // skip the hit) into a new T; a hit without a source gives T{}. Absent
  // when the answer has no hits.
  template <class T, class Decode>
  std::optional<std::vector<T>> Each(Decode decode) const {
    if (!Hits || Hits->Hits.empty()) return std::nullopt;
    std::vector<T> out;
    out.reserve(Hits->Hits.size());
    for (const SearchHit& hit : Hits->Hits) {
      T value{};
      if (!hit.Source.data.empty() && !decode(std::string_view(hit.Source.data), value)) continue;
      out.push_back(std::move(value));
    }
    return out;
  }
};

}  // namespace elastic
