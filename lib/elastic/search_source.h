// The search body.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "elastic/interfaces.h"

namespace elastic {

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

}  // namespace elastic
