// The global transitions of every request cache generation.
#include <memory>

#include "api/transition/transition.h"
#include "core/global/cache_load.h"

namespace vyro::transition {
namespace {

const global::CacheLoadRegistrar kLoadTransitions{{
    .step = 12,
    .name = "transitions",
    .failureMessage = "Loading Transition failed",
    .load =
        [](const global::Context& work) {
          return work.With(kTransitionListKey, std::make_shared<TransitionList>(
                                                   LoadTransitionsWhere(work, kGlobalCondition)));
        },
}};

}  // namespace
}  // namespace vyro::transition
