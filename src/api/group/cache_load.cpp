// The system groups of every request cache generation.
#include "api/group/cache_load.h"

#include <memory>

#include "api/group/group.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::group {

// Runs inside the transaction given by the cache loader and loads the groups of type "system" with
// their rights. The result is a context derived from work that carries them under kGroupListKey;
// work itself is not changed.
global::CacheLoad SystemGroupsCacheLoad() {
  return {
      .name = "system groups",
      .failureMessage = "Loading SystemGroup failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            GroupList list;
            list.Load(tx, LoadContext{.RightList = true,
                                        .Where = "type IN ?",
                                        .WhereArgs = {std::vector<std::string>{"system"}}});
            SharedGroups shared(list.begin(), list.end());
            return work.WithValue(kGroupListKey, std::move(shared));
          },
  };
}

}  // namespace vyro::group
