// execserver process: one outside program run to its end with an argument
// vector (never a shell), a working directory, an environment, standard
// input fed from a source, standard output handed to a sink, standard error
// captured, and a kill at a deadline. Internal to the exec server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::execserver {

struct ProcessSpec {
  std::string Path;               // the program file
  std::vector<std::string> Argv;  // argv[0] first
  std::vector<std::string> Env;   // NAME=value entries, the whole environment
  std::string Dir;                // working directory; empty: the server's
  // Reads the next piece of standard input into buf (0 at its end); null:
  // no input. Runs on a thread of its own.
  std::function<size_t(char* buf, size_t n)> Stdin;
  // Takes each piece of standard output; a throw kills the program and
  // becomes the run's failure.
  std::function<void(std::string_view)> Stdout;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

struct ProcessResult {
  bool Started = false;   // the program ran
  bool Exited = false;    // it has an exit state
  int ExitCode = 0;       // its code; -1 when a signal ended it
  bool TimedOut = false;  // killed at the deadline
  std::string Stderr;     // its first 16 MiB
  std::string Error;      // empty on success: "exit status 3", "signal: killed", ...
};

ProcessResult RunProcess(const ProcessSpec& spec);

// The executable that a name stands for: a name with "/" as it is, else the
// first match on PATH. Throws base::Error "executable file not found in
// $PATH" or the file's failure.
std::string LookPath(const std::string& name);

}  // namespace vyro::execserver
