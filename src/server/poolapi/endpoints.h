// pool endpoints: "/pool" of the JSON API: one pool, the readable pools page
// by page, saving lists of pools, and deleting a pool with its sub-pools.
//
// Contract: the program's route list (src/cmd) adds the routes; the handlers
// run on the server's workers, each in its own transaction, and throw their
// failures to the error writer. Saves and deletes require
// "system.poolmanager" and then the pool rights; reads answer only what the
// session user may read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/global/context_fwd.h"
#include "http/router.h"

namespace vyro::database {
class Tx;
}  // namespace vyro::database

namespace vyro::poolapi {

// Adds GET, DELETE "/pool/{poolID}", POST and PUT "/pool" and GET "/pool"
// to the "/api/v1" router.
void RegisterPoolRoutes(http::Router& router);

// The objects that stand in the pools, one entry "<count> <object type
// name>" per object type, which a delete refuses on. The package that keeps
// objects installs it once at program initialisation; until then no pool
// holds objects.
using PoolObjectStatFn =
    std::function<std::vector<std::string>(database::Tx&, const std::vector<int64_t>&)>;
void SetPoolObjectStat(PoolObjectStatFn fn);

}  // namespace vyro::poolapi
