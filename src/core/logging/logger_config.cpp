#include "core/logging/logger_config.h"

namespace vyro::logging {

using fields::Field;
using fields::MakeRecordType;

const fields::RecordType& ConfigLogger::FieldTable() {
  using T = ConfigLogger;
  static const auto table = MakeRecordType<T>({
      Field("Format", "format", &T::Format),
      Field("Level", "level", &T::Level),
      Field("TimeFormat", "timeFormat", &T::TimeFormat),
      Field("NoColor", "noColor", &T::NoColor),
      Field("AddHostname", "addHostname", &T::AddHostname),
  });
  return table;
}

void LoggerDefaults(ConfigLogger& logger, config::Loading&) {
  if (logger.Level.empty()) logger.Level = "info";
}

}  // namespace vyro::logging
