/*
 * Writes the range query as one options object under the field's name; bounds and inclusion flags
 * are written even when never set, empty texts are not.
 */
#include "elastic/range_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value RangeQuery::Source() const {
  boost::json::object params{{"from", from_}, {"to", to_}};
  PutIfNotEmpty(params, "time_zone", timeZone_);
  PutIfNotEmpty(params, "format", format_);
  PutIfNotEmpty(params, "relation", relation_);
  PutIfSet(params, "boost", boost_);
  params["include_lower"] = includeLower_;
  params["include_upper"] = includeUpper_;
  PutIfNotEmpty(params, "_name", queryName_);
  boost::json::object range;
  range[name_] = std::move(params);
  return Wrap("range", std::move(range));
}

}  // namespace elastic
