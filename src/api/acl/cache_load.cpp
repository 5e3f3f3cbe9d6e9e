// The right catalogue of every request cache generation, and the file
// versions that the ACL validation knows.
#include "api/acl/cache_load.h"

#include <memory>
#include <string>
#include <vector>

#include "api/acl/right_check.h"
#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/produce_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::acl {

// The file classes that produce versions become the choices of the
// "uxo-class-list" parameters; every version of the base configuration's
// per-class view ("class.version", with "class.original" of every class)
// is known to the ACL validation with its rights-management flag.
global::CacheLoad RightsCacheLoad() {
  return {
      .name = "rights",
      .failureMessage = "Loading Rights failed",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            std::vector<std::string> versionClasses;
            auto lookups = std::make_shared<CheckLookups>(LookupsOf(work));
            lookups->FileVersions.clear();
            if (const baseconfig::BaseConfig* bc = work.Find(baseconfig::kBaseConfigKey)) {
              const baseconfig::ConfigUxoMap uxo = bc->UXOConfig();
              for (const auto& [cls, entry] : uxo.Classes) {
                if (entry != nullptr && !entry->Versions.empty()) {
                  versionClasses.push_back(cls);
                  for (const auto& v : entry->Versions) {
                    lookups->FileVersions[cls + "." + v.Version] = v.Rightsmanagement;
                  }
                }
                lookups->FileVersions[cls + ".original"] = true;
              }
            }
            return work.With(kRightsKey, std::make_shared<Rights>(GetRights(tx, versionClasses)))
                .With(kCheckLookupsKey, std::move(lookups));
          },
  };
}

}  // namespace vyro::acl
