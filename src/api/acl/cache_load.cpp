// The right catalogue of every request cache generation.
#include "api/acl/cache_load.h"

#include <memory>

#include "api/acl/rights.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::acl {

// No file class produces versions yet (the settings carry no produce
// table) and no plugin manifest declares system rights, so the catalogue
// is the resource's with the stored presets.
global::CacheLoad RightsCacheLoad() {
  return {
      .name = "rights",
      .failureMessage = "Loading Rights failed",
      .load =
          [](const global::Context& work) {
            database::Tx tx = database::TX(work);
            return work.With(kRightsKey, std::make_shared<Rights>(GetRights(tx, {})));
          },
  };
}

}  // namespace vyro::acl
