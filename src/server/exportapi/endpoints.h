// export endpoints: "/export" of the JSON API: users list, read, create,
// update and delete their export jobs. Every route needs a session user;
// an export is shown and changed only for its owner or a holder of
// "system.root".
//
// Contract: the program's route list (src/cmd) adds the routes; handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer.
#pragma once

#include "http/router.h"

namespace vyro::exportapi {

// Adds GET "/export", POST "/export/{exportId}/start" and
// "/export/{exportId}/stop", GET, POST and DELETE "/export/{exportId}", and
// PUT and POST "/export" to the "/api/v1" router.
void RegisterExportRoutes(http::Router& router);

}  // namespace vyro::exportapi
