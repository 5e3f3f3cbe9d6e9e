// objecttype cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::objecttype {

// The object types and their masks for the ACL checks ("objecttypes").
global::CacheLoad ObjecttypesCacheLoad();

}  // namespace vyro::objecttype
