// mapping profile endpoints: "/xmlmapping" of the JSON API: the configured
// metadata mapping profiles with the stored mappings that use them, one
// profile, and reading, saving and deleting the stored mappings of object
// types.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers, each in its own transaction, and
// throw their failures to the error writer. The profile routes need a
// session user, the mapping routes "system.profile" (or "system.root").
// Saves and deletes raise the cache id once their transaction commits.
#pragma once

#include "http/router.h"

namespace vyro::mappingapi {

// Adds GET "/xmlmapping/list", GET "/xmlmapping/profile/{profile}", PUT
// "/xmlmapping/mapping", and POST, GET and DELETE
// "/xmlmapping/mapping/{mapping}" to the "/api/v1" router.
void RegisterMappingRoutes(http::Router& router);

}  // namespace vyro::mappingapi
