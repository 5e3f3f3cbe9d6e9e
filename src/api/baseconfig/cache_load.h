// baseconfig cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::baseconfig {

// The event table with the plugins' types ("event table").
global::CacheLoad EventsCacheLoad();
// The typed settings, completing the event settings ("base configuration").
global::CacheLoad BaseConfigCacheLoad();
// The process logger set up again when the settings' level changed ("logger").
global::CacheLoad LoggerCacheLoad();

}  // namespace vyro::baseconfig
