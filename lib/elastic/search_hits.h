// The hits of a search answer, as SearchResult::FromJson decodes them (see
// elastic/search_result.h for the contract of decoding).
//
// JSON values of no fixed kind are kept as record::RawJson, their text
// exactly as the answer has it (empty when absent), so that long integers
// (sort values of dates and of "_shard_doc", bucket keys) keep every digit;
// parse one with json::ParseStrict when its structure is needed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/record.h"

namespace elastic {

// A JSON value of any kind decoded as far as it is a scalar: null, a
// boolean, a number (as a double, so integers beyond 2^53 are rounded), a
// text; a list or an object stays raw.
using AnyValue = std::variant<std::nullptr_t, bool, double, std::string, record::RawJson>;

// The total hit count: Relation "eq" for an exact count, "gte" for a lower
// bound. An answer may send it as a bare integer (Relation "eq" then).
struct TotalHits {
  int64_t Value = 0;
  std::string Relation;
};

struct SearchHits;

// Inner hits of one name of a hit.
struct SearchHitInnerHits {
  std::shared_ptr<SearchHits> Hits;  // null when absent
};

// Where a nested hit stands in its parent document.
struct NestedHit {
  std::string Field;
  int Offset = 0;
  std::shared_ptr<NestedHit> Child;  // "_nested" of a deeper level; null when absent
};

struct SearchExplanation {
  double Value = 0;
  std::string Description;
  std::vector<SearchExplanation> Details;
};

// The "fields" of a hit: field name to its value, as a rule a list.
struct SearchHitFields : std::map<std::string, record::RawJson, std::less<>> {
  // The text elements, or the number elements, of the field's list in their
  // order, others skipped; absent when the field is missing or no list.
  std::optional<std::vector<std::string>> Strings(std::string_view field) const;
  std::optional<std::vector<double>> Float64s(std::string_view field) const;
};

// Field name to its highlighted fragments.
using SearchHitHighlight = std::map<std::string, std::vector<std::string>, std::less<>>;

struct SearchHit {
  std::optional<double> Score;
  std::string Index;
  std::string Type;
  std::string Id;
  std::string Uid;
  std::string Routing;
  std::string Parent;
  std::optional<int64_t> Version;
  std::optional<int64_t> SeqNo;
  std::optional<int64_t> PrimaryTerm;
  std::vector<record::RawJson> Sort;
  SearchHitHighlight Highlight;
  record::RawJson Source;  // the document's "_source"
  SearchHitFields Fields;
  std::optional<SearchExplanation> Explanation;
  std::vector<std::string> MatchedQueries;
  std::map<std::string, SearchHitInnerHits, std::less<>> InnerHits;
  std::optional<NestedHit> Nested;
  std::string Shard;
  std::string Node;
};

struct SearchHits {
  std::optional<elastic::TotalHits> TotalHits;
  std::optional<double> MaxScore;
  std::vector<SearchHit> Hits;
};

}  // namespace elastic
