// The instance record is the first value of every request cache
// generation: the loads after it (and the status gate) read it.
#include "core/global/cache_load.h"
#include "core/database/tx.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::systemconfig {
namespace {

const global::CacheLoadRegistrar kLoadSystemConfig{{
    .step = 1,
    .name = "system configuration",
    .failureMessage = "Load systemconfig error",
    .load =
        [](const global::Context& work) {
          Config cfg;
          Load(database::TX(work), cfg);
          return cfg.Context(work);
        },
}};

}  // namespace
}  // namespace vyro::systemconfig
