// What a search answers: hits, their total and the aggregation results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace elastic {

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
