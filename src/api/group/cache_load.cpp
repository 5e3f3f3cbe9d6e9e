// The system groups of every request cache generation.
#include <memory>

#include "api/group/group.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"

namespace vyro::group {
namespace {

const global::CacheLoadRegistrar kLoadSystemGroups{{
    .step = 14,
    .name = "system groups",
    .failureMessage = "Loading SystemGroup failed",
    .load =
        [](const global::Context& work) {
          GroupList list;
          database::Tx tx = database::TX(work);
          list.Load(tx, LoadContext{.RightList = true,
                                    .Where = "type IN ?",
                                    .WhereArgs = {std::vector<std::string>{"system"}}});
          SharedGroups shared(list.begin(), list.end());
          return work.WithValue(kGroupListKey, std::move(shared));
        },
}};

}  // namespace
}  // namespace vyro::group
