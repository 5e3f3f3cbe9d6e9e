// object endpoints: "/db" of the JSON API: one object by its object id,
// system object id, global object id or version, the readable objects of
// an object type page by page, and the deletion of objects under a delete
// policy with the workflow transitions of deletions.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers, each in its own transaction, and
// throw their failures to the error writer. Reads answer only objects the
// session user may read through the requested mask; what they reach and
// may not read is rendered as id stubs. The after-commit work of a delete
// runs in a task of its own once the delete has committed.
#pragma once

#include "http/router.h"

namespace vyro::apiserver {
class Server;
}

namespace vyro::dbapi {

// Adds GET "/db/{objecttype}/{mask}/{objectId}" (also with a fourth
// segment "{objectId2}"; "list" as objectId lists) and DELETE
// "/db/{objecttype}" to the "/api/v1" router. The server builds the
// background contexts of after-commit work.
void RegisterDbRoutes(apiserver::Server& s, http::Router& router);

}  // namespace vyro::dbapi
