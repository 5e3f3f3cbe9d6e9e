/*
 * Builds the ordered list of loads that fill one generation of the request cache, with one factory
 * call for each entry.
 */
#include "server/apiserver/cache_loads.h"

#include "api/acl/cache_load.h"
#include "api/baseconfig/cache_load.h"
#include "api/datamodel/cache_load.h"
#include "api/group/cache_load.h"
#include "api/objecttype/cache_load.h"
#include "api/plugin/plugin.h"
#include "api/pool/cache_load.h"
#include "api/tag/cache_load.h"
#include "api/transition/cache_load.h"
#include "db/systemconfig/cache_load.h"

namespace vyro::apiserver {

std::vector<global::CacheLoad> RequestCacheLoads() {
  // The vector is built anew on each call, so a caller that appends a load to its own copy changes
  // no other list.
  return {
      systemconfig::SystemConfigCacheLoad(),
      plugin::PluginsCacheLoad(),
      baseconfig::EventsCacheLoad(),
      baseconfig::BaseConfigCacheLoad(),
      baseconfig::LoggerCacheLoad(),
      datamodel::CurrentCacheLoad(),
      datamodel::HeadCacheLoad(),
      tag::TagsCacheLoad(),
      objecttype::ObjecttypesCacheLoad(),
      pool::PoolsCacheLoad(),
      acl::RightsCacheLoad(),
      transition::TransitionsCacheLoad(),
      group::SystemGroupsCacheLoad(),
  };
}

}  // namespace vyro::apiserver
