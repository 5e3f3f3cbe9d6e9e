// tag endpoints: "/tags" of the JSON API, reading the tag tree and replacing
// it as a whole.
//
// Contract: the routes register themselves at program initialisation
// (RegisterRoutes); the handlers run on the server's workers, each in its
// own transaction, and throw their failures to the error writer. Both
// require a session; the replace requires "system.tagmanager".
#pragma once

#include "http/router.h"
#include "server/apiserver/server.h"

namespace vyro::tagapi {

// Adds GET and POST "/tags" to the "/api/v1" router.
void RegisterTagRoutes(apiserver::Server& s, http::Router& router);

}  // namespace vyro::tagapi
