// cmd logwriter: forwards the process's log lines to the system's service
// log, rendered as console lines without colours or time (the service log
// stamps its own).
//
// Contract: Write may be called from any thread; the writer serialises the
// lines. trace, debug and info lines go out as information, warn as
// warnings, every other level as errors.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>

#include "cmd/service.h"
#include "core/logging/log.h"

namespace vyro::cmd {

class logWriter : public logging::LogWriter {
 public:
  explicit logWriter(SystemLogger logger);
  void Write(const logging::LogEntry& entry) override;

 private:
  SystemLogger logger_;
  std::mutex mu_;
  std::ostringstream buf_;                  // guarded by mu_
  std::shared_ptr<logging::LogWriter> console_;  // renders into buf_
};

}  // namespace vyro::cmd
