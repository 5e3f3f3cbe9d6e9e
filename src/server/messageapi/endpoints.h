// system message endpoints: "/message" of the JSON API: administrators save,
// list, read and delete the messages addressed to groups. Every route needs
// "system.message" (or "system.root").
//
// Contract: the program's route list (src/cmd) adds the routes; handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer.
#pragma once

#include "http/router.h"

namespace vyro::messageapi {

// Adds POST and PUT "/message", GET "/message", GET and DELETE
// "/message/{id}" to the "/api/v1" router.
void RegisterMessageRoutes(http::Router& router);

}  // namespace vyro::messageapi
