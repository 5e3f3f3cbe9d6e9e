// search body: the engine body of a search request (NewSearchSource):
// paging, the bool query compiled from the search list, sort, highlight,
// the sub-search field and the source fields to fetch.
//
// The object search builds its fixed filters (base type, best-mask filter,
// read filter, object types) into a base bool query and hands it in; the
// search list's query joins its "must" clauses. Other searches hand in
// their own base query, or none.
//
// Contract: runs on the request's task; the request's search fields
// (RequestFields) must be set (base::Panic otherwise). The request is
// changed in place: its compiled limit, its resolved field and sub-search
// requests of "in" elements (which are run while the list compiles).
// Failures are plain base::Error values with the texts given below.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/search/request.h"
#include "core/global/context_fwd.h"

namespace elastic {
class BoolQuery;
class SearchSource;
}  // namespace elastic
namespace vyro::indexer {
struct SearchSource;  // api/indexer/client.h
}

namespace vyro::search {

// The engine body: "from", "size" (the compiled limit, default 100, capped
// at maxLimit unless it is -1; no size for -1), "query" (base with the
// list's query among its "must" clauses; absent when both are none),
// "sort", "highlight", "_source" (the request's source fields, else true),
// "track_total_hits" true, and for a request with "field" the top-level
// "fields" with that field's API name. Throws "Invalid limit %d, must be -1
// or more" for a "limit" below -1, the language and sort errors, the
// list's error wrapped "Unable to build search query" and the lookup error
// of "field".
indexer::SearchSource NewSearchSource(const global::Context& ctx, SearchRequest& request,
                                      std::shared_ptr<elastic::BoolQuery> base, int64_t maxLimit);

// The bool query of a search list, or none when no element contributes.
// Each element's query joins the clause its "bool" names; a "should"
// element makes one of the "should" clauses required
// ("minimum_should_match" "1"). An element list of "nested" or "complex"
// is compiled the same way; a "nested" element whose list contributes
// nothing contributes nothing. Throws "Search element #%d needs \"type\"
// property.", "type: \"in\" cannot have both, \"fields\" and
// \"objecttypes\" set.", "objecttype %q not found", the element compile
// errors wrapped "CompileInQuery failed", "CompileTextQuery failed",
// "CompileRangeQuery failed" or "CompileChangelogRangeQuery failed",
// "Match mode %q not supported", "Unsupported search type: %s" and
// "Unknown BoolQuery type: %s".
std::shared_ptr<elastic::BoolQuery> BoolQuery(const global::Context& ctx, SearchRequest& request,
                                              std::vector<SearchObject>& list,
                                              const RequestSearchFields& fields,
                                              const SearchOpts& opts);

// Adds the request's highlight options, when it has some, as the body's
// highlight of every field.
void AddHighlight(const SearchRequest& request, elastic::SearchSource& body);

}  // namespace vyro::search
