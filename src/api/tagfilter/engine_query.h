// tagfilter engine query: a tag filter as a search-engine query. Apart from
// tagfilter.h, so that the many records holding filters (ACL rows, object
// types, transitions) do not bring the query builders to their includers.
#pragma once

#include <memory>

#include "api/tagfilter/tagfilter.h"
#include "elastic/bool_query.h"

namespace vyro::tagfilter {

// A bool query on "_tags._id": a terms query of Any and a bool query of one
// term query per id of All as must clauses, a terms query of Not as
// must-not clause.
std::shared_ptr<elastic::BoolQuery> ElasticBoolQuery(const TagfilterList& filter);

}  // namespace vyro::tagfilter
