/*
 * Renders a wildcard query, always in the object form, with the options added only when set.
 */
#include "elastic/wildcard_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value WildcardQuery::Source() const {
  // The pattern is written even when it is empty.
  boost::json::object params{{"value", wildcard_}};
  PutIfSet(params, "boost", boost_);
  PutIfNotEmpty(params, "rewrite", rewrite_);
  PutIfNotEmpty(params, "_name", queryName_);
  PutIfSet(params, "case_insensitive", caseInsensitive_);
  boost::json::object wildcard;
  wildcard[name_] = std::move(params);
  return Wrap("wildcard", std::move(wildcard));
}

}  // namespace elastic
