#include "core/logging/logger_config.h"

namespace vyro::logging {

void LoggerDefaults(ConfigLogger& logger, config::Loading&) {
  if (logger.Level.empty()) logger.Level = "info";
}

}  // namespace vyro::logging
