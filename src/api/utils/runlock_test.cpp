// The run lock: its log file relative to the lock's folder, its form and
// mode, and its removal.
#include "api/utils/runlock.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "json/json.h"

namespace vyro::utils {
namespace {

namespace fs = std::filesystem;

TEST(RunLock, LogFileRelativeToTheLockFolder) {
  base::test::TempDir tmp;
  const fs::path wd = fs::current_path();
  fs::current_path(tmp.path());
  fs::create_directories("d/sub");
  struct Case {
    std::string dir, log;
    std::string lock;     // path of the lock, relative to the working directory
    std::string logFile;  // "LogFile" of the lock
  } cases[] = {
      {"d", "d/backup.log", "d", "backup.log"},
      {"d", "logs/run.log", "d", "../logs/run.log"},
      {"d/sub", (tmp.path() / "d/x.log").string(), "d/sub", "../x.log"},
      {"d", "", "d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.log);
    CreateRunLock("backup", c.dir, c.log, {}, false);
    const fs::path lock = fs::path(c.lock) / "vyroctl.lck";
    const std::string text = base::test::ReadFile(lock);
    const RunInfo info = RunInfo::FromJson(json::ParseStrict(text));
    EXPECT_EQ(info.Cmd, "backup");
    EXPECT_EQ(info.LogFile, c.logFile);
    EXPECT_EQ(text.rfind("{\n    \"Start\": \"", 0), 0u) << text;
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    RemoveRunLock();
    EXPECT_FALSE(fs::exists(lock));
    RemoveRunLock();  // a second removal is no failure
  }
  EXPECT_EQ(base::test::ErrorText([] { CreateRunLock("backup", "missing", "", {}, false); }),
            "Unable to create \"missing/vyroctl.lck\"");
  fs::current_path(wd);
}

}  // namespace
}  // namespace vyro::utils
