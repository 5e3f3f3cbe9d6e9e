// The object types of every request cache generation, and the object types
// that the ACL validation knows.
#include "api/objecttype/cache_load.h"

#include <memory>

#include "api/acl/right_check.h"
#include "api/objecttype/objecttype.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::objecttype {

global::CacheLoad ObjecttypesCacheLoad() {
  return {
      .name = "objecttypes",
      .failureMessage = "Loading Objecttypes failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            auto list = std::make_shared<ObjecttypeList>(LoadAll(tx));
            // Other loads add their own lookups to the same record.
            auto lookups = std::make_shared<acl::CheckLookups>(acl::LookupsOf(work));
            lookups->ObjecttypeMasks.clear();
            for (const auto& ot : *list) {
              std::vector<int64_t>& masks = lookups->ObjecttypeMasks[ot->ApiId];
              for (const auto& m : ot->Table->Masks) masks.push_back(m->ApiId);
            }
            return work.With(kObjecttypeListKey, std::move(list))
                .With(acl::kCheckLookupsKey, std::move(lookups));
          },
  };
}

}  // namespace vyro::objecttype
