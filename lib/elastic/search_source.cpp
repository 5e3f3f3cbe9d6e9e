#include "elastic/search_source.h"

#include <boost/json.hpp>

namespace elastic {

namespace json = boost::json;

json::value SearchSource::Source() const {
  json::object out;
  if (query_) out["query"] = query_->Source();
  if (from_) out["from"] = *from_;
  if (size_) out["size"] = *size_;
  if (!aggs_.empty()) {
    json::object aggs;
    for (const auto& [name, agg] : aggs_) aggs[name] = agg->Source();
    out["aggregations"] = std::move(aggs);
  }
  return out;
}

}  // namespace elastic
