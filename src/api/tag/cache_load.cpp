// The tag list of every request cache generation.
#include "api/tag/cache_load.h"

#include <memory>

#include "api/tag/tag.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::tag {

global::CacheLoad TagsCacheLoad() {
  return {
      .name = "tags",
      .failureMessage = "Loading Tags failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            return work.With(kTagListKey, std::make_shared<TagList>(LoadTags(tx)));
          },
  };
}

}  // namespace vyro::tag
