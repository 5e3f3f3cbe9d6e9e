// cmd service: runs the server as a console program or as a systemd
// service, and installs, removes, starts, stops and restarts that service
// through unit files it writes itself.
//
// Contract: one Service per process. Run calls start once on the calling
// thread and then waits for SIGINT or SIGTERM (the service manager stops a
// unit with SIGTERM); it then calls stop and returns. Control actions run
// systemctl and throw base::Error with its output when it fails. The system
// logger sends lines to syslog(3), which the journal of a systemd machine
// collects; it may be used from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::cmd {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::map<std::string, std::string> Option;
  // The program and its arguments as the unit starts it.
  std::string Executable;
  std::vector<std::string> Arguments;
};

// The unit file text for the settings: "StartType" "automatic" installs the
// unit for multi-user.target; "OnFailure" "noaction" lets it stay stopped.
std::string UnitFile(const ServiceConfig& cfg);

// Lines of the service's log in the system's service log.
class SystemLogger {
 public:
  explicit SystemLogger(const std::string& name);
  void Info(std::string_view line) const;
  void Warning(std::string_view line) const;
  void Error(std::string_view line) const;
};

class Service {
 public:
  Service(ServiceConfig cfg, std::function<void()> start, std::function<void()> stop);

  // "install", "uninstall", "start", "stop" or "restart"; any other action
  // throws "Unknown action %q. Valid actions: ...".
  void Control(std::string_view action) const;
  // Starts, waits for SIGINT or SIGTERM, stops.
  void Run();
  const ServiceConfig& Config() const { return cfg_; }

  // Blocks SIGINT and SIGTERM on the calling thread, and so on every thread
  // it starts later: only Run's wait may receive them. A thread started
  // before would take a stop signal with its default action and end the
  // process without the stop.
  static void BlockStopSignals();

  // Whether the process runs from a console rather than under the service
  // manager.
  static bool Interactive();
  SystemLogger Logger() const { return SystemLogger(cfg_.Name); }

  // Where install writes the unit file.
  static std::string UnitDirectory();

 private:
  ServiceConfig cfg_;
  std::function<void()> start_;
  std::function<void()> stop_;
};

}  // namespace vyro::cmd
