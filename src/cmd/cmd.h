// cmd: the command line of the vyro program (commands, flags, help texts).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/backup_cmd.h"
#include "cmd/ping.h"
#include "cmd/plugin_cmd.h"
#include "cmd/restore_cmd.h"
#include "cmd/startup.h"

namespace vyro::cmd {

// The commands with their parameters as a command line sets them, and the
// one it chose ("server" when it names none).
struct CommandLine {
  std::string Command;
  Server server;
  Ping ping;
  Plugin plugin;
  Backup backup;
  Restore restore;
  Init init;
};

// Parses the arguments (without the program name) into out. Throws
// CLI::ParseError for a bad command line and for help requests (CLI11's
// own exits).
void ParseCommandLine(const std::vector<std::string>& args, CommandLine& out);

// Parses argv and runs the chosen command; returns the process exit code.
int Main(int argc, char** argv);

}  // namespace vyro::cmd
