/*
 * Builds a CLI11 parser whose options write straight into a CommandLine, then runs the command
 * that was picked. NewParser binds the fields and gives each subcommand a callback that records
 * its name, Parse puts in the default command and feeds the arguments, and Main dispatches on the
 * recorded name. The CommandLine must outlive the parser, which keeps references to its fields.
 */
#include "cmd/cmd.h"

#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace vyro::cmd {
namespace {

constexpr const char* kDescription =
    "VYRO is a versatile object & asset storage system.\n\nWithout a command, the arguments "
    "are those of \"server\".";

void AddStartupParams(CLI::App& app, StartupParams& p) {
  // capture_default_str reads the field at this moment, so the help shows the value p holds before
  // parsing.
  app.add_option("-c,--config", p.Config, "Path to config")->capture_default_str();
  app.add_option("--env-prefix", p.EnvPrefix, "Read environment with given prefix")
      ->capture_default_str();
  // Each -s takes exactly one value; otherwise the vector option would also swallow the plain
  // words after it.
  app.add_option("-s,--set", p.Set,
                 "Set config option(s) (separate path using \".\", case-insensitive)")
      ->allow_extra_args(false);
  app.add_flag("--dump-config", p.DumpConfig, "Output config to stdout and exit");
}

bool IsCommand(const CLI::App& app, std::string_view arg) {
  // The filter matters: without one CLI11 returns just the subcommands already parsed, which is
  // none at this point.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == arg) return true;
  }
  return false;
}

// The parser of the command model; the commands' fields are bound to out.
std::unique_ptr<CLI::App> NewParser(CommandLine& out) {
  auto app = std::make_unique<CLI::App>(kDescription, "vyro");
  app->require_subcommand(0, 1);

  CLI::App* srv =
      app->add_subcommand("server", "Start VYRO server with settings read from vyro.yml");
  AddStartupParams(*srv, out.server.Startup);
  srv->add_flag("--init,!--no-init", out.server.Init,
                "Create or migrate the database and the search indexes first (the default)");
  srv->add_option("--service", out.server.ServiceAction,
                  "Control the system service: \"start\", \"stop\", \"restart\", \"install\", "
                  "\"uninstall\"");
  CLI::App* pin = app->add_subcommand(
      "ping", "Check that a VYRO server answers and that a user can log in to it via its API");
  AddConnectParams(*pin, out.ping.Connect);
  CLI::App* bak = app->add_subcommand("backup", "Backup qv5 or VYRO via API");
  AddBackupParams(*bak, out.backup);
  CLI::App* res = app->add_subcommand("restore", "Restore API backup into VYRO");
  AddRestoreParams(*res, out.restore);
  CLI::App* plg = app->add_subcommand("plugin", "Manage plugins via API");
  AddPluginParams(*plg, out.plugin);
  CLI::App* ini =
      app->add_subcommand("init", "Create or migrate the database and the search indexes");
  AddStartupParams(*ini, out.init.Startup);
  for (CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    // Runs once the subcommand has been parsed. The app owns sub, so the captured pointer lives as
    // long as the callback.
    sub->callback([&out, sub] { out.Command = sub->get_name(); });
  }
  return app;
}

// Without a command the arguments are the server command's.
void Parse(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  // A leading help flag stays with the top-level parser, which lists the commands. Further back,
  // as in "-c x.yml --help", it asks for the server command's help.
  const bool help = !args.empty() && (args[0] == "-h" || args[0] == "--help");
  // Appended last means read first: {"-c", "x.yml"} becomes {"x.yml", "-c", "server"}. A mistyped
  // command also lands here and fails as an unexpected argument of server.
  if (!help && (args.empty() || !IsCommand(app, args[0]))) rev.emplace_back("server");
  app.parse(rev);
}

}  // namespace

void ParseCommandLine(const std::vector<std::string>& args, CommandLine& out) {
  Parse(*NewParser(out), args);
}

int Main(int argc, char** argv) {
  CommandLine cl;
  std::unique_ptr<CLI::App> app = NewParser(cl);
  try {
    Parse(*app, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const CLI::ParseError& e) {
    // Prints the help or the error text and gives the matching exit code, which is 0 for help.
    return app->exit(e);
  }
  try {
    if (cl.Command == "server") {
      cl.server.Run();
    } else if (cl.Command == "ping") {
      cl.ping.Run();
    } else if (cl.Command == "plugin") {
      cl.plugin.Run();
    } else if (cl.Command == "backup") {
      cl.backup.Run();
    } else if (cl.Command == "restore") {
      cl.restore.Run();
    } else if (cl.Command == "init") {
      cl.init.Run();
    } else {
      // Makes a command that is registered in NewParser but has no branch above end with an error
      // and not with exit code 0.
      throw base::Error("The " + cl.Command + " command is not available in this build");
    }
  } catch (const std::exception& e) {
    std::cerr << "vyro: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vyro::cmd
