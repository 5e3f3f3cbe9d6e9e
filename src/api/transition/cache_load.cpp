// The global transitions of every request cache generation.
#include "api/transition/cache_load.h"

#include <memory>

#include "api/transition/transition.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::transition {

// Gives the cache its loading step: the global transitions are read through tx and put under
// kTransitionListKey in a new context, which is returned. The context passed in as work is not
// changed.
global::CacheLoad TransitionsCacheLoad() {
  return {
      .name = "transitions",
      .failureMessage = "Loading Transition failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            return work.With(kTransitionListKey, std::make_shared<TransitionList>(
                                                     LoadTransitionsWhere(tx, kGlobalCondition)));
          },
  };
}

}  // namespace vyro::transition
