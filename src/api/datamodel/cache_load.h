// datamodel cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::datamodel {

// The committed data model version ("LoadDatamodelCurrent").
global::CacheLoad CurrentCacheLoad();
// The head version ("LoadDatamodelHead").
global::CacheLoad HeadCacheLoad();

}  // namespace vyro::datamodel
