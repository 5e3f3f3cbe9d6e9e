/*
 * Checks command-line parsing with a table of argument lists, then the systemd unit text and the
 * refusal of an unknown service action. Each row goes through ParseCommandLine and is compared by
 * chosen command and fields, or by CLI11's error text. The unit test writes the generated text to
 * a temporary directory and lets systemd-analyze judge it. No command's Run is called.
 */
#include "cmd/cmd.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cmd/service.h"

namespace vyro::cmd {
namespace {

// One row of the parser table: either a command to expect, with an optional check of the parsed
// fields, or the error text. The failing rows leave check null.
struct CommandCase {
  std::vector<std::string> args;
  std::string command;  // empty: the parse fails with error
  std::string error;
  std::function<void(const CommandLine&)> check;
};

TEST(CommandLine, ParsesCommandsAndFlags) {
  const std::vector<CommandCase> cases = {
      {{}, "server", "",
       [](const CommandLine& c) {
         // An empty argument list selects server and leaves its fields at their defaults.
         EXPECT_EQ(c.server.Startup.Config, "vyro.yml");
         EXPECT_EQ(c.server.Startup.EnvPrefix, "VYRO_");
         EXPECT_TRUE(c.server.Init);
         EXPECT_FALSE(c.server.Startup.DumpConfig);
       }},
      {{"-c", "other.yml", "--dump-config"}, "server", "",
       [](const CommandLine& c) {
         // Options without a command in front end up in the server command's fields.
         EXPECT_EQ(c.server.Startup.Config, "other.yml");
         EXPECT_TRUE(c.server.Startup.DumpConfig);
       }},
      {{"server", "--no-init", "--service", "install"}, "server", "",
       [](const CommandLine& c) {
         EXPECT_FALSE(c.server.Init);
         EXPECT_EQ(c.server.ServiceAction, "install");
       }},
      {{"init", "-s", "db.driver=sqlite3", "--set", "name=x", "--env-prefix", "X_"}, "init", "",
       [](const CommandLine& c) {
         // Both spellings append to the same vector in the order given, one value each.
         EXPECT_EQ(c.init.Startup.Set, (std::vector<std::string>{"db.driver=sqlite3", "name=x"}));
         EXPECT_EQ(c.init.Startup.EnvPrefix, "X_");
       }},
      {{"ping", "--server", "http://h/api/v1", "-l", "root", "-p", "pw", "--client-id", "id",
        "--client-secret", "sec", "--client-token-url", "http://h/api/oauth2/token"},
       "ping", "",
       [](const CommandLine& c) {
         const ConnectParams& p = c.ping.Connect;
         EXPECT_EQ(p.ServerUrl, "http://h/api/v1");
         EXPECT_EQ(p.Login, "root");
         EXPECT_EQ(p.Password, "pw");
         EXPECT_EQ(p.ClientId, "id");
         EXPECT_EQ(p.ClientSecret, "sec");
         EXPECT_EQ(p.ClientTokenUrl, "http://h/api/oauth2/token");
       }},
      {{"backup", "--dir", "x"}, "backup", "",
       [](const CommandLine& c) {
         EXPECT_TRUE(c.backup.Base);
         EXPECT_TRUE(c.backup.User);
         // Size and Params.Chunk are separate fields that both default to 100.
         EXPECT_EQ(c.backup.Size, 100);
         EXPECT_EQ(c.backup.Params.Chunk, 100);
       }},
      {{"backup", "-d", "x", "--base=false", "--user=false", "--size", "7", "--compression", "9",
        "--continue", "-f", "probata6"}, "backup", "",
       [](const CommandLine& c) {
         EXPECT_EQ(c.backup.TargetDir, "x");
         // A flag that is on by default is turned off with the "=false" form.
         EXPECT_FALSE(c.backup.Base);
         EXPECT_FALSE(c.backup.User);
         EXPECT_EQ(c.backup.Size, 7);
         EXPECT_EQ(c.backup.Compression, 9);
         EXPECT_TRUE(c.backup.Continue);
         EXPECT_EQ(c.backup.Format, "probata6");
       }},
      {{"server", "--bogus"}, "", "The following argument was not expected: --bogus", nullptr},
      {{"init", "--no-init"}, "", "The following argument was not expected: --no-init", nullptr},
      {{"ping", "--server"}, "", "--server: 1 required TEXT missing", nullptr},
  };
  for (const CommandCase& c : cases) {
    // Adds the row's arguments to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh object for each row keeps values set by one row from passing as defaults in the
    // next.
    CommandLine cl;
    if (c.command.empty()) {
      try {
        ParseCommandLine(c.args, cl);
        // Records the failure without leaving the test, so the remaining rows still run.
        ADD_FAILURE() << "parsed";
      } catch (const CLI::ParseError& e) {
        // Compares the whole message, so different wording from CLI11 fails the row as well.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    ParseCommandLine(c.args, cl);
    EXPECT_EQ(cl.Command, c.command);
    if (c.check) c.check(cl);
  }
}

TEST(Service, UnitFilePassesSystemdVerify) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vyro_unit_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The verify step looks for the program named in ExecStart, so the unit needs the absolute path
  // of a real executable; the running test binary is one.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ServiceConfig sc{.Name = "vyro",
                   .DisplayName = "vyro - asset and metadata repository",
                   .Description = "This service runs the API, Web & Execserver servers for vyro.",
                   .Option = {{"StartType", "automatic"}, {"OnFailure", "noaction"}},
                   .Executable = exe,
                   .Arguments = {"server", "-c", "/etc/vyro dir/vyro.yml"}};
  const std::string unit = UnitFile(sc);
  // The space in "/etc/vyro dir/vyro.yml" shows whether arguments are quoted: without quotes
  // systemd would split the path in two.
  EXPECT_NE(unit.find("ExecStart=\"" + exe + "\" \"server\" \"-c\" \"/etc/vyro dir/vyro.yml\""),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  // The OnFailure option "noaction" is expected to come out as Restart=no.
  EXPECT_NE(unit.find("Restart=no"), std::string::npos);
  const std::filesystem::path file = dir / "vyro.service";
  // The temporary stream is closed at the end of this statement, so the full text is in the file
  // before the tool reads it.
  std::ofstream(file) << unit;
  // popen captures standard output alone, so the tool's messages on standard error are merged into
  // it.
  const std::string cmd = "systemd-analyze verify --man=no " + file.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = pclose(p);
  // Without a running systemd the tool still checks the file; lines about
  // the missing manager are not about the unit.
  std::string unitLines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("vyro.service") != std::string::npos) unitLines += line + "\n";
  }
  EXPECT_EQ(unitLines, "") << out;
  EXPECT_TRUE(rc == 0 || unitLines.empty()) << out;
  std::filesystem::remove_all(dir);
}

TEST(Service, UnknownActionIsRefused) {
  ServiceConfig cfg;
  cfg.Name = "vyro";
  Service svc(cfg, [] {}, [] {});
  try {
    svc.Control("reload");
    // Reached when Control returns without throwing, which means the action was accepted.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown action \"reload\". Valid actions: [\"start\" \"stop\" \"restart\" "
                 "\"install\" \"uninstall\"]");
  }
}

}  // namespace
}  // namespace vyro::cmd
