#include "core/logging/logger_config.h"

#include "core/config/section_json.h"

namespace vyro::logging {

void LoggerDefaults(ConfigLogger& logger, config::Loading&) {
  if (logger.Level.empty()) logger.Level = "info";
}

// The sections that the header declares.
const config::Section<ConfigLogger> kLoggerSection{
    "Logger", "logger", {.Defaults = &LoggerDefaults}};

}  // namespace vyro::logging

// The JSON form of the section that the header declares.
template boost::json::value vyro::config::SectionJson<vyro::logging::ConfigLogger>(const void*);
