// transitionapi: the "/api/v1/transitions" endpoints, which read and
// replace the global workflow transitions as a whole.
//
// Contract: the program's route list (src/cmd) adds the routes; the handlers run on the server's
// workers, each request in its own transaction, and throw their failures to the server's error
// writer. Reading needs a session user; replacing needs the system rights "system.poolmanager" and
// "system.objecttypemanager" (the global rules reach every pool and every object type), checked
// before the body is read.
#pragma once

namespace http {
class Router;
}

namespace vyro::transitionapi {

// Adds GET and POST "/transitions" to the "/api/v1" router.
void RegisterTransitionRoutes(http::Router& r);

}  // namespace vyro::transitionapi
