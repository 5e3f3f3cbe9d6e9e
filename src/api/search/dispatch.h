// search dispatch: the entry point of every search (Search), which picks
// the kind of search from the request's "type", and the table of the
// runners that carry out each kind.
//
// Contract: the runners are set at program start, before the first search,
// and only read afterwards (tests set them in their set-up); a runner is
// called on the request's task with the request prepared by Search and
// may change it in place. Search wraps every failure of a search with
// "Search error for type %q".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/search/request.h"
#include "core/global/context_fwd.h"

namespace vyro::search {

// Carries out one kind of search.
using TypeSearch = std::function<SearchResponsePtr(const global::Context&, SearchRequest&)>;

// Sets (or with an empty function removes) the runner of a type: "object",
// or a type of the other searches ("acl", "user", "group", "pool", "event",
// "message", "collection").
void SetTypeSearch(std::string_view type, TypeSearch run);

// Runs the request by its "type" (empty: "object", written back). An object
// search first gets the element that hides objects whose latest version is
// deleted (unless "include_deleted"), and its "limit" replaced by the
// compiled limit: 100 when absent, at most 1000. A type of the other
// searches without a runner fails with "Search type %q is not available
// yet", any other type with "Unknown search type: %s.". base::Panic when
// the object search has no runner.
SearchResponsePtr Search(const global::Context& ctx, SearchRequest& request);

}  // namespace vyro::search
