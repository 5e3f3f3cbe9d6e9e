/*
 * Puts the shared aggregation keys and the optional format into one body and passes it to
 * common_.Finish as "stats".
 */
#include "elastic/stats_aggregation.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value StatsAggregation::Source() const {
  boost::json::object body;
  common_.PutCommon(body);
  PutIfNotEmpty(body, "format", format_);
  return common_.Finish("stats", std::move(body));
}

}  // namespace elastic
