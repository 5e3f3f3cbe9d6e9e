// cmd plugin: the plugin command, which lists, shows, enables, disables,
// deletes and installs the plugins of a running server through its plugin
// management endpoints, logged in as the ping command logs in.
//
// Contract: runs on the main thread and ends the process with status 1
// after a fatal line; a plugin name the server does not have is an error
// line with status 0. Results go to standard output, the list's totals to
// standard error, messages to the text logger (debug with --verbose).
#pragma once

#include <string>

#include "cmd/connect.h"

namespace CLI {
class App;
}

namespace vyro::cmd {

struct Plugin {
  ConnectParams Connect;
  CommonParams Common;
  // The selected subcommand as "plugin <name>"; "plugin" without one.
  std::string Selected = "plugin";
  bool ListEnabled = false;
  bool ListDisabled = false;
  // The argument of show, enable, disable and delete.
  std::string Name;
  std::string Zip;
  std::string Url;
  bool Enable = false;

  void Run();
};

// The flags, subcommands and arguments of the command, bound to p.
void AddPluginParams(CLI::App& app, Plugin& p);

}  // namespace vyro::cmd
