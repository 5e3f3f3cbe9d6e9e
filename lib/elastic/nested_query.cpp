/*
 * Builds the nested query's body from the inside out: the inner query's Source runs before any
 * option is written, and an exception from it ends the call.
 */
#include "elastic/nested_query.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "elastic/search_source.h"
#include "elastic/settings.h"

namespace elastic {

boost::json::value NestedQuery::Source() const {
  // Tested before query_ is dereferenced; the path tells which nested query is incomplete.
  if (!query_) throw base::Error("nested query on " + path_ + " without a query");
  boost::json::object nested{{"query", query_->Source()}, {"path", path_}};
  PutIfNotEmpty(nested, "score_mode", scoreMode_);
  PutIfSet(nested, "boost", boost_);
  PutIfNotEmpty(nested, "_name", queryName_);
  PutIfSet(nested, "ignore_unmapped", ignoreUnmapped_);
  PutChild(nested, "inner_hits", innerHit_);
  return Wrap("nested", std::move(nested));
}

}  // namespace elastic
