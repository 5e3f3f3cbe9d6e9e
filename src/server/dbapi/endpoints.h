// object endpoints: "/db" of the JSON API: the save of posted objects
// (object::SavePosted, api/object/posted), one object by its object id,
// system object id, global object id or version, the readable objects of
// an object type page by page, and the deletion of objects under a delete
// policy with the workflow transitions of deletions.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers, each in its own transaction, and
// throw their failures to the error writer; a failure rolls the
// transaction back before the error is written. Reads answer only objects the
// session user may read through the requested mask; what they reach and
// may not read is rendered as id stubs; so are the saved objects' links. The
// after-commit work of a save or a delete runs in a task of its own once it
// has committed.
#pragma once

#include "http/router.h"

namespace vyro::dbapi {

// Adds POST "/db/{objecttype}", GET "/db/{objecttype}/{mask}/{objectId}" (also with a fourth
// segment "{objectId2}"; "list" as objectId lists) and DELETE
// "/db/{objecttype}" to the "/api/v1" router. The after-commit work takes its
// context from the request's (tasks::Background).
void RegisterDbRoutes(http::Router& router);

}  // namespace vyro::dbapi
