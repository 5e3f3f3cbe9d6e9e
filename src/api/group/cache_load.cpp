// The system groups of every request cache generation.
#include "api/group/cache_load.h"

#include <memory>

#include "api/group/group.h"

namespace vyro::group {

global::CacheLoad SystemGroupsCacheLoad() {
  return {
      .name = "system groups",
      .failureMessage = "Loading SystemGroup failed",
      .load =
          [](const global::Context& work) {
            GroupList list;
            list.Load(work, LoadContext{.RightList = true,
                                        .Where = "type IN ?",
                                        .WhereArgs = {std::vector<std::string>{"system"}}});
            SharedGroups shared(list.begin(), list.end());
            return work.WithValue(kGroupListKey, std::move(shared));
          },
  };
}

}  // namespace vyro::group
