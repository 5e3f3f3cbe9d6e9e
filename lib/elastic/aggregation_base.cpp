/*
 * Assembles an aggregation's JSON from the settings that the builders share, asking each
 * sub-aggregation for its own Source.
 */
#include "elastic/aggregation_base.h"

#include <boost/json.hpp>

#include "elastic/script.h"
#include "elastic/settings.h"

namespace elastic {

void AggregationSettings::PutCommon(boost::json::object& body) const {
  PutIfNotEmpty(body, "field", field);
  PutChild(body, "script", script);
  PutIfSet(body, "missing", missing);
}

boost::json::value AggregationSettings::Finish(std::string_view kind,
                                               boost::json::object body) const {
  boost::json::object r;
  r[kind] = std::move(body);
  if (!subAggregations.empty()) {
    boost::json::object subs;
    // SubAggregation erases a name given null instead of storing it, so agg is dereferenced
    // without a check.
    for (const auto& [name, agg] : subAggregations) subs[name] = agg->Source();
    r["aggregations"] = std::move(subs);
  }
  if (!meta.empty()) r["meta"] = meta;
  return r;
}

}  // namespace elastic
