// The pool tree of every request cache generation, after the tags and the
// object types, and the pool ids that the ACL validation accepts.
#include "api/pool/cache_load.h"

#include <memory>

#include "api/acl/right_check.h"
#include "api/pool/pool_store.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::pool {

global::CacheLoad PoolsCacheLoad() {
  return {
      .name = "pools",
      .failureMessage = "Loading Pools failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            auto pools = std::make_shared<PoolList>(LoadAll(tx));
            // Other loads add their own lookups to the same record.
            auto lookups = std::make_shared<acl::CheckLookups>(acl::LookupsOf(work));
            lookups->PoolIds.clear();
            for (const auto& p : *pools) lookups->PoolIds.insert(p->Id);
            return work.With(kPoolListKey, std::move(pools)).With(acl::kCheckLookupsKey, lookups);
          },
  };
}

}  // namespace vyro::pool
