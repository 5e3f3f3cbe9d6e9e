// tag cache loads: what the package adds to every request cache generation.
// The server runs them in the order of its one list of loads.
#pragma once

#include "core/global/cache_load.h"

namespace vyro::tag {

// The tag list ("tags").
global::CacheLoad TagsCacheLoad();

}  // namespace vyro::tag
