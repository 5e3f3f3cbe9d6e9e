#include "elastic/exists_query.h"

#include <boost/json.hpp>

namespace elastic {

boost::json::value ExistsQuery::Source() const {
  boost::json::object params;
  params["field"] = name_;
  if (!queryName_.empty()) params["_name"] = queryName_;
  boost::json::object out;
  out["exists"] = std::move(params);
  return out;
}

}  // namespace elastic
