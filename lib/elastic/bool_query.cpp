/*
 * Writes a bool query as JSON: one helper puts each clause list under its key, and the optional
 * settings follow if they were set.
 */
#include "elastic/bool_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

namespace {

void WriteClauses(boost::json::object& out, const char* key, const std::vector<QueryPtr>& list) {
  if (list.empty()) return;
  if (list.size() == 1) {
    out[key] = list.front()->Source();
    return;
  }
  boost::json::array a;
  a.reserve(list.size());
  // Children are compiled here, not when they were added, so a shared clause changed in between is
  // written in its latest state.
  for (const auto& q : list) a.push_back(q->Source());
  out[key] = std::move(a);
}

}  // namespace

boost::json::value BoolQuery::Source() const {
  boost::json::object b;
  WriteClauses(b, "must", must_);
  WriteClauses(b, "must_not", mustNot_);
  WriteClauses(b, "filter", filter_);
  WriteClauses(b, "should", should_);
  PutIfSet(b, "boost", boost_);
  PutIfNotEmpty(b, "minimum_should_match", minimumShouldMatch_);
  PutIfSet(b, "adjust_pure_negative", adjustPureNegative_);
  PutIfNotEmpty(b, "_name", queryName_);
  return Wrap("bool", std::move(b));
}

}  // namespace elastic
