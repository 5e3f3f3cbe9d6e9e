// objecttype endpoints: "/objecttype" of the JSON API, reading every object
// type or one, and saving a posted list of object type settings.
//
// Contract: the program's route list (src/cmd) adds the routes; the handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer. Every route requires a session; the save
// requires "system.objecttypemanager".
#pragma once

#include "http/router.h"

namespace vyro::objecttypeapi {

// Adds GET "/objecttype", GET "/objecttype/{id}" and POST "/objecttype" to
// the "/api/v1" router.
void RegisterObjecttypeRoutes(http::Router& router);

}  // namespace vyro::objecttypeapi
