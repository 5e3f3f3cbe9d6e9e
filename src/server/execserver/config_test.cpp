#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "core/logging/log.h"
#include "server/execserver/internal.h"

namespace vyro::execserver {
namespace {

namespace fs = std::filesystem;

config::ConfigExecserverService Base(const fs::path& tmp) {
  config::ConfigExecserverService c;
  c.TempDir = tmp.string();
  c.Secret = "k";
  c.Waitgroups["w"].Processes = 1;
  config::ExecService svc;
  svc.Waitgroup = "w";
  svc.Commands["sh"].Prog = "sh";
  c.Services["s"] = svc;
  return c;
}

std::string CheckError(const config::ConfigExecserverService& c) {
  try {
    Server s(c, logging::Logger());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ExecserverConfig, CheckAndInit) {
  base::test::TempDir dir;
  using Mod = std::function<void(config::ConfigExecserverService&)>;
  const std::string pre = "NewServer: Config check failed: ";
  struct Case {
    const char* name;
    Mod mod;
    std::string want;  // empty: accepted
  } cases[] = {
      {"as given", [](auto&) {}, ""},
      {"59 s janitor age", [](auto& c) { c.JanitorFileAge = "59s"; },
       pre +
           "Config: vyro.services.execserver.janitorFileAge must be at least a minute but is 59s"},
      {"one minute in seconds", [](auto& c) { c.JanitorFileAge = "60s"; }, ""},
      {"one minute", [](auto& c) { c.JanitorFileAge = "1m"; }, ""},
      {"unparsable age", [](auto& c) { c.JanitorFileAge = "soon"; },
       pre + "Config: Unable to parse vyro.services.execserver.janitorFileAge \"soon\""},
      {"policy with a capital", [](auto& c) { c.JobRemovalPolicy = "Done"; },
       pre + "Config: Unknown vyro.services.execserver.jobRemovalPolicy \"Done\""},
      {"no waitgroup", [](auto& c) { c.Services["s"].Waitgroup = ""; },
       pre + "Config: Waitgroup for service \"s\" needs to be set."},
      {"unknown waitgroup", [](auto& c) { c.Services["s"].Waitgroup = "x"; },
       pre + "Config: Waitgroup \"x\" for service \"s\" not defined in waitgroups."},
      {"no commands", [](auto& c) { c.Services["s"].Commands.clear(); },
       pre + "Service startup check: At least one command needed for service: \"s\""},
      {"no prog", [](auto& c) { c.Services["s"].Commands["sh"].Prog = ""; },
       pre + "ServiceCommands failed \"sh\": Command: \"sh\": needs \"prog\" to be set."},
      {"prog missing", [](auto& c) { c.Services["s"].Commands["sh"].Prog = "no-such-prog-here"; },
       pre + "ServiceCommands failed \"sh\": Prog: \"no-such-prog-here\" not found in PATH: exec: "
             "\"no-such-prog-here\": executable file not found in $PATH"},
      {"bad IP", [](auto& c) { c.TokenResponseSendServerIP = "1.2.3"; },
       pre + "Config: Unable to parse vyro.services.execserver.tokenResponseSendServerIP: "
             "ParseAddr(\"1.2.3\"): unable to parse IP"},
      {"version anywhere",
       [](auto& c) {
         c.Services["s"].Commands["sh"].StartupCheck =
             config::ExecStartupCheck{{"-c", "echo 'Product 7.1.0 Q16'"}, "7\\.1"};
       },
       ""},
      {"version anchored",
       [](auto& c) {
         c.Services["s"].Commands["sh"].StartupCheck =
             config::ExecStartupCheck{{"-c", "echo 'Product 7.1.0 Q16'"}, "^7\\.1"};
       },
       pre + "ServiceCommands failed \"sh\": Command: \"sh\": \"sh -c echo 'Product 7.1.0 Q16'\" "
             "Stdout 'Product 7.1.0 Q16\n' did not match the regex '^7\\.1'"},
      {"failing check",
       [](auto& c) {
         c.Services["s"].Commands["sh"].StartupCheck =
             config::ExecStartupCheck{{"-c", "echo ' out '; echo err >&2; exit 4"}, ""};
       },
       pre +
           "ServiceCommands failed \"sh\": Command: \"sh\": Error with \"sh -c echo ' out '; echo "
           "err >&2; exit 4\". Retval: \"4\" Stdout: \"out\". Stderr: \"err\": exit status 4"},
      {"no secret", [](auto& c) { c.Secret = ""; },
       pre + "Config: vyro.services.execserver.secret needs to be set."},
  };
  for (const auto& c : cases) {
    auto cfg = Base(dir.path());
    c.mod(cfg);
    EXPECT_EQ(CheckError(cfg), c.want) << c.name;
  }
  for (const char* d : {"cache", "plugin", "job"})
    EXPECT_TRUE(fs::is_directory(dir.path() / d)) << d;
}

TEST(ExecserverConfig, ServiceURL) {
  struct Case {
    const char* ip;
    const char* addr;
    const char* want;
  } cases[] = {
      {"", ":8090", ""},
      {"10.0.0.1", ":8090", "http://10.0.0.1:8090"},
      {"10.0.0.1", "host", "http://10.0.0.1:80"},
      {"10.0.0.1", "[::1]:8090", "http://10.0.0.1:80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeServiceURL(c.ip, c.addr), c.want) << c.ip << " " << c.addr;
}

TEST(ExecserverConfig, JanitorRemovesOnlyOlderEntries) {
  base::test::TempDir dir;
  Server s(Base(dir.path()), logging::Logger());
  const auto age = [](const fs::path& p, int seconds) {
    const time_t t = time(nullptr) - seconds;
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(utime(p.c_str(), &times), 0);
  };
  base::test::WriteFile(dir.path() / "job" / "old" / "f", "x");
  base::test::WriteFile(dir.path() / "cache" / "old.txt", "x");
  base::test::WriteFile(dir.path() / "cache" / "new.txt", "x");
  age(dir.path() / "job" / "old", 121);
  age(dir.path() / "cache" / "old.txt", 121);
  age(dir.path() / "cache" / "new.txt", 100);
  for (const char* d : {"plugin", "job", "cache"}) s.CleanupDir(d, std::chrono::minutes(2), s.Log);
  EXPECT_FALSE(fs::exists(dir.path() / "job" / "old"));
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "old.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / "new.txt"));
}

}  // namespace
}  // namespace vyro::execserver
