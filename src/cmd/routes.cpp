#include "cmd/routes.h"

#include "cmd/reindex.h"

#include "core/global/context.h"
#include "http/router.h"
#include "server/aclapi/endpoints.h"
#include "server/apiserver/server.h"
#include "server/collectionapi/endpoints.h"
#include "server/configapi/config_api.h"
#include "server/datamodelapi/datamodelapi.h"
#include "server/dbapi/endpoints.h"
#include "server/dbinfoapi/endpoints.h"
#include "server/eventapi/endpoints.h"
#include "server/groupapi/endpoints.h"
#include "server/mappingapi/endpoints.h"
#include "server/messageapi/endpoints.h"
#include "server/objecttypeapi/endpoints.h"
#include "server/poolapi/endpoints.h"
#include "server/publishapi/endpoints.h"
#include "server/searchapi/endpoints.h"
#include "server/systemapi/endpoints.h"
#include "server/tagapi/endpoints.h"
#include "server/transitionapi/transitionapi.h"
#include "server/userapi/userapi.h"

namespace vyro::cmd {

void AddAPIRoutes(apiserver::Server& s, http::Router& v1) {
  collectionapi::RegisterCollectionRoutes(v1);
  configapi::RegisterConfigRoutes(v1);
  groupapi::RegisterGroupRoutes(v1);
  datamodelapi::RegisterL10nRoutes(v1);
  dbapi::RegisterDbRoutes(v1);
  dbinfoapi::RegisterDbInfoRoutes(v1);
  datamodelapi::RegisterMaskRoutes(v1);
  poolapi::RegisterPoolRoutes(v1);
  eventapi::RegisterEventRoutes(v1);
  messageapi::RegisterMessageRoutes(v1);
  publishapi::RegisterPublishRoutes(v1);
  objecttypeapi::RegisterObjecttypeRoutes(v1);
  aclapi::RegisterRightRoutes(v1);
  datamodelapi::RegisterSchemaRoutes(
      v1, [&s](const global::Context& ctx) { return s.cacheContext(ctx); });
  searchapi::RegisterSearchRoutes(v1);
  apiserver::RegisterSettingsRoutes(s, v1);
  systemapi::RegisterSystemRoutes(
      v1, [&s](const global::Context& ctx, bool withStorage, std::string_view rootPassword) {
        s.purge(ctx, nullptr, withStorage, rootPassword);
      },
      IndexAll);
  tagapi::RegisterTagRoutes(v1);
  transitionapi::RegisterTransitionRoutes(v1);
  userapi::RegisterUserRoutes(v1);
  mappingapi::RegisterMappingRoutes(v1);
}

}  // namespace vyro::cmd
