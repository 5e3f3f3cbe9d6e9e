// group cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::group {

// The system groups ("system groups").
global::CacheLoad SystemGroupsCacheLoad();

}  // namespace vyro::group
