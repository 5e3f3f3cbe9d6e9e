// vyro backup, black box: the program of this build reads a running server
// of this build (on SQLite and on PostgreSQL) over its API into a
// directory; Python's json and gzip modules, jq, zcat and stat read what it
// wrote. Refusals, a continued run and a stop signal.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/test_process.h"
#include "base/test_support.h"
#include "rowsmith/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using base::test::ChildEnv;
using base::test::ReadFile;

// One run of the program with its output in files of the directory.
class Proc {
 public:
  Proc(const fs::path& dir, std::vector<std::string> args) {
    static int n = 0;
    out_ = dir / ("out" + std::to_string(++n));
    err_ = dir / ("err" + std::to_string(n));
    args.insert(args.begin(), VYRO_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildEnv env;
    EXPECT_EQ(posix_spawn(&pid_, VYRO_BINARY, &fa, nullptr, argv.data(), env.get()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 1200; ++i) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Err() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
};

// The shell command's standard output and exit status.
std::pair<std::string, int> Sh(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The file's JSON as Python's json module reads it, through gzip for ".gz".
bj::value PyJson(const fs::path& file) {
  const auto [out, status] =
      Sh("python3 -c 'import gzip,json,sys; p=sys.argv[1]; "
         "f=(gzip.open if p.endswith(\".gz\") else open)(p,\"rt\"); "
         "print(json.dumps(json.load(f)))' " +
         file.string());
  EXPECT_EQ(status, 0) << file;
  return status == 0 ? bj::parse(out) : bj::value();
}

std::string Jq(const fs::path& file, const std::string& filter) {
  const std::string cat = file.extension() == ".gz" ? "zcat " : "cat ";
  return Sh(cat + file.string() + " | jq -c '" + filter + "'").first;
}

std::string Mode(const fs::path& p) { return Sh("stat -c %a " + p.string()).first; }

class DirBackupTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vyro_dirbackup_" + std::to_string(getpid()) + "_" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string dsn = (dir_ / "vyro.sqlite").string();
    if (GetParam() == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn = db_->dsn();
    }
    port_ = base::test::FreePortPair();
    const fs::path cfg = dir_ / "vyro.yml";
    std::ofstream(cfg) << "vyro:\n  name: dirbackup\n  externalURL: " << Url("") << "\n"
                       << "  resources: " << VYRO_SOURCE_DIR << "/resources\n"
                       << "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
                       << "  db:\n    driver: " << GetParam() << "\n    dsn: '" << dsn << "'\n"
                       << "    init:\n      rootPassword: root-secret-1\n"
                       << "  elastic:\n    addresses: ['embedded:" << (dir_ / "search").string()
                       << "']\n    parallel: 2\n"
                       << "  execserver:\n    callbackApiInternalURL: " << Url("/api/v1")
                       << "\n    callbackBackendInternalURL: http://127.0.0.1:" << port_ + 1
                       << "\n  services:\n    api:\n      addr: 127.0.0.1:" << port_
                       << "\n      oauth2Server:\n"
                          "        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
                          "        clients:\n          cli:\n            secret: "
                          "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
                       << "    backend:\n      addr: 127.0.0.1:" << port_ + 1 << "\n";
    server_ = std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", cfg.string()});
    ASSERT_TRUE(server_->WaitFor("VYRO started [ api@127.0.0.1:")) << server_->Err();
    const auto [grant, status] =
        Sh("curl -s -u cli:client-secret-1 -d grant_type=password -d scope=read+write "
           "-d username=root -d password=root-secret-1 " +
           Url("/api/oauth2/token"));
    token_ = bj::parse(grant).at("access_token").as_string().c_str();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGINT);
      EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    }
    server_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  bj::value Api(const std::string& method, const std::string& path, const std::string& body = "") {
    const fs::path file = dir_ / "body.json";
    std::ofstream(file) << body;
    const auto [out, status] =
        Sh("curl -s -X " + method + " -H 'Authorization: Bearer " + token_ +
           "' -H 'Content-Type: application/json' " +
           (body.empty() ? std::string() : "--data-binary @" + file.string() + " ") + "'" +
           Url("/api/v1/" + path) + "'");
    return bj::parse(out);
  }
  // The backup command against the server with the further arguments.
  std::vector<std::string> Backup(std::vector<std::string> more, const std::string& url = "") {
    std::vector<std::string> args{"backup",
                                  "--server",
                                  url.empty() ? Url("/api/v1") : url,
                                  "-l",
                                  "root",
                                  "-p",
                                  "root-secret-1",
                                  "--client-id",
                                  "cli",
                                  "--client-secret",
                                  "client-secret-1",
                                  "--client-token-url",
                                  Url("/api/oauth2/token")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Source groups and users: a group with rights (its owner is root), the
  // system group "system::all" given rights, a user in that group with
  // rights of his own.
  void Fill() {
    const bj::value g = Api("POST", "group",
                            R"([{"group":{"_version":1,"name":"editors"},"_acl":[
                                {"who":{"_basetype":"user","user":{"_id":1}},"rights":{"read":{}}}]}])");
    groupId_ = g.at(0).at("group").at("_id").as_int64();
    const std::string grp = std::to_string(groupId_);
    Api("POST", "group",
        R"([{"group":{"_id":1,"_version":2},"_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
            grp + R"(}},"rights":{"read":{}}}]}])");
    const bj::value u =
        Api("POST", "user",
            R"([{"user":{"_version":1,"login":"ann","type":"ambrel","email":"ann@example.org"},
        "_password":"Ann-secret-77","_groups":[{"_basetype":"group","group":{"_id":)" +
                grp +
                R"(}}],
        "_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
                grp + R"(}},"rights":{"read":{}}}]}])");
    userId_ = u.at(0).at("user").at("_id").as_int64();
    // The user list is answered from the search index.
    for (int i = 0; i < 200; ++i) {
      if (Api("GET", "user?type=ambrel").as_array().size() == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the user was not indexed";
  }

  fs::path dir_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;
  std::unique_ptr<Proc> server_;
  uint16_t port_ = 0;
  std::string token_;
  int64_t groupId_ = 0, userId_ = 0;
};

TEST_P(DirBackupTest, WritesGroupsAndUsersInTwoRoundsByReference) {
  Fill();
  const size_t groups = Api("GET", "group?limit=1000").as_array().size();
  const fs::path out = dir_ / "bk";
  // The page size divides the group count: the last page asked is empty.
  Proc backup(dir_, Backup({"--dir", out.string(), "--chunk", std::to_string(groups)}));
  ASSERT_EQ(backup.Wait(), 0) << backup.Err();
  const std::string err = backup.Err();
  EXPECT_NE(err.find("group: offset: " + std::to_string(groups) + ", results: 0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Datamodel has no tables, not written to manifest.json"), std::string::npos);
  EXPECT_NE(err.find("Backup done. Took: "), std::string::npos);
  for (const char* secret : {"root-secret-1", "client-secret-1", "Ann-secret-77"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(err.find(token_), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "vyroctl.lck"));
  EXPECT_EQ(Mode(out), "700\n");
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(Mode(e.path()), "600\n") << e.path();

  const bj::value manifest = PyJson(out / "manifest.json");
  EXPECT_EQ(
      Jq(out / "manifest.json", ".payloads"),
      R"(["basetype_group.json","basetype_user.json","basetype_update_group.json","basetype_update_user.json"])"
      "\n");
  EXPECT_EQ(manifest.at("datamodel"), "");
  EXPECT_EQ(manifest.at("base_config"), "base_config.json");
  EXPECT_EQ(manifest.at("server"), bj::value(Url("/api/v1")));
  EXPECT_EQ(manifest.at("source_settings").at("instance"), "dirbackup");
  EXPECT_FALSE(manifest.as_object().contains("compression"));
  EXPECT_FALSE(manifest.as_object().contains("continue"));
  EXPECT_TRUE(PyJson(out / "base_config.json").as_object().contains("system"));

  const std::string ref = "group:" + std::to_string(groupId_);
  // Plain groups: no rights, no owner, no system group.
  EXPECT_EQ(
      Jq(out / "basetype_group.json",
         R"([.import_type, (.groups[] | [.group.reference, .group._version, .group._id, (._acl|length), has("_owner")])])"),
      R"(["group",[")" + ref +
          R"(",1,null,0,false]])"
          "\n");
  // Update groups: by reference, rights and owner by reference.
  EXPECT_EQ(
      Jq(out / "basetype_update_group.json",
         R"(.groups[] | select(.group.reference == ")" + ref +
             R"(") | [.group._version, .group["lookup:_id"].reference, ._acl[0].who.user["lookup:_id"].reference, ._acl[0]._id, ._owner.user["lookup:_id"].reference])"),
      R"([2,")" + ref +
          R"(","system:root",null,"system:root"])"
          "\n");
  EXPECT_EQ(
      Jq(out / "basetype_update_group.json",
         R"(.groups[] | select(.group.reference == "system::all") | [.group._version, ._acl[0].who.group["lookup:_id"].reference])"),
      R"([0,")" + ref +
          R"("])"
          "\n");
  EXPECT_EQ(Jq(out / "basetype_update_group.json",
               R"([.groups[].group.reference] | map(select(. == "system::fallback")) | length)"),
            "0\n");
  EXPECT_NE(err.find("Skip backup system group \"system::fallback\", not supported by VYRO"),
            std::string::npos);
  // Users: the plain record with its membership by reference; the update
  // record with the rights; root only as an update, without rights.
  const std::string uref = "user:" + std::to_string(userId_);
  EXPECT_EQ(
      Jq(out / "basetype_user.json",
         R"(.users[] | [.user.login, .user.reference, .user._version, (._acl|length), ._groups[0].group["lookup:_id"].reference, ._groups[0].group._id])"),
      R"(["ann",")" + uref + R"(",1,0,")" + ref +
          R"(",null])"
          "\n");
  EXPECT_EQ(
      Jq(out / "basetype_update_user.json",
         R"(.users[] | select(.user.login == "ann") | [.user._version, .user["lookup:_id"].reference, ._acl[0].who.group["lookup:_id"].reference, has("_password_hash")])"),
      R"([2,")" + uref + R"(",")" + ref +
          R"(",false])"
          "\n");
  EXPECT_EQ(
      Jq(out / "basetype_update_user.json",
         R"(.users[] | select(.user.reference == "system:root") | [.user._version, has("_acl"), has("_system_rights")])"),
      "[0,false,false]\n");
  EXPECT_EQ(Jq(out / "basetype_user.json", R"([.users[].user.reference] | index("system:root"))"),
            "null\n");
}

TEST_P(DirBackupTest, CompressedWithoutBaseTypesThenContinued) {
  Fill();
  // A committed data model of one table.
  Api("POST", "schema/user/HEAD",
      R"({"version": 1, "based_on_version": 0, "max_table_id": 1, "max_column_id": 11,
          "tables": [{"name": "author", "table_id": 1, "columns": [
            {"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]}]})");
  Api("POST", "mask/HEAD", R"({"max_mask_id": 0, "masks": [{"name": "author_all",
      "table_id": 1, "is_preferred": true, "fields": [{"kind": "field", "column_id": 11,
      "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})");
  Api("POST", "schema/commit?reindex=skip&confirm=yes");
  const fs::path out = dir_ / "gz";
  Proc first(dir_,
             Backup({"--dir", out.string(), "--compression", "1", "--base=false", "--size", "50"}));
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "base_config.json.gz", "basetype_group.json.gz",
                       "basetype_update_group.json.gz", "basetype_update_user.json.gz",
                       "basetype_user.json.gz", "datamodel.json.gz", "manifest.json"}));
  EXPECT_EQ(Sh("zcat " + (out / "basetype_user.json.gz").string() + " | jq -r .import_type").first,
            "user\n");
  const bj::value before = PyJson(out / "manifest.json");
  EXPECT_EQ(before.at("compression"), 1);
  EXPECT_EQ(before.at("base_config"), "base_config.json.gz");
  EXPECT_EQ(before.at("datamodel"), "datamodel.json.gz");
  EXPECT_NE(first.Err().find("Source datamodel loaded: 1 tables."), std::string::npos);
  EXPECT_NE(first.Err().find("Datamodel written: 1 tables."), std::string::npos);
  EXPECT_EQ(Jq(out / "datamodel.json.gz", "[.schema.tables[0].name, (.mask.masks|length)]"),
            "[\"author\",1]\n");

  // Without a resume point a continued run stops; with one, it keeps what
  // the manifest says and writes no payload again.
  Proc refused(dir_, Backup({"--dir", out.string(), "--continue"}));
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Err().find(
                "No continue information in Manifest: " + (out / "manifest.json").string() + "."),
            std::string::npos)
      << refused.Err();
  EXPECT_FALSE(fs::exists(out / "vyroctl.lck"));
  ASSERT_EQ(Sh("python3 -c 'import json,sys; p=sys.argv[1]; m=json.load(open(p)); "
               "m[\"continue\"]={\"objecttype\":\"book\",\"offset\":100,\"count_by_depth\":{\"-1\":"
               "100}}; "
               "json.dump(m,open(p,\"w\"))' " +
               (out / "manifest.json").string())
                .second,
            0);
  const auto userWritten = fs::last_write_time(out / "basetype_user.json.gz");
  Proc again(dir_,
             Backup({"--dir", out.string(), "--continue", "--size", "7", "--compression", "9"}));
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_NE(again.Err().find("Continuing with data from manifest"), std::string::npos);
  const bj::value after = PyJson(out / "manifest.json");
  for (const char* key : {"started_at", "source", "batch_size", "compression", "payloads"}) {
    EXPECT_EQ(after.at(key), before.at(key)) << key;
  }
  EXPECT_FALSE(after.as_object().contains("continue"));
  EXPECT_EQ(fs::last_write_time(out / "basetype_user.json.gz"), userWritten);
}

TEST_P(DirBackupTest, RefusalsEndWithStatusOneAndNoLock) {
  const fs::path taken = dir_ / "taken";
  fs::create_directories(taken);
  // Nothing listens there: a refusal after connecting would say so.
  const std::string nowhere = "http://127.0.0.1:9/api/v1";
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::string error;
  } cases[] = {
      {{"--dir", (dir_ / "a").string(), "--format", "xml"}, nowhere, "Unknown output format: xml"},
      {{"--dir", (dir_ / "b").string(), "--format", "probata6", "--compression", "1"},
       nowhere,
       "Compression (--compression 1) not allowed for output format probata"},
      {{"--dir", (dir_ / "c").string(), "--format", "probata6", "--continue"},
       nowhere,
       "Continuing (--continue) not allowed for output format probata"},
      {{"--dir", taken.string()},
       "",
       "Unable to use target dir: \"" + taken.string() +
           "\". Target exists. Use --purge to overwrite."},
      {{"--dir", (dir_ / "d").string(), "--size", "0"}, "", "--size 0: must be at least 1"},
      {{"--dir", (dir_ / "e").string(), "--chunk", "0"}, "", "--chunk 0: must be at least 1"},
      {{"--dir", (dir_ / "f").string()}, nowhere, "Problem connecting to source: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.args.back() == "--continue") fs::create_directories(c.args[1]);
    Proc r(dir_, Backup(c.args, c.url));
    EXPECT_EQ(r.Wait(), 1);
    EXPECT_NE(r.Err().find(c.error), std::string::npos) << r.Err();
    EXPECT_FALSE(fs::exists(fs::path(c.args[1]) / "vyroctl.lck"));
    EXPECT_FALSE(fs::exists(fs::path(c.args[1]) / "manifest.json"));
  }
  EXPECT_TRUE(fs::is_empty(taken));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DirBackupTest, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// A source that takes the connection and never answers holds the run at
// its connect; a termination signal removes the lock and ends with 1.
TEST(DirBackupSignal, TerminationRemovesTheLock) {
  base::test::TempDir tmp;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1";
  const fs::path out = tmp.path() / "bk";
  Proc r(tmp.path(), {"backup", "--server", url, "--dir", out.string(), "--log",
                      (out / "backup.log").string()});
  const fs::path lock = out / "vyroctl.lck";
  for (int i = 0; i < 400 && !fs::exists(lock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(lock)) << r.Err();
  const bj::value info = bj::parse(ReadFile(lock));
  EXPECT_EQ(info.at("Cmd"), "backup");
  EXPECT_EQ(info.at("LogFile"), "backup.log");
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_NE(ReadFile(out / "backup.log").find("Program stopped by user signal"), std::string::npos)
      << ReadFile(out / "backup.log");
  close(s);
}

}  // namespace
