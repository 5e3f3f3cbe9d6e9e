// The data model versions of every request cache generation: CURRENT, then
// HEAD.
#include "api/datamodel/cache_load.h"

#include "api/datamodel/store.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::datamodel {

// Only describes the load; the database is read when the function is called, in the transaction
// passed to it.
global::CacheLoad CurrentCacheLoad() {
  return {
      .name = "LoadDatamodelCurrent",
      .failureMessage = "Loading DatamodelCURRENT failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            // The model travels in the returned context, as the one passed in is const.
            return ContextCurrent(work, LoadDatamodelCurrent(tx));
          },
  };
}

global::CacheLoad HeadCacheLoad() {
  return {
      .name = "LoadDatamodelHead",
      .failureMessage = "Loading DatamodelHEAD failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            // HEAD goes in through its own setter, apart from CURRENT.
            return ContextHead(work, LoadDatamodelHead(tx));
          },
  };
}

}  // namespace vyro::datamodel
