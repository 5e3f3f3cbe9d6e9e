#include "elastic/range_query.h"

#include <boost/json.hpp>

namespace elastic {

boost::json::value RangeQuery::Source() const {
  boost::json::object params;
  params["from"] = from_;
  params["to"] = to_;
  if (!timeZone_.empty()) params["time_zone"] = timeZone_;
  if (!format_.empty()) params["format"] = format_;
  if (!relation_.empty()) params["relation"] = relation_;
  if (boost_) params["boost"] = *boost_;
  params["include_lower"] = includeLower_;
  params["include_upper"] = includeUpper_;
  boost::json::object range;
  range[name_] = std::move(params);
  if (!queryName_.empty()) range["_name"] = queryName_;
  boost::json::object out;
  out["range"] = std::move(range);
  return out;
}

}  // namespace elastic
