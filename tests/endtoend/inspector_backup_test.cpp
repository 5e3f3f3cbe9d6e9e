// The inspector's backup directory pages and form on a running server: the
// listing with its kinds, the ZIP download, raw files with offsets and
// ranges, deletion and stop only by the form's POST, uploads, the refused
// names and actions, and one full run through the pages: a backup of this
// instance, its ZIP uploaded under a new name and restored into a second
// instance, stopped once and continued from the command line. Requests go
// through curl as a browser's form would send them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "devtools_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    const std::regex re("(?:^|\\n)" + name + ":\\s*([^\\r\\n]*)", std::regex::icase);
    return std::regex_search(headers, m, re) ? m[1].str() : "";
  }
};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::pair<std::string, int> Shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void WriteGzip(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  gzFile gz = gzopen(p.c_str(), "wb");
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
}

// The command lines of the running processes of this build's program.
std::vector<std::string> ChildCommandLines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = base::test::ReadFile(e.path() / "cmdline");
    if (cmd.rfind(VYRO_BINARY, 0) != 0) continue;
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    out.push_back(cmd);
  }
  return out;
}

class InspectorBackup : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    backups_ = dir_ / "backups";
    extraVyroConfig_ = "  allowpurge: true\n";
    extraServicesConfig_ =
        "      inspect:\n        backup:\n          path: " + backups_.string() + "\n";
  }
  std::string Backend() const { return "http://127.0.0.1:" + std::to_string(port_ + 1); }

  // One request to the backend as root with curl; extra arguments as given.
  Reply Curl(const std::string& method, const std::string& path,
             const std::vector<std::string>& extra = {}, const std::string& token = "") {
    const fs::path headers = dir_ / "curl.headers", body = dir_ / "curl.body";
    std::string cmd = "curl -s -X " + method + " -D " + headers.string() + " -o " + body.string() +
                      " -w '%{http_code}' -H " +
                      Quote("Authorization: Bearer " + (token.empty() ? root_ : token));
    for (const std::string& a : extra) cmd += " " + Quote(a);
    cmd += " " + Quote(Backend() + path);
    const auto [code, status] = Shell(cmd);
    Reply r;
    r.status = std::atoi(code.c_str());
    r.headers = base::test::ReadFile(headers);
    r.body = base::test::ReadFile(body);
    return r;
  }
  std::string Csrf() {
    const Reply r = Curl("GET", "/inspect/backup/");
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex(R"(csrf=([0-9a-f]+))"))) {
      ADD_FAILURE() << r.body;
      return "";
    }
    return m[1];
  }
  // A POST of the backup form with the fields (name=value, or name=@file).
  Reply Form(const std::vector<std::string>& fields) {
    std::vector<std::string> args;
    for (const std::string& f : fields) {
      args.push_back(f.find("=@") != std::string::npos ? "-F" : "--form-string");
      args.push_back(f);
    }
    return Curl("POST", "/inspect/backup?csrf=" + csrf_, args);
  }
  bj::value Listing(const std::string& path = "/inspect/backup/") {
    const Reply r = Curl("GET", path + (path.find('?') == std::string::npos ? "?" : "&") +
                                    "accept=application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    return Answer{r.status, r.body}.Json();
  }
  // The listed backup of that name, or null.
  bj::value Listed(const std::string& name) {
    const bj::value l = Listing();
    for (const auto& b : Array(l, "Backups"))
      if (Text(b, "Name") == name) return b;
    return nullptr;
  }
  bool WaitLog(const std::string& name, const std::string& log, const std::string& text,
               std::chrono::seconds limit = std::chrono::seconds(180)) {
    return Eventually(
        [&] { return base::test::ReadFile(backups_ / name / log).find(text) != std::string::npos; },
        limit);
  }

  fs::path backups_;
  std::string csrf_;
};

// The listing, the ZIP, raw files, the file page and the refusals of
// unknown names; delete and stop only by the form's POST.
TEST_P(InspectorBackup, ListingDownloadRawFilesAndDeletion) {
  // Unconfigured first: every backup page says so.
  const std::string configured = extraServicesConfig_;
  extraServicesConfig_.clear();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const char* p : {"/inspect/backup/", "/inspect/backup/x/", "/inspect/backup/x/y/"}) {
    const Reply r = Curl("GET", p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_NE(r.body.find("id=\"unconfigured\""), std::string::npos) << p << r.body;
  }
  StopServer();
  extraServicesConfig_ = configured;
  WriteConfig();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  csrf_ = Csrf();

  WriteFile(backups_ / "json/manifest.json",
            R"({"started_at": "2024-03-05T10:00:00Z", "finished_at": "2024-03-05T10:01:00Z",
                "server": "http://source.example/api/v1", "payloads": []})");
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(1000 + i) + "\n";  // 3000 bytes
  WriteFile(backups_ / "json/sub/notes.txt", text);
  WriteGzip(backups_ / "db/vyro-backup-postgres-main-2024-03-05 14:07.sql.gz", text);
  fs::create_directories(backups_ / "empty");
  WriteFile(backups_ / "loose.txt", "not listed");
  WriteFile(backups_ / "locked/vyroctl.lck",
            R"({"Start": "2024-03-05T10:00:00.5Z", "Cmd": "backup", "LogFile": "backup.log"})");
  WriteFile(backups_ / "locked/backup.log", "the run's own line\n");

  const bj::value list = Listing();
  std::map<std::string, std::string> kinds;
  for (const auto& b : Array(list, "Backups")) kinds[Text(b, "Name")] = Text(b, "Type");
  EXPECT_EQ(kinds,
            (std::map<std::string, std::string>{
                {"db", "DB"}, {"empty", "unknown"}, {"json", "JSON"}, {"locked", "unknown"}}));
  EXPECT_EQ(Text(Listed("json"), "Info"), "http://source.example/api/v1");
  EXPECT_EQ(Text(Listed("json"), "RunTime"), "1m0s");
  EXPECT_EQ(Text(Listed("db"), "Driver"), "postgres");
  EXPECT_EQ(Text(Listed("locked"), "RunLog"), "the run's own line\n");
  EXPECT_GT(Int(Listed("json"), "DirSize"), 3000);
  // The instance information is masked.
  EXPECT_EQ(Text(list, "InstanceInfo.Password"), "***");
  EXPECT_EQ(Text(list, "InstanceInfo.ClientSecret"), "***");
  EXPECT_EQ(json::Write(list).find("root-secret-1"), std::string::npos);

  // The HTML pages: the list with kinds, one backup with its run log.
  const Reply index = Curl("GET", "/inspect/backup/");
  EXPECT_NE(index.body.find("<td class=\"kind\">DB</td>"), std::string::npos) << index.body;
  EXPECT_EQ(index.body.find("loose.txt"), std::string::npos);
  const Reply locked = Curl("GET", "/inspect/backup/locked/");
  EXPECT_NE(locked.body.find("<pre id=\"runlog\">the run&#39;s own line"), std::string::npos)
      << locked.body;

  // The ZIP of a folder, and nothing after it.
  {
    const Reply z = Curl("GET", "/inspect/backup/?zip=json&stop=json");
    EXPECT_EQ(z.status, 200);
    EXPECT_NE(z.Header("Content-Disposition").find("vyro-backup-json.zip"), std::string::npos)
        << z.headers;
    WriteFile(dir_ / "got.zip", z.body);
    const auto [names, status] = Shell("unzip -l " + (dir_ / "got.zip").string());
    EXPECT_EQ(status, 0) << names;
    EXPECT_NE(names.find("manifest.json"), std::string::npos) << names;
    EXPECT_NE(names.find("sub/notes.txt"), std::string::npos) << names;
  }

  // Raw files: offsets from the start and from the end, also in gzip
  // content, and byte ranges.
  struct RawCase {
    std::string path;
    std::vector<std::string> extra;
    int status;
    std::string want;
  };
  const std::string dump =
      "/inspect/backup/db/vyro-backup-postgres-main-2024-03-05%2014:07.sql.gz/";
  const std::vector<RawCase> raws = {
      {"/inspect/backup/json/manifest.json/?raw=true",
       {},
       200,
       text.substr(0, 0) + "{\"started_at\""},
      {dump + "?raw=true&offset=-100", {}, 200, text.substr(text.size() - 100)},
      {dump + "?raw=true&offset=100", {}, 200, text.substr(100)},
      {dump + "?raw=true", {"-H", "Range: bytes=10-19"}, 206, text.substr(10, 10)},
      {dump + "?raw=true", {}, 200, text},
  };
  for (const RawCase& c : raws) {
    SCOPED_TRACE(c.path);
    const Reply r = Curl("GET", c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.substr(0, c.want.size()), c.want);
    if (c.status == 206 || c.path.find("offset") != std::string::npos) {
      EXPECT_EQ(r.body, c.want);
    }
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, must-revalidate");
  }
  // A plain file from an offset.
  WriteFile(backups_ / "empty/plain.log", text);
  EXPECT_EQ(Curl("GET", "/inspect/backup/empty/plain.log/?raw=true&offset=-100").body,
            text.substr(text.size() - 100));
  EXPECT_EQ(Curl("GET", "/inspect/backup/empty/plain.log/?raw=true&offset=2990").body,
            text.substr(2990));
  // Without "raw" the page shows the file's start.
  const Reply page = Curl("GET", "/inspect/backup/empty/plain.log/");
  EXPECT_NE(page.body.find("<pre id=\"file\">line 1000\nline 1001"), std::string::npos)
      << page.body;

  // Unknown names and names that lead out of the folder: 404, or the
  // router's redirect to the cleaned path; never a file.
  for (const std::string p : {"/inspect/backup/nope/", "/inspect/backup/nope/x/",
                              "/inspect/backup/json/nope.txt/", "/inspect/backup/json/sub/",
                              "/inspect/backup/json/%2e%2e/", "/inspect/backup/json/..%2Fdb/",
                              "/inspect/backup/%2e%2e/json/", "/inspect/backup/json/..%5Cdb/"}) {
    const Reply r = Curl("GET", p + "?raw=true");
    EXPECT_TRUE(r.status == 404 || r.status == 301) << p << " " << r.status;
    if (r.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << p;
    }
    EXPECT_EQ(r.body.find("line 1"), std::string::npos) << p;
  }

  // Delete: a GET only shows the page, a POST needs the token, the form's
  // POST deletes and leads to the URL without "delete".
  EXPECT_EQ(Curl("GET", "/inspect/backup/?delete=empty").status, 200);
  EXPECT_TRUE(fs::exists(backups_ / "empty"));
  EXPECT_EQ(Curl("POST", "/inspect/backup/?delete=empty").status, 403);
  EXPECT_TRUE(fs::exists(backups_ / "empty"));
  const Reply del = Curl("POST", "/inspect/backup/?who=&delete=empty&csrf=" + csrf_);
  EXPECT_EQ(del.status, 307) << del.body;
  EXPECT_EQ(del.Header("Location"), "/inspect/backup/?who=&csrf=" + csrf_);
  EXPECT_FALSE(fs::exists(backups_ / "empty"));
  // A stop without a run does nothing.
  EXPECT_EQ(Curl("POST", "/inspect/backup/?stop=json&csrf=" + csrf_).status, 200);
}

// The form's refusals and defaults, the numbered names, the uploads, and
// the argument lists the children get, read from their run logs.
TEST_P(InspectorBackup, FormRefusalsUploadsAndChildArguments) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  csrf_ = Csrf();
  fs::create_directories(backups_ / "nightly");
  fs::create_directories(backups_ / "nightly-1");
  WriteFile(backups_ / "json/manifest.json", R"({"payloads": []})");

  struct Case {
    std::vector<std::string> fields;
    int status;
    std::string body;
  };
  WriteFile(dir_ / "up/data.tar.gz", "tgz");
  WriteFile(dir_ / "up/backup.ZIP", "zip");
  WriteFile(dir_ / "up/noext", "none");
  // A ZIP with an entry that climbs out of the folder.
  const fs::path evil = dir_ / "up/evil.zip";
  {
    fs::create_directories(dir_ / "up/z/in");
    WriteFile(dir_ / "up/z/x", "outside");
    WriteFile(dir_ / "up/z/in/ok.txt", "ok");
    const auto [out, status] =
        Shell("cd " + (dir_ / "up/z/in").string() + " && zip -q " + evil.string() + " ok.txt ../x");
    ASSERT_EQ(status, 0) << out;
  }
  const std::vector<Case> cases = {
      {{"action=Backup", "name=../x"}, 400, "Backup name \"../x\" invalid"},
      {{"action=Upload", "name=../x", "zip=@" + (dir_ / "up/data.tar.gz").string()},
       400,
       "invalid"},
      {{"action=Restore", "name=../json"}, 400, "invalid"},
      {{"action=RestoreDB", "name=.."}, 400, "invalid"},
      {{"action=Restore", "name=missing"}, 404, "404 page not found\n"},
      {{"action=RestoreDB", "name=missing"}, 404, "404 page not found\n"},
      {{"action=Upload", "name=up"}, 400, ""},
      {{"action=Upload", "name=up", "zip=@" + (dir_ / "up/backup.ZIP").string()},
       400,
       "Unsupported extension for uploads: \".ZIP\"\n"},
      {{"action=Upload", "name=up", "zip=@" + (dir_ / "up/noext").string()},
       400,
       "Unsupported extension for uploads: \"\"\n"},
      {{"action=Upload", "name=evil", "zip=@" + evil.string()}, 400, "Illegal file path in ZIP"},
      {{"action=Upload", "name=up", "zip=@" + (dir_ / "up/data.tar.gz").string()},
       200,
       "{\"status\":\"ok\"}"},
      {{"action=Backup", "name=x", "oauth=1", "url=http://[bad"},
       400,
       "backup url \"http://[bad\" invalid"},
      // A programming fault, answered by the error writer as a generic error.
      {{"action=Nope", "name=json"}, 400, "ServerGeneric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0] + " " + c.fields[1]);
    const Reply r = Form(c.fields);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  EXPECT_EQ(base::test::ReadFile(backups_ / "up/data.tar.gz"), "tgz");
  EXPECT_FALSE(fs::exists(backups_ / "evil"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(backups_ / "x"));
  // A body that is no multipart form.
  EXPECT_EQ(Curl("POST", "/inspect/backup?csrf=" + csrf_, {"-d", "action=Backup"}).status, 400);

  // "RestoreDB": SQLite refuses; on PostgreSQL a folder without dump is
  // refused before anything is purged.
  const Reply restoreDb = Form({"action=RestoreDB", "name=json"});
  EXPECT_EQ(restoreDb.status, 400);
  EXPECT_EQ(restoreDb.body, GetParam().driver == "sqlite3"
                                ? "Unable to restore into sqlite3 backend\n"
                                : "Backup \"json\" holds no database dump\n");
  EXPECT_EQ(Call("GET", "/user/1", root_).status, 200);

  // A backup of a foreign URL under a taken name: the next free number,
  // and none of this instance's credentials; "oauth" other than "1" gives
  // the child no client arguments.
  const Reply started =
      Form({"action=Backup", "name=nightly", "url=http://127.0.0.1:9", "oauth=yes"});
  EXPECT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.Header("Location"), "/inspect/backup/nightly-2/");
  ASSERT_TRUE(WaitLog("nightly-2", "backup.log", "Exit code: 1"))
      << base::test::ReadFile(backups_ / "nightly-2/backup.log");
  const std::string foreign = base::test::ReadFile(backups_ / "nightly-2/backup.log");
  EXPECT_NE(foreign.find("backup --server http://127.0.0.1:9/api/v1 --login  --dir nightly-2 "
                         "--chunk 1000 --size 1000 --limit 0 --compression 9 --purge --log "
                         "nightly-2/backup.log\" Exit code: 1"),
            std::string::npos)
      << foreign;
  EXPECT_EQ(foreign.find("root-secret-1"), std::string::npos);

  // A restore of this instance: its own credentials are filled, the
  // password travels outside the command line, the three client values go
  // with "rput_leave_fast" and its file arguments.
  const Reply restore = Form({"action=Restore", "name=json", "oauth=1", "file-api=rput_leave_fast",
                              "file-version=original", "password=wrong-pw-9"});
  EXPECT_EQ(restore.status, 302) << restore.body;
  ASSERT_TRUE(WaitLog("json", "restore.log", "Exit code:"))
      << base::test::ReadFile(backups_ / "json/restore.log");
  const std::string log = base::test::ReadFile(backups_ / "json/restore.log");
  EXPECT_NE(log.find("--login root --manifest json/manifest.json --chunk 1000 --client-id  "
                     "--client-token-url http://127.0.0.1:" +
                     std::to_string(port_) + "/api/oauth2/token --limit 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--log json/restore.log --file-api uxo --link-versions"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong-pw-9"), std::string::npos) << log;
}

// One run through the pages: a backup of this instance from the form,
// watched to "Success", downloaded as ZIP, uploaded under a new name,
// restored into a second instance from the form, stopped once midway and
// continued from the command line. No password shows in the process table.
TEST_P(InspectorBackup, FullRunThroughThePages) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  ASSERT_NO_FATAL_FAILURE(SaveBooks());
  csrf_ = Csrf();

  // The second instance, the restore target, on a database of its own.
  const fs::path tdir = dir_ / "target";
  fs::create_directories(tdir);
  std::unique_ptr<rowsmith::testing::TestDatabase> tdb;
  std::string tdsn = (tdir / "vyro.sqlite").string();
  if (GetParam().driver == "postgres") {
    tdb = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
    tdsn = tdb->dsn();
  }
  const uint16_t tport = base::test::FreePortPair();
  const std::string turl = "http://127.0.0.1:" + std::to_string(tport);
  std::ofstream(tdir / "vyro.yml")
      << "vyro:\n  name: target\n  externalURL: " << turl << "\n  resources: " << VYRO_SOURCE_DIR
      << "/resources\n  encryptionKey: k0123456789abcdefghijklmnopqrstu\n  allowpurge: true\n"
      << "  db:\n    driver: " << GetParam().driver << "\n    dsn: '" << tdsn
      << "'\n    init:\n      rootPassword: target-secret-2\n"
      << "  elastic:\n    addresses: ['embedded:" << (tdir / "search").string()
      << "']\n    parallel: 2\n"
      << "  execserver:\n    callbackApiInternalURL: " << turl
      << "/api/v1\n    callbackBackendInternalURL: http://127.0.0.1:" << tport + 1
      << "\n  services:\n    api:\n      addr: 127.0.0.1:" << tport
      << "\n      oauth2Server:\n        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
         "        clients:\n          cli:\n            secret: "
         "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
      << "    backend:\n      addr: 127.0.0.1:" << tport + 1 << "\n";
  Program init(tdir, "init", {"init", "-c", (tdir / "vyro.yml").string()});
  ASSERT_EQ(init.Wait(), 0) << init.Err();
  Program target(tdir, "server", {"server", "-c", (tdir / "vyro.yml").string()});
  ASSERT_TRUE(target.WaitFor("VYRO started [ api@127.0.0.1:")) << target.Err();
  Api tapi(turl);
  std::string ttoken = tapi.Login("root", "target-secret-2");
  for (Api* a : {api_.get(), &tapi}) {
    const Answer allow = a->Do("POST", "/api/v1/config", a == &tapi ? ttoken : root_,
                               R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
    EXPECT_EQ(allow.status, 200) << allow.body;
  }

  // Watches the process table while the children run.
  std::atomic<bool> watching{true};
  std::mutex seenMu;
  std::set<std::string> seen;
  std::thread watcher([&] {
    while (watching) {
      for (const std::string& c : ChildCommandLines()) {
        if (c.find(" backup ") == std::string::npos && c.find(" restore ") == std::string::npos)
          continue;
        std::lock_guard lock(seenMu);
        seen.insert(c);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  struct Join {
    std::atomic<bool>& w;
    std::thread& t;
    ~Join() {
      w = false;
      t.join();
    }
  } join{watching, watcher};

  // 1. The backup of this instance, from the form.
  const Reply started = Form(
      {"action=Backup", "name=full", "oauth=1", "clientId=cli", "clientSecret=client-secret-1"});
  ASSERT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.Header("Location"), "/inspect/backup/full/");
  ASSERT_TRUE(WaitLog("full", "backup.log", "Success: "))
      << base::test::ReadFile(backups_ / "full/backup.log");
  EXPECT_EQ(Text(Listed("full"), "Type"), "JSON");
  const std::string backupLog = base::test::ReadFile(backups_ / "full/backup.log");
  EXPECT_EQ(backupLog.find("root-secret-1"), std::string::npos);
  EXPECT_EQ(backupLog.find("client-secret-1"), std::string::npos);
  // The page shows the run's log and its outcome.
  EXPECT_NE(Curl("GET", "/inspect/backup/full/").body.find("Success: "), std::string::npos);

  // 2. Downloaded as ZIP and uploaded under a new name.
  const Reply zip = Curl("GET", "/inspect/backup/?zip=full");
  ASSERT_EQ(zip.status, 200);
  WriteFile(dir_ / "full.zip", zip.body);
  EXPECT_EQ(Shell("unzip -t " + (dir_ / "full.zip").string()).second, 0);
  const Reply up = Form({"action=Upload", "name=copy", "zip=@" + (dir_ / "full.zip").string()});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Text(Listed("copy"), "Type"), "JSON");

  // 3. Restored into the target from the form, stopped once midway; one
  // object a request keeps the child busy long enough.
  const std::vector<std::string> restoreForm = {"action=Restore",
                                                "name=copy",
                                                "url=" + turl,
                                                "login=root",
                                                "password=target-secret-2",
                                                "oauth=1",
                                                "clientId=cli",
                                                "clientSecret=client-secret-1",
                                                "chunk=1"};
  ASSERT_EQ(Form(restoreForm).status, 302);
  // A second restore while the first child runs starts no second child.
  ASSERT_EQ(Form(restoreForm).status, 302);
  EXPECT_TRUE(server_->WaitFor("process already running", std::chrono::seconds(30)));
  const bool stoppable = Listed("copy").as_object().at("RunStoppable").as_bool();
  ASSERT_TRUE(stoppable) << base::test::ReadFile(backups_ / "copy/restore.log");
  EXPECT_NE(Curl("GET", "/inspect/backup/copy/").body.find("id=\"stop\""), std::string::npos);
  EXPECT_EQ(Curl("POST", "/inspect/backup/?stop=copy&csrf=" + csrf_).status, 200);
  ASSERT_TRUE(WaitLog("copy", "restore.log", "Signaling process "))
      << base::test::ReadFile(backups_ / "copy/restore.log");
  ASSERT_TRUE(Eventually([&] { return !Listed("copy").as_object().at("RunStoppable").as_bool(); }));
  const std::string stopped = base::test::ReadFile(backups_ / "copy/restore.log");
  const std::regex outcome(R"((Success: |Exit code: -?[0-9]+))");
  EXPECT_TRUE(std::regex_search(stopped.substr(stopped.find("Signaling process ")), outcome))
      << stopped;
  EXPECT_TRUE(server_->WaitFor("Backup stopped"));

  // 4. Continued from the command line: with the progress the stopped run
  // kept, else anew.
  const bool progress = fs::exists(backups_ / "copy/progress.json");
  std::vector<std::string> args = {"restore",
                                   "--manifest",
                                   (backups_ / "copy/manifest.json").string(),
                                   "--server",
                                   turl + "/api/v1",
                                   "--login",
                                   "root",
                                   "--client-id",
                                   "cli",
                                   "--client-token-url",
                                   turl + "/api/oauth2/token",
                                   "--skip-constraints"};
  args.push_back(progress ? "--continue" : "--purge");
  setenv("VYROCTL_PASSWORD", "target-secret-2", 1);
  setenv("VYROCTL_CLIENT_SECRET", "client-secret-1", 1);
  Program cli(dir_, "restore-cli", args);
  unsetenv("VYROCTL_PASSWORD");
  unsetenv("VYROCTL_CLIENT_SECRET");
  ASSERT_EQ(cli.Wait(std::chrono::seconds(300)), 0) << cli.Err();
  ttoken = tapi.Login("root", "target-secret-2");
  ASSERT_TRUE(Eventually([&] {
    const bj::value list =
        tapi.Do("GET", "/api/v1/db/book/_all_fields/list?limit=1000", ttoken).Json();
    return list.is_array() && list.as_array().size() == static_cast<size_t>(kBooks);
  })) << tapi.Do("GET", "/api/v1/db/book/_all_fields/list?limit=5", ttoken).body;

  watching = false;
  std::lock_guard lock(seenMu);
  EXPECT_FALSE(seen.empty());
  for (const std::string& c : seen) {
    for (const char* secret : {"root-secret-1", "target-secret-2", "client-secret-1"}) {
      EXPECT_EQ(c.find(secret), std::string::npos) << c;
    }
  }
  target.Signal(SIGINT);
  EXPECT_EQ(target.Wait(), 0) << target.Err();
}

// "RestoreDB" on PostgreSQL: a dump of the instance made by the database
// backup, put into a folder of the backup directory, replaces the
// instance's database through psql; what was written after the dump is
// gone, and the instance serves again after its reindex.
class InspectorRestoreDB : public InspectorBackup {};

TEST_P(InspectorRestoreDB, DumpReplacesTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  csrf_ = Csrf();
  Json("POST", "/group", root_, R"([{"group": {"_version": 1, "name": "before-dump"}}])");
  int64_t local = 0;
  const bj::value locations = Json("GET", "/system/location/list", root_);
  for (const auto& l : Array(locations, ""))
    if (Text(l, "name") == "local") local = Int(l, "id");
  ASSERT_GT(local, 0);
  Json("POST", "/config/system/config/location_defaults", root_,
       R"({"backups": )" + std::to_string(local) + "}");
  const int64_t id =
      Int(Json("PUT", "/system/backup/new", root_, R"({"format": "postgres"})"), "id");
  ASSERT_GT(id, 0);
  bj::value done;
  ASSERT_TRUE(Eventually([&] {
    done = Json("GET", "/system/backup/" + std::to_string(id), root_);
    return Text(done, "status") != "running";
  })) << json::Write(done);
  ASSERT_EQ(Text(done, "status"), "done") << json::Write(done);
  const Answer dump = Call("GET", "/system/backup/" + std::to_string(id) + "/download", root_);
  ASSERT_EQ(dump.status, 200);
  WriteFile(backups_ / "dump" / Text(done, "stats.filename"), dump.body);
  EXPECT_EQ(Text(Listed("dump"), "Type"), "DB");
  Json("POST", "/group", root_, R"([{"group": {"_version": 1, "name": "after-dump"}}])");

  const Reply started = Form({"action=RestoreDB", "name=dump"});
  ASSERT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.Header("Location"), "/inspect/backup/dump/");
  ASSERT_TRUE(WaitLog("dump", "restore.log", "Command done. Took: "))
      << base::test::ReadFile(backups_ / "dump/restore.log");
  // The run lock went with the step.
  EXPECT_FALSE(fs::exists(backups_ / "dump/vyroctl.lck"));
  std::string groups;
  const std::string api = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(Eventually([&] {
    // Logins are refused while the instance purges.
    const bj::value grant = Answer{0, Shell("curl -s -u cli:client-secret-1 -d grant_type=password "
                                            "-d username=root -d password=root-secret-1 " +
                                            api + "/api/oauth2/token")
                                          .first}
                                .Json();
    const std::string token = Text(grant, "access_token");
    if (token.empty()) return false;
    groups = api_->Do("GET", "/api/v1/group", token).body;
    return groups.find("before-dump") != std::string::npos;
  })) << groups
      << server_->Err();
  EXPECT_EQ(groups.find("after-dump"), std::string::npos) << groups;
  EXPECT_EQ(server_->Err().find("Error running RestoreDB"), std::string::npos) << server_->Err();
}

INSTANTIATE_TEST_SUITE_P(Drivers, InspectorRestoreDB,
                         testing::Values(Variant{"postgres", Road::kInProcess}), VariantName);

// The pages in a headless browser: the list and one backup render with
// their forms, and the backup form submitted in the page starts a run.
TEST_P(InspectorBackup, PagesInAHeadlessBrowser) {
  // The page's form posts with the inspector's cookie: the backend's
  // origin must be one the API allows.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  StopServer();
  std::string cfg = base::test::ReadFile(dir_ / "vyro.yml");
  const std::string api = "    api:\n      addr: 127.0.0.1:" + std::to_string(port_) + "\n";
  ASSERT_NE(cfg.find(api), std::string::npos) << cfg;
  cfg.insert(cfg.find(api) + api.size(), "      allowedOrigins: ['" + Backend() + "']\n");
  std::ofstream(dir_ / "vyro.yml") << cfg;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  WriteFile(backups_ / "json/manifest.json", R"({"server": "http://s/api/v1", "payloads": []})");
  Browser browser(dir_ / "devtools");
  ASSERT_TRUE(browser.Up());
  const std::string base = Backend() + "/inspect/";
  browser.SetCookie("vyro-access-token-inspect", root_, base);
  browser.Open(base + "backup/");
  std::string dom = browser.Dom();
  EXPECT_NE(dom.find("<td class=\"kind\">JSON</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("id=\"form-upload\""), std::string::npos) << dom;
  browser.Open(base + "backup/json/");
  dom = browser.Dom();
  EXPECT_NE(dom.find("<h1>Backup json</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("source http://s/api/v1"), std::string::npos) << dom;
  // The backup form, filled and sent by the page itself, with its token.
  browser.Evaluate(
      "(() => { const f = document.getElementById('form-backup');"
      " f.elements['name'].value = 'browser'; f.elements['url'].value = 'http://127.0.0.1:9';"
      " f.submit(); })()");
  ASSERT_TRUE(WaitLog("browser", "backup.log", "Exit code: 1", std::chrono::seconds(60)))
      << browser.Dom() << server_->Err();
  ASSERT_TRUE(
      Eventually([&] { return browser.Dom().find("<h1>Backup browser</h1>") != std::string::npos; },
                 std::chrono::seconds(30)))
      << browser.Dom();
  const std::vector<std::string> errors = browser.TakeErrors();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

INSTANTIATE_TEST_SUITE_P(Drivers, InspectorBackup,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
