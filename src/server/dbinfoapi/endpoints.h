// create and update information endpoints: "/db_info" of the JSON API,
// which tell a client, before it shows an editor, which object types,
// pools, masks, tags and rights the session user may use for new objects
// and for stored ones (the rules: api/dbinfo).
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers, need a session user, read in one
// read transaction, change nothing and throw their failures to the error
// writer.
#pragma once

#include "http/router.h"

namespace vyro::dbinfoapi {

// Adds POST "/db_info/create" and POST "/db_info/update" to the "/api/v1"
// router as exact routes, so that they are reached after the routes of
// "/db" (whose prefix "/db_info" shares) pass them over.
void RegisterDbInfoRoutes(http::Router& router);

}  // namespace vyro::dbinfoapi
