// pool cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::pool {

// The pool tree and its ids for the ACL checks ("pools"); after the object types.
global::CacheLoad PoolsCacheLoad();

}  // namespace vyro::pool
