// tag endpoints: "/tags" of the JSON API, reading the tag tree and replacing
// it as a whole.
//
// Contract: the program's route list (src/cmd) adds the routes; the handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer. Both require a session; the replace requires
// "system.tagmanager".
#pragma once

#include "http/router.h"

namespace vyro::tagapi {

// Adds GET and POST "/tags" to the "/api/v1" router.
void RegisterTagRoutes(http::Router& router);

}  // namespace vyro::tagapi
