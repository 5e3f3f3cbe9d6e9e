// search dispatch: the one entry of every search (Search), which picks the
// kind of search from the request's "type" and runs it in the caller's
// transaction.
//
// Contract: called on the request's task with its read transaction; the
// request is prepared in place (see Search) and handed on. Search wraps
// every failure of a search with "Search error for type %q".
#pragma once

#include "api/search/request.h"

namespace vyro::database {
class Tx;
}

namespace vyro::search {

// Runs the request by its "type" (empty: "object", written back). An object
// search first gets the element that hides objects whose latest version is
// deleted (unless "include_deleted"), and its "limit" replaced by the
// compiled limit: 100 when absent, at most 1000, then runs as
// PerformSearchObject. The types "acl", "user" and "group" run SearchAcl,
// "pool", "collection", "message" and "event" their base-index searches (an
// event search needs "system.api.event[get]" or "system.root"), any other
// type fails with "Unknown search type: %s.".
SearchResponsePtr Search(database::Tx& tx, SearchRequest& request);

}  // namespace vyro::search
