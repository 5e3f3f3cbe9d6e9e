// cmd startup: the commands that run this process as a server or set up
// its instance: the start-up parameters they share, the construction of
// the process state (initGlobal), the server's start-up and shutdown order,
// and the init command.
//
// Contract: Run of each command is called once, on the main thread, by
// Main. Failures before the configuration is loaded are thrown
// (base::Error) and end the program through Main with exit status 1;
// failures of the start-up after that are fatal log lines, which end the
// process with exit status 1.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/service.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"

namespace vyro::apiserver {
class Server;
}

namespace vyro::cmd {

struct StartupParams {
  std::string Config = "vyro.yml";
  std::string EnvPrefix = "VYRO_";
  std::vector<std::string> Set;
  bool DumpConfig = false;

  // Loads the configuration into the process state and sets up logging
  // and localization; with DumpConfig prints the masked configuration and
  // ends the process. svc is null for the command-line commands.
  global::Global& initGlobal(const Service* svc) const;
};

class Server {
 public:
  StartupParams Startup;
  bool Init = true;
  std::string ServiceAction;

  void Run();
  // What the service wrapper calls.
  void Start();
  void Stop();

 private:
  void startup();

  std::unique_ptr<shutdown::Handler> handler_;
  std::shared_ptr<apiserver::Server> server_;
  // Runs startup(); Stop joins it.
  std::jthread starter_;
};

struct Init {
  StartupParams Startup;
  void Run();
};

// The line that a running server logs once it has started, with the
// started listeners' entries ("api@127.0.0.1:8080").
std::string StartedLine(const std::vector<std::string>& listeners);

}  // namespace vyro::cmd
