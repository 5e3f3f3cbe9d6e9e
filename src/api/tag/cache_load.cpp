// The tag list of every request cache generation.
#include <memory>

#include "api/tag/tag.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"

namespace vyro::tag {
namespace {

const global::CacheLoadRegistrar kLoadTags{{
    .step = 8,
    .name = "tags",
    .failureMessage = "Loading Tags failed",
    .load =
        [](const global::Context& work) {
          database::Tx tx = database::TX(work);
          return work.With(kTagListKey, std::make_shared<TagList>(LoadTags(tx)));
        },
}};

}  // namespace
}  // namespace vyro::tag
