// The instance record is the first value of every request cache
// generation: the loads after it (and the status gate) read it.
#include "db/systemconfig/cache_load.h"

#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::systemconfig {

global::CacheLoad SystemConfigCacheLoad() {
  return {
      .name = "system configuration",
      .failureMessage = "Load systemconfig error",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            Config cfg;
            Load(tx, cfg);
            return cfg.Context(work);
          },
  };
}

}  // namespace vyro::systemconfig
