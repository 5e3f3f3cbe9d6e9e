// The search body and its aggregations, and what a search answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "elastic/query.h"

namespace elastic {

// An aggregation of the DSL.
class Aggregation {
 public:
  virtual ~Aggregation() = default;
  virtual boost::json::value Source() const = 0;
};

using AggregationPtr = std::shared_ptr<const Aggregation>;

// A terms aggregation over one field; only the options that are set are
// written: {"terms": {"field": ..., "size": ...}}.
class TermsAggregation : public Aggregation {
 public:
  explicit TermsAggregation(std::string field) : field_(std::move(field)) {}
  TermsAggregation& Size(int64_t size) {
    size_ = size;
    return *this;
  }
  boost::json::value Source() const override;

 private:
  std::string field_;
  std::optional<int64_t> size_;
};

inline std::shared_ptr<TermsAggregation> NewTermsAggregation(std::string field) {
  return std::make_shared<TermsAggregation>(std::move(field));
}

// A search body. A new one writes no query, "from" or "size" (the
// engine's defaults apply); its named aggregations go under
// "aggregations", in name order.
class SearchSource {
 public:
  SearchSource& Query(QueryPtr query) {
    query_ = std::move(query);
    return *this;
  }
  SearchSource& From(int64_t from) {
    from_ = from;
    return *this;
  }
  SearchSource& Size(int64_t size) {
    size_ = size;
    return *this;
  }
  SearchSource& Aggregation(std::string name, AggregationPtr agg) {
    aggs_[std::move(name)] = std::move(agg);
    return *this;
  }
  boost::json::value Source() const;

 private:
  QueryPtr query_;
  std::optional<int64_t> from_;
  std::optional<int64_t> size_;
  std::map<std::string, AggregationPtr> aggs_;
};

// One bucket of a terms aggregation of a search answer.
struct TermsBucket {
  boost::json::value Key;  // a text for keyword fields
  int64_t DocCount = 0;
};

// The "aggregations" object of a search answer.
class Aggregations {
 public:
  Aggregations() = default;
  explicit Aggregations(boost::json::object aggs);
  // The buckets of the named terms aggregation; none when the answer has no
  // aggregation of that name or it has no "buckets" list. Throws
  // base::Error for buckets that are not objects with a "doc_count" number.
  std::optional<std::vector<TermsBucket>> Terms(std::string_view name) const;

 private:
  std::shared_ptr<const boost::json::object> aggs_;
};

// The parts of a search answer that callers read.
struct SearchResult {
  int64_t TotalHits = 0;
  std::vector<boost::json::value> Hits;  // the "hits"."hits" entries
  elastic::Aggregations Aggregations;

  // Decodes an answer's JSON; throws base::Error for one that is no
  // search answer.
  static SearchResult FromJson(const boost::json::value& answer);
};

}  // namespace elastic
