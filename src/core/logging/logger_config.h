// logging configuration: the section "logger" of the start-up
// configuration, read by the program when it sets up the process logger.
//
// Registered with the loader by this header; read with
// cfg.Section(logging::kLoggerSection).
#pragma once

#include <string>

#include "core/config/section.h"
#include "fields/fields.h"

namespace vyro::logging {

struct ConfigLogger {
  std::string Format;  // "console" (or empty) or "json"
  std::string Level;   // "info" when empty
  std::string TimeFormat;
  bool NoColor = false;
  bool AddHostname = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Format", &ConfigLogger::Format).Conf("format"),
                            Field("Level", &ConfigLogger::Level).Conf("level"),
                            Field("TimeFormat", &ConfigLogger::TimeFormat).Conf("timeFormat"),
                            Field("NoColor", &ConfigLogger::NoColor).Conf("noColor"),
                            Field("AddHostname", &ConfigLogger::AddHostname).Conf("addHostname"));
  }
};

// An empty level becomes "info".
void LoggerDefaults(ConfigLogger& logger, config::Loading& loading);

extern const config::Section<ConfigLogger> kLoggerSection;

}  // namespace vyro::logging
