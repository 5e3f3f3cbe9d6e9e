#include "cmd/sections.h"

#include "api/baseconfig/plugin_config.h"
#include "core/config/section.h"
#include "core/config/sections.h"
#include "core/database/db_config.h"
#include "core/logging/logger_config.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/server_config.h"
#include "server/oauth/throttle.h"

namespace vyro::cmd {

void RegisterSections() {
  config::RegisterSections({
      &database::kDBSection,
      &config::kElasticSection,
      &config::kExecserverClientSection,
      &logging::kLoggerSection,
      &baseconfig::kPluginSection,
      &config::kS3Section,
      &httpserver::kAPISection,
      &oauth::kLoginThrottleSection,
      &oauth::kOAuth2ServerSection,
      &httpserver::kBackendSection,
      &httpserver::kInspectSection,
      &config::kExecserverServiceSection,
      &httpserver::kLimitsSection,
      &config::kThreadsSection,
      &httpserver::kWebappSection,
  });
}

}  // namespace vyro::cmd
