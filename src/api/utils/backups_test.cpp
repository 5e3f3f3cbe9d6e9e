// The backup directory listing: kinds, run information and logs, and the
// registry of running runs.
#include "api/utils/backups.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace vyro::utils {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Backups, KindsRunInformationAndLogs) {
  base::test::TempDir tmp;
  const fs::path root = tmp.path();
  Write(root / "json/manifest.json",
        R"({"started_at": "2024-03-05T10:00:00Z", "finished_at": "2024-03-05T10:02:30.5Z",
            "server": "http://source.example/api/v1", "payloads": ["a.json"]})");
  Write(root / "json/a.json", "[]");
  // The first dump file in name order decides the driver.
  Write(root / "db/notes.txt", "x");
  Write(root / "db/vyro-backup-postgres-main-2024-03-05 14:07.sql.gz", "gz");
  Write(root / "db/vyro-backup-sqlite3-main-2024-03-06 14:07.sql.gz", "gz");
  fs::create_directories(root / "empty");
  Write(root / "broken/manifest.json", "{not json");
  Write(root / "nearly/vyro-backup-postgres.sql.gz", "no instance part");
  Write(root / "running/vyroctl.lck",
        R"({"Start": "2024-03-05T10:00:00.5Z", "Cmd": "backup", "LogFile": "backup.log"})");
  Write(root / "running/backup.log", "line 1\n");
  Write(root / "running/restore.log", "restored\n");
  Write(root / "a-file.txt", "not a backup");

  const Backups list = GetBackups(root.string());
  std::vector<std::string> names;
  for (const Backup& b : list) names.push_back(b.Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"broken", "db", "empty", "json", "nearly", "running"}));

  struct Case {
    std::string name, type, info, driver, dbfile;
  } cases[] = {
      {"json", "JSON", "http://source.example/api/v1", "", ""},
      {"db", "DB", "postgres", "postgres", "vyro-backup-postgres-main-2024-03-05 14:07.sql.gz"},
      {"empty", "unknown", "", "", ""},
      {"broken", "", "", "", ""},
      {"nearly", "unknown", "", "", ""},
      {"running", "unknown", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Backup* b = list.ByName(c.name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Type, c.type);
    EXPECT_EQ(b->Info(), c.info);
    EXPECT_EQ(b->Driver, c.driver);
    EXPECT_EQ(b->DBfile, c.dbfile.empty() ? "" : (root / c.name / c.dbfile).string());
    EXPECT_EQ(b->Dir, (root / c.name).string());
  }
  const Backup& json = *list.ByName("json");
  EXPECT_EQ(json.RunTime, std::chrono::milliseconds(150500));
  EXPECT_EQ(json.Files.size(), 2u);
  // Directories count with their entry size, as the file system reports it.
  EXPECT_GE(json.DirSize, int64_t(2 + 100));
  EXPECT_EQ(json.Json().at("Time").as_string(), "2024-03-05T10:02:30.5Z");
  EXPECT_EQ(list.ByName("nope"), nullptr);

  const Backup& running = *list.ByName("running");
  ASSERT_TRUE(running.RunInfo.has_value());
  EXPECT_EQ(running.RunInfo->Cmd, "backup");
  EXPECT_EQ(running.RunLog, "line 1\n");
  EXPECT_EQ(running.BackupLog, "line 1\n");
  EXPECT_EQ(running.RestoreLog, "restored\n");
  EXPECT_FALSE(running.RunStoppable);

  EXPECT_THROW(GetBackups((root / "missing").string()), std::exception);
}

TEST(Backups, RegistryHoldsOneRunPerName) {
  base::test::TempDir tmp;
  fs::create_directories(tmp.path() / "nightly");
  int stops = 0;
  ASSERT_TRUE(ReserveRun("nightly", [&] { ++stops; }));
  EXPECT_FALSE(ReserveRun("nightly", [] {}));
  EXPECT_TRUE(RunRegistered("nightly"));
  EXPECT_TRUE(GetBackups(tmp.path().string()).ByName("nightly")->RunStoppable);
  EXPECT_TRUE(StopRun("nightly"));
  EXPECT_EQ(stops, 1);
  ReleaseRun("nightly");
  EXPECT_FALSE(StopRun("nightly"));
  EXPECT_FALSE(RunRegistered("nightly"));
  EXPECT_TRUE(ReserveRun("nightly", {}));
  ReleaseRun("nightly");
}

TEST(Backups, PlainNames) {
  for (const char* good : {"nightly", "nightly-10", "a.b_c", "..x", "X9"}) {
    EXPECT_TRUE(IsPlainBackupName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a b", "a\nb", "/abs", "x:y"}) {
    EXPECT_FALSE(IsPlainBackupName(bad)) << bad;
  }
}

}  // namespace
}  // namespace vyro::utils
