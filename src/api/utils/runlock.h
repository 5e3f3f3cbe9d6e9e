// utils runlock: the run lock "vyroctl.lck" that a backup or restore run
// writes into its directory while it works there (when it started, the
// command, its log file), and its removal when the run returns, ends
// through a fatal log line, or is stopped by SIGINT or SIGTERM.
//
// Contract: one lock per process; CreateRunLock runs in the command's main
// thread before any other work. The lock file is created 0600. The signal
// task, when armed, removes the lock, calls the exit callback, logs
// "Program stopped by user signal" and ends the process with status 1; a
// server process, which has its own stop handling, does not arm it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vyro::utils {

inline constexpr std::string_view kRunLockFile = "vyroctl.lck";

struct RunInfo {
  std::string Start;  // RFC 3339 with fractional seconds and zone
  std::string Cmd;    // "backup", "restore" or "psql"
  // The log file relative to the lock's directory; empty when the run logs
  // to standard error.
  std::string LogFile;

  boost::json::value ToJson() const;
  static RunInfo FromJson(const boost::json::value& v);
};

// Writes the lock (overwriting one that is there) and arms its removal:
// an exit hook of the logger and, with stopOnSignal, the signal task.
// Throws "Unable to get workdir while creating run lock in %q", "dir %q
// logDir %q" and "Unable to create %q".
void CreateRunLock(std::string_view cmd, std::string_view dir, std::string_view logFile,
                   std::function<void()> onExit = {}, bool stopOnSignal = true);

// Removes the lock this process wrote; errors are ignored.
void RemoveRunLock();

}  // namespace vyro::utils
