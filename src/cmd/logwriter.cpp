#include "cmd/logwriter.h"

#include <string>

namespace vyro::cmd {

logWriter::logWriter(SystemLogger logger)
    : logger_(logger),
      // One blank as time layout keeps the time column empty.
      console_(logging::NewConsoleWriter(buf_, {.timeFormat = " ", .noColor = true})) {}

void logWriter::Write(const logging::LogEntry& entry) {
  std::lock_guard lock(mu_);
  buf_.str({});
  buf_.clear();
  console_->Write(entry);
  std::string line = buf_.str();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  switch (entry.level) {
    case logging::Level::kTrace:
    case logging::Level::kDebug:
    case logging::Level::kInfo:
      logger_.Info(line);
      break;
    case logging::Level::kWarn:
      logger_.Warning(line);
      break;
    default:
      logger_.Error(line);
  }
}

}  // namespace vyro::cmd
