// systemconfig cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::systemconfig {

// The instance record ("system configuration"); first: the loads after it read it.
global::CacheLoad SystemConfigCacheLoad();

}  // namespace vyro::systemconfig
