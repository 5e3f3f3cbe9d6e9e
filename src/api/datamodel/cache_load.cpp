// The data model versions of every request cache generation: CURRENT, then
// HEAD.
#include "api/datamodel/cache_load.h"

#include "api/datamodel/store.h"

namespace vyro::datamodel {

global::CacheLoad CurrentCacheLoad() {
  return {
      .name = "LoadDatamodelCurrent",
      .failureMessage = "Loading DatamodelCURRENT failed",
      .load =
          [](const global::Context& work) {
            return ContextCurrent(work, LoadDatamodelCurrent(work));
          },
  };
}

global::CacheLoad HeadCacheLoad() {
  return {
      .name = "LoadDatamodelHead",
      .failureMessage = "Loading DatamodelHEAD failed",
      .load =
          [](const global::Context& work) { return ContextHead(work, LoadDatamodelHead(work)); },
  };
}

}  // namespace vyro::datamodel
