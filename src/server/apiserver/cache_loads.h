// The loads of the request cache, in the order they run: each load reads
// the values of those before it (the instance record first, the data model
// before the object types, the object types before the pools, ...).
#pragma once

#include <vector>

#include "core/global/cache_load.h"

namespace vyro::apiserver {

std::vector<global::CacheLoad> RequestCacheLoads();

}  // namespace vyro::apiserver
