// search objects: the search of type "object": the engine body with the
// fixed object filters (base type, best mask, read rights, object types),
// the search on the object read index (optionally within a point in time),
// the hits turned back into objects, loaded from the database and rendered
// in the requested format with include and exclude patterns, collected
// field values and facets.
//
// Contract: runs on the request's task and reads the session, the base
// configuration, the data model, the cached pool, tag and object type
// lists, the system configuration and the timers of the transaction's
// context (base::Panic "No Timers in context" without timers), and runs in
// the caller's read transaction. The
// request is changed in place (fields to fetch, search fields, collect
// fields, compiled limit, point-in-time id). A hit whose mask or object no
// longer exists is left out, logged with its document id, and the object
// is queued for reindexing in a write transaction of its own; the search
// answers the other hits. Failures are plain base::Error values with the
// texts given below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/search/request.h"
#include "base/text.h"
#include "core/global/context_fwd.h"
#include "elastic/search_result.h"

namespace elastic {
class BoolQuery;
}
namespace vyro::bestmask {
class BestMaskFilter;
}
namespace vyro::database {
class Tx;
}
namespace vyro::object {
class ObjectList;
}
namespace vyro::indexer {
struct SearchSource;
}

namespace vyro::search {

// The answer of an object search: the common part and "objects".
class SearchObjectResponse : public SearchResponse {
 public:
  SearchResponseCommon Common;
  // The rendered objects, each as its JSON text with "_sort" and "_score".
  std::vector<std::string> Objects;
  // The objects built from the hits (loaded once rendered), and for each
  // the position of its hit in the engine answer.
  std::shared_ptr<object::ObjectList> ObjectList;
  std::vector<size_t> HitOf;
  std::optional<elastic::SearchResult> Result;

  const elastic::SearchResult* GetElasticSearchResult() const override {
    return Result ? &*Result : nullptr;
  }
  // The common part with "objects": the objects' texts are written as
  // they are, never parsed again.
  boost::json::value ToJson() const override;
  void WriteJson(std::string& out) const override;
};

// The parts of an object's document id "object:<table>:<mask>:<system
// object id>"; two empty names and 0 for a text of another form.
struct ObjectDocID {
  std::string Table;
  std::string Mask;
  int64_t SystemObjectId = 0;
};
ObjectDocID parseObjectElasticDocID(std::string_view id);

// The engine body of the request with the object filters, in this order:
// the base type "object"; for a session user the best-mask filter (best
// masks only unless "best_mask_filter" is false); for a user without
// "system.root" the read filter; the "objecttypes". Compiles the search
// fields and the collect-fields table. Throws "Unable to build best mask
// filter: %s", "Unable to build object read filter: %s", the search fields'
// error wrapped "search fields compile files", a collect field's lookup
// error wrapped "Field %q not allowed in _fields" and the body's errors.
// Under PerformSearchObject the two filters are compiled once for the
// search and its sub-searches (same user, same transaction); otherwise
// every call compiles them.
indexer::SearchSource ElasticSearchSource(database::Tx& tx, SearchRequest& request);

// The search, with the objects built from the hits but not loaded. A
// point in time "new" is opened first (keep-alive "1h" unless given) and
// the search then names no index. Throws the body's error wrapped
// "ElasticSearchSource build failed", "point_in_time.id must be set", the
// opening's failure, "Error searching: %s", the hits' failures wrapped
// "Unable to read search result" and the facets' errors.
std::unique_ptr<SearchObjectResponse> SearchObjects(database::Tx& tx, SearchRequest& request);

// SearchObjects, then the objects loaded and rendered in the request's
// format ("long" when empty) with "_sort" and "_score" of their hits. Its
// sub-searches reuse the best-mask and read filters it compiles; the next
// search compiles them afresh.
// Throws SearchObjects' errors, the format's, "ExcludeFields failed",
// "IncludeFields failed", "Unknown search field mode %q", the collect
// modes' conflict, and the load's and rendering's errors.
SearchResponsePtr PerformSearchObject(database::Tx& tx, SearchRequest& request);

// The context under which object searches share the best-mask and read
// filters that the first of them compiles (same session user, same
// transaction), as the sub-searches of PerformSearchObject do.
global::Context WithSharedSearchFilters(const global::Context& ctx);

// Hands the searches under ctx (WithSharedSearchFilters) a best-mask
// filter and a read filter clause compiled beforehand for the same session
// user (a null one is left to be compiled), so that the first of them does
// not compile them again; a context that shares no filters keeps
// compiling its own.
void ShareSearchFilters(const global::Context& ctx,
                        std::shared_ptr<const bestmask::BestMaskFilter> masks,
                        std::shared_ptr<elastic::BoolQuery> readFilter);

// The full API names of the request's search fields (all but the export
// wrappers) that the patterns select: a pattern matches a name whole or a
// name below it ("<pattern>.<more>"), "*" standing for any run of
// characters. In mode "include" a field of the data model adds the names
// of every field on its path from the top mask down. Each pattern that
// selects nothing is logged at debug level and ignored.
base::StringMatcher compileStringMatcherForFields(const global::Context& ctx,
                                                  const std::vector<std::string>& patterns,
                                                  const SearchFields& fields,
                                                  std::string_view mode);

}  // namespace vyro::search
