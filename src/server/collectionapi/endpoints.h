// collection endpoints: "/collection" of the JSON API: one collection, the
// readable collections page by page, creating, changing and deleting
// collections, and one collection's contents: a page of its members and
// the push, splice and remove of members.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers, each in its own transaction, and
// throw their failures to the error writer. Reads answer only collections
// the session user may read. Delete and the content changes lock the
// collection's row (PostgreSQL) for their whole transaction, so changes of
// one collection run one after the other.
#pragma once

#include "http/router.h"

namespace vyro::collectionapi {

// Adds POST and PUT "/collection" (create), GET "/collection/list", GET,
// POST (update) and DELETE "/collection/{id}", GET "/collection/objects/{id}"
// and POST "/collection/push/{id}", "/collection/splice/{id}" and
// "/collection/remove/{id}" to the "/api/v1" router, in that order; ids are
// positive numbers without leading zero.
void RegisterCollectionRoutes(http::Router& router);

}  // namespace vyro::collectionapi
