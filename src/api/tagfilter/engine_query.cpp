/*
 * Builds a search-engine bool query from a tag filter by way of its API form, adding no clause for
 * a list without ids.
 */
#include "api/tagfilter/engine_query.h"

#include <vector>

#include <boost/json/value.hpp>

#include "elastic/term_query.h"
#include "elastic/terms_query.h"

namespace vyro::tagfilter {

namespace {

constexpr const char* kTagField = "_tags._id";

std::vector<boost::json::value> JsonIds(const base::IntArr& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

std::shared_ptr<elastic::BoolQuery> ElasticBoolQuery(const TagfilterList& filter) {
  // This conversion sets Any, All and Not even without rows, so the dereferences below hold.
  // Changed is not part of the query.
  const TagfilterApi api = filter.TagfilterApi();
  auto query = elastic::NewBoolQuery();
  if (!api.Any->empty()) query->Must(elastic::NewTermsQuery(kTagField, JsonIds(*api.Any)));
  if (!api.All->empty()) {
    auto all = elastic::NewBoolQuery();
    // A terms query is satisfied by a single matching id, so All needs one term query per id.
    for (int64_t id : *api.All) all->Must(elastic::NewTermQuery(kTagField, id));
    query->Must(all);
  }
  if (!api.Not->empty()) query->MustNot(elastic::NewTermsQuery(kTagField, JsonIds(*api.Not)));
  return query;
}

}  // namespace vyro::tagfilter
