// The global transitions of every request cache generation.
#include <memory>

#include "api/transition/transition.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"

namespace vyro::transition {
namespace {

const global::CacheLoadRegistrar kLoadTransitions{{
    .step = 12,
    .name = "transitions",
    .failureMessage = "Loading Transition failed",
    .load =
        [](const global::Context& work) {
          database::Tx tx = database::TX(work);
          return work.With(kTransitionListKey, std::make_shared<TransitionList>(
                                                   LoadTransitionsWhere(tx, kGlobalCondition)));
        },
}};

}  // namespace
}  // namespace vyro::transition
