/*
 * Tells the configuration which sections the program knows and gives the database package a
 * function that counts the connections its workers need. RegisterSections does both, and the count
 * reads two of the sections it registers, so it needs a configuration in which those can be looked
 * up.
 */
#include "cmd/sections.h"

#include <cstdint>

#include "api/baseconfig/plugin_config.h"
#include "api/indexer/elastic_config.h"
#include "core/config/config.h"
#include "core/config/section.h"
#include "core/config/sections.h"
#include "core/database/db_config.h"
#include "core/logging/logger_config.h"
#include "server/answer/limits.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/server_config.h"
#include "server/oauth/throttle.h"

namespace vyro::cmd {
namespace {

// Each index worker and each file worker holds a database connection.
int64_t WorkerConnections(const config::Config& config) {
  // Both numbers are widened before the addition, so the sum cannot overflow a narrower type; 4
  // index workers and 8 file workers give 12 connections.
  return int64_t{config.Section(indexer::kElasticSection).Parallel} +
         int64_t{config.Section(config::kExecserverClientSection).Parallel};
}

}  // namespace

void RegisterSections() {
  // Passes the function, not a number, so the count can be taken from the configuration given at
  // the call.
  database::SetWorkerConnections(&WorkerConnections);
  config::RegisterSections({
      &database::kDBSection,
      &indexer::kElasticSection,
      &config::kExecserverClientSection,
      &logging::kLoggerSection,
      &baseconfig::kPluginSection,
      &config::kS3Section,
      &httpserver::kAPISection,
      &oauth::kLoginThrottleSection,
      &answer::kRequestLimitsSection,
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
