// The right catalogue of every request cache generation.
#include <memory>

#include "api/acl/rights.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"

namespace vyro::acl {
namespace {

// No file class produces versions yet (the settings carry no produce
// table) and no plugin manifest declares system rights, so the catalogue
// is the resource's with the stored presets.
const global::CacheLoadRegistrar kLoadRights{{
    .step = 11,
    .name = "rights",
    .failureMessage = "Loading Rights failed",
    .load =
        [](const global::Context& work) {
          database::Tx tx = database::TX(work);
          return work.With(kRightsKey, std::make_shared<Rights>(GetRights(tx, {})));
        },
}};

}  // namespace
}  // namespace vyro::acl
