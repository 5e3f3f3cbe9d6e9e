// The command lines of the backup and restore children, their masking, the
// numbered free names and the psql connection without its password.
#include "server/inspectapi/backup_dir.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "core/config/config.h"
#include "core/database/db_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "server/httpserver/httpserver.h"

namespace vyro::inspectapi {
namespace {

namespace fs = std::filesystem;

utils::BackupOpts Opts() {
  utils::BackupOpts o;
  o.Name = "nightly";
  o.Url = "http://127.0.0.1:8080";
  o.Login = "root";
  o.Password = "pw-1";
  o.ChunkSize = "1000";
  o.ClientId = "web";
  o.ClientSecret = "cs-1";
  o.ClientTokenUrl = "http://127.0.0.1:8080/api/oauth2/token";
  o.LogFile = "nightly/backup.log";
  return o;
}

std::string Join(const std::vector<std::string>& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + (x.empty() ? std::string("''") : x);
  return s;
}

TEST(BackupRuns, ArgumentListsCarryNoSecret) {
  utils::BackupOpts o = Opts();
  EXPECT_EQ(Join(BackupArgs(o)),
            "backup --server http://127.0.0.1:8080/api/v1 --login root --dir nightly --chunk 1000 "
            "--size 1000 --limit 0 --compression 9 --purge --log nightly/backup.log");
  o.AllVersions = true;
  o.UseOauth2 = true;
  EXPECT_EQ(Join(BackupArgs(o)),
            "backup --server http://127.0.0.1:8080/api/v1 --login root --dir nightly --chunk 1000 "
            "--size 1000 --limit 0 --compression 9 --purge --log nightly/backup.log "
            "--all-versions --client-id web --client-token-url "
            "http://127.0.0.1:8080/api/oauth2/token");

  struct Case {
    std::string fileApi, tail;
  } cases[] = {
      {"", "--log nightly/restore.log"},
      {"put", "--log nightly/restore.log --file-api put"},
      {"rput", "--log nightly/restore.log --file-api rput"},
      {"rput_leave", "--log nightly/restore.log --file-api rput_leave"},
      {"rput_leave_fast", "--log nightly/restore.log --file-api uxo --link-versions"},
      {"rput_leave_versions", "--log nightly/restore.log --file-api rput_leave --link-versions"},
      {"ftp", "--log nightly/restore.log"},
  };
  o = Opts();
  o.LogFile = "nightly/restore.log";
  o.ClientId = "";
  o.ClientTokenUrl = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileApi);
    o.FileAPI = c.fileApi;
    EXPECT_EQ(Join(RestoreArgs(o)),
              "restore --server http://127.0.0.1:8080/api/v1 --login root --manifest "
              "nightly/manifest.json --chunk 1000 --client-id '' --client-token-url '' --limit 0 "
              "--max-parallel-upload-files 4 --purge --skip-constraints --file-version '' "
              "--timeout-min 15 " +
                  c.tail);
  }
  // The password of the URL's user goes through the environment as well.
  o = Opts();
  o.Url = "http://web:b%40sic@127.0.0.1:8080";
  EXPECT_EQ(BackupArgs(o)[2], "http://web@127.0.0.1:8080/api/v1");
  EXPECT_EQ(RestoreArgs(o)[2], "http://web@127.0.0.1:8080/api/v1");
  for (const auto& args : {BackupArgs(Opts()), RestoreArgs(Opts())}) {
    for (const std::string& a : args) {
      EXPECT_EQ(a.find("pw-1"), std::string::npos) << a;
      EXPECT_EQ(a.find("cs-1"), std::string::npos) << a;
    }
  }
}

TEST(BackupRuns, MaskedCommandLine) {
  struct Case {
    std::string password, secret, url, arg, want;
  } cases[] = {
      // Every occurrence, also inside the URL.
      {"pw-1", "cs-1", "http://u:pw-1@h", "x-pw-1-cs-1", "/vyro http://u:***@h x-***-***"},
      // An empty password masks nothing.
      {"", "", "http://h", "a", "/vyro http://h a"},
      // The URL's password in its escaped form.
      {"", "", "http://u:p%40ss@h", "p%40ss", "/vyro http://u:***@h ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    utils::BackupOpts o;
    o.Password = c.password;
    o.ClientSecret = c.secret;
    o.Url = c.url;
    EXPECT_EQ(MaskedCommandLine("/vyro", {c.url, c.arg}, o), c.want);
  }
}

TEST(BackupRuns, FreeNamesAreNumbered) {
  base::test::TempDir tmp;
  for (const char* d : {"nightly", "nightly-1", "nightly-9", "nightly-10", "x-"}) {
    fs::create_directories(tmp.path() / d);
  }
  const utils::Backups list = utils::GetBackups(tmp.path().string());
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nightly", "nightly-2"},
      {"nightly-9", "nightly-11"},
      {"nightly-10", "nightly-11"},
      {"fresh", "fresh"},
      {"x-", "x--1"},
  };
  for (const Case& c : cases) EXPECT_EQ(FreeBackupName(c.in, list), c.want) << c.in;
}

TEST(BackupRuns, ConnectionWithoutPassword) {
  struct Case {
    std::string dsn, conninfo, password;
  } cases[] = {
      {"host=h port=5432 user=u password=s3cr3t dbname=d", "host=h port=5432 user=u dbname=d",
       "s3cr3t"},
      {"host=h password='a b\\'c' dbname=d", "host=h dbname=d", "a b'c"},
      {"host=h user=u dbname=d", "host=h user=u dbname=d", ""},
      {"postgres://u:p%40ss@h:5432/d?sslmode=disable", "postgres://u@h:5432/d?sslmode=disable",
       "p@ss"},
      {"postgres://u@h/d?password=x&sslmode=disable", "postgres://u@h/d?sslmode=disable", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto [conninfo, password] = SplitDSNPassword(c.dsn);
    EXPECT_EQ(conninfo, c.conninfo);
    EXPECT_EQ(password, c.password);
  }
}

// The instance's URL carries the web application's basic-auth user; the
// masked form hides its password (escaped as in the URL), the root
// password and the client secret.
TEST(BackupRuns, InstanceInfoMasksItsSecrets) {
  config::Config& cfg = global::G().Config;
  const config::Config saved = cfg;
  cfg.Vyro.Name = "main";
  cfg.Vyro.ExternalURL = "https://vyro.example:8443/";
  auto& web = cfg.Section(httpserver::kWebappSection);
  web.BasicAuth = {{"guest", "p@ss/1"}};
  web.OAuth2.ClientID = "webapp";
  web.OAuth2.ClientSecret = "cs-9";
  cfg.Section(database::kDBSection).Init.RootPassword = "root-pw";
  cfg.Section(database::kDBSection).Driver = "postgres";

  const instanceInfo plain = InstanceInfo(global::Context(), false);
  EXPECT_EQ(plain.Url, "https://guest:p%40ss%2F1@vyro.example:8443/");
  EXPECT_EQ(plain.Password, "root-pw");
  EXPECT_EQ(plain.ClientSecret, "cs-9");
  EXPECT_EQ(plain.Login, "root");
  EXPECT_EQ(plain.Name, "main");
  EXPECT_EQ(plain.DBdriver, "postgres");
  const instanceInfo masked = InstanceInfo(global::Context(), true);
  EXPECT_EQ(masked.Url, "https://guest:***@vyro.example:8443/");
  EXPECT_EQ(masked.Password, "***");
  EXPECT_EQ(masked.ClientSecret, "***");
  EXPECT_EQ(masked.ClientId, "webapp");
  cfg = saved;
}

}  // namespace
}  // namespace vyro::inspectapi
