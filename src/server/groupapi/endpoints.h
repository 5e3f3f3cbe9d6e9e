// group endpoints: "/group" of the JSON API: reading one group, listing the
// groups the caller may read, saving groups with their version checks and
// deleting one.
//
// Contract: the program's route list (src/cmd) adds the routes; the handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer. Every answer is a JSON list of group
// records.
#pragma once

#include "http/router.h"

namespace vyro::groupapi {

// Adds the "/group" routes to the "/api/v1" router.
void RegisterGroupRoutes(http::Router& router);

}  // namespace vyro::groupapi
