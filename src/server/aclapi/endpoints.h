// acl endpoints: "/right" of the JSON API: the right catalogue with its
// presets, and the listing, saving and deleting of right presets.
//
// Contract: the program's route list (src/cmd) adds the routes; the handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer. Reading requires a session user; saving and
// deleting "system.rightpresetmanager".
#pragma once

#include "http/router.h"

namespace vyro::aclapi {

// Adds the "/right" routes to the "/api/v1" router.
void RegisterRightRoutes(http::Router& router);

}  // namespace vyro::aclapi
