// publication endpoints: "/publish" of the JSON API: storing, listing and
// deleting the records that a version of an object was published by an
// outside collector under an address.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers, each in its own transaction, and
// throw their failures to the error writer. Each needs "system.api.publish"
// with the parameter of its action (post, get, delete) or "system.root".
// Saves and deletes queue the objects concerned for reindexing in the same
// transaction.
#pragma once

#include "http/router.h"

namespace vyro::publishapi {

// Adds POST "/publish", GET "/publish", GET "/publish/{systemObjectId}" (the
// publications of that object) and DELETE "/publish/{publishId}" to the
// "/api/v1" router.
void RegisterPublishRoutes(http::Router& router);

}  // namespace vyro::publishapi
