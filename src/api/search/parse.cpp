/*
 * Decodes the parsed text strictly into a request, compiles its search fields in place, then
 * builds a body from an empty bool query and drops it.
 */
#include "api/search/parse.h"

#include <memory>

#include <boost/json/value.hpp>

#include "api/search/body.h"
#include "api/search/query/query.h"
#include "elastic/bool_query.h"
#include "json/codec.h"

namespace vyro::search {

SearchRequest Parse(const global::Context& ctx, std::string_view text) {
  SearchRequest request;
  json::Decode(query::ParseText(text), request, json::kStrict);
  CompileSearchFields(ctx, request);
  NewSearchSource(ctx, request, std::make_shared<elastic::BoolQuery>(), -1);
  return request;
}

}  // namespace vyro::search
