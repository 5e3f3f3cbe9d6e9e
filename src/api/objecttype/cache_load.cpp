// The object types of every request cache generation, and the object types
// that the ACL validation knows.
#include <memory>

#include "api/acl/right_check.h"
#include "api/objecttype/objecttype.h"
#include "core/global/cache_load.h"

namespace vyro::objecttype {
namespace {

const global::CacheLoadRegistrar kLoadObjecttypes{{
    .step = 9,
    .name = "objecttypes",
    .failureMessage = "Loading Objecttypes failed",
    .load =
        [](const global::Context& work) {
          auto list = std::make_shared<ObjecttypeList>(LoadAll(work));
          const acl::CheckLookups* before = work.Find(acl::kCheckLookupsKey);
          auto lookups = before != nullptr ? std::make_shared<acl::CheckLookups>(*before)
                                           : std::make_shared<acl::CheckLookups>();
          lookups->ObjecttypeMasks.clear();
          for (const auto& ot : *list) {
            std::vector<int64_t>& masks = lookups->ObjecttypeMasks[ot->ApiId];
            for (const auto& m : ot->Table->Masks) masks.push_back(m->ApiId);
          }
          return work.With(kObjecttypeListKey, std::move(list))
              .With(acl::kCheckLookupsKey, std::move(lookups));
        },
}};

}  // namespace
}  // namespace vyro::objecttype
