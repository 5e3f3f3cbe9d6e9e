// system endpoints: "/system" of the JSON API, beside "/settings": the
// instance statistics, the error test, the purge of the whole instance, and
// the storage locations of the running server.
//
// Contract: the program's route list (src/cmd) adds the routes; the
// handlers run on the server's workers and throw their failures to the
// error writer. Every route but the error test needs "system.root"; the
// purge also needs the root user itself and both purge switches on (the
// start-up "allowpurge" and the base configuration's "allow_purge").
// Location answers never carry a secret key: it is shown masked, and a
// mask sent back keeps the stored key.
#pragma once

#include "http/router.h"

namespace vyro::apiserver {
class Server;
}

namespace vyro::systemapi {

// Adds, in this order, POST "/system/purgeall", GET "/system/errortest",
// GET "/system/status", POST "/system/location/new", PUT, GET and DELETE
// "/system/location/{id}" and GET "/system/location/list" to the "/api/v1"
// router. The server runs the purge and builds its background context.
void RegisterSystemRoutes(apiserver::Server& s, http::Router& router);

}  // namespace vyro::systemapi
