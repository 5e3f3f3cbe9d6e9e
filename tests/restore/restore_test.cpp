// vyro restore, black box: the program of this build backs up a filled
// server of this build and restores the directory into a second, empty
// one (both on SQLite or both on PostgreSQL); a backup of the target
// compared with the first by compare_backups.py must be equal. Also
// interrupted by SIGTERM and SIGKILL and continued, and the refusals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/test_process.h"
#include "base/test_support.h"
#include "rowsmith/test_support.h"

namespace vyro::restore_test {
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
  int Wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  bool Running() const { return pid_ > 0; }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Err() const { return ReadFile(err_); }
  std::string Out() const { return ReadFile(out_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
};

std::pair<std::string, int> Sh(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string Jq(const fs::path& file, const std::string& filter) {
  return Sh("jq -c '" + filter + "' " + file.string()).first;
}

// One server of the build on its own database.
class Server {
 public:
  // host: the address the API listens on and is reached at.
  Server(const fs::path& dir, const std::string& driver, std::string host = "127.0.0.1")
      : dir_(dir), host_(std::move(host)) {
    fs::create_directories(dir_);
    std::string dsn = (dir_ / "vyro.sqlite").string();
    if (driver == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn = db_->dsn();
    }
    port_ = base::test::FreePortPair();
    const fs::path cfg = dir_ / "vyro.yml";
    std::ofstream(cfg) << "vyro:\n  name: restore\n  externalURL: " << Url("") << "\n"
                       << "  resources: " << VYRO_SOURCE_DIR << "/resources\n"
                       << "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
                       << "  allowpurge: true\n"
                       << (std::getenv("VYRO_TEST_S3_ENDPOINT") != nullptr
                               ? "  s3:\n    endpoint: " +
                                     std::string(std::getenv("VYRO_TEST_S3_ENDPOINT")) + "\n"
                               : std::string())
                       << "  db:\n    driver: " << driver << "\n    dsn: '" << dsn << "'\n"
                       << "    init:\n      rootPassword: root-secret-1\n"
                       << "  elastic:\n    addresses: ['embedded:" << (dir_ / "search").string()
                       << "']\n    parallel: 2\n"
                       << "  execserver:\n    callbackApiInternalURL: " << Url("/api/v1")
                       << "\n    callbackBackendInternalURL: http://127.0.0.1:" << port_ + 1
                       << "\n  services:\n    api:\n      addr: " << host_ << ":" << port_
                       << "\n      oauth2Server:\n"
                          "        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
                          "        clients:\n          cli:\n            secret: "
                          "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
                       << "    backend:\n      addr: 127.0.0.1:" << port_ + 1 << "\n";
    proc_ = std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", cfg.string()});
    EXPECT_TRUE(proc_->WaitFor("VYRO started [ api@" + host_ + ":")) << proc_->Err();
    token_ = Token("root", "root-secret-1");
  }
  ~Server() {
    proc_->Signal(SIGINT);
    EXPECT_EQ(proc_->Wait(), 0) << proc_->Err();
  }
  std::string Url(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }
  // The access token of the login; empty when the login is refused.
  std::string Token(const std::string& login, const std::string& password) const {
    const auto [grant, status] =
        Sh("curl -s -u cli:client-secret-1 -d grant_type=password -d scope=read+write "
           "--data-urlencode username=" +
           login + " --data-urlencode password=" + password + " " + Url("/api/oauth2/token"));
    boost::system::error_code ec;
    const bj::value v = bj::parse(grant, ec);
    if (ec || !v.is_object() || !v.as_object().contains("access_token")) return "";
    return v.at("access_token").as_string().c_str();
  }
  // A purge ends every session: a refused session logs in again once.
  bj::value Api(const std::string& method, const std::string& path, const std::string& body = "") {
    bj::value v = call(method, path, body);
    if (v.is_object() && v.as_object().contains("code") && v.at("code") == "AuthSessRequired") {
      token_ = Token("root", "root-secret-1");
      v = call(method, path, body);
    }
    return v;
  }
  bj::value call(const std::string& method, const std::string& path, const std::string& body) {
    const fs::path file = dir_ / "body.json";
    std::ofstream(file) << body;
    const auto [out, status] =
        Sh("curl -s -X " + method + " -H 'Authorization: Bearer " + token_ +
           "' -H 'Content-Type: application/json' " +
           (body.empty() ? std::string() : "--data-binary @" + file.string() + " ") + "'" +
           Url("/api/v1/" + path) + "'");
    boost::system::error_code ec;
    bj::value v = bj::parse(out, ec);
    EXPECT_FALSE(ec) << method << " " << path << ": " << out;
    return v;
  }
  // The login flags of the backup and restore commands for this server.
  std::vector<std::string> Login() const {
    return {"--server",
            Url("/api/v1"),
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
  }
  Proc& proc() { return *proc_; }

 private:
  fs::path dir_;
  std::string host_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;
  std::unique_ptr<Proc> proc_;
  uint16_t port_ = 0;
  std::string token_;
};

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 23, "tables": [
    {"name": "place", "table_id": 1, "is_hierarchical": true,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "book", "table_id": 2, "pool_link": true, "acl_table": true, "has_tags": true,
     "columns": [{"kind": "column", "name": "title", "type": "text_oneline", "column_id": 21},
                 {"kind": "column", "name": "where", "type": "link", "column_id": 23}],
     "foreign_keys": [{"columns": [{"column_id": 23}], "referenced_table": {"table_id": 1,
       "columns": [{"auto_column_primary_key": true}]}}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [
    {"name": "place_all", "table_id": 1, "is_preferred": true, "fields": [{"kind": "field",
      "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true}}]},
    {"name": "book_all", "table_id": 2, "is_preferred": true,
     "system_fields": {"tags": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                       "acl": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                       "pool": {"output": {"mode": "show"}}},
     "fields": [{"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
                 "output": {"detail": true}},
                {"kind": "link", "column_id": 23, "mask_id": "PREFERRED",
                 "edit": {"mode": "edit"}}]}]})";

class RestoreTest : public testing::TestWithParam<std::string> {
 protected:
  virtual std::string SourceHost() const { return "127.0.0.1"; }
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("vyro_restore_" + std::to_string(getpid()) + "_" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    source_ = std::make_unique<Server>(dir_ / "source", GetParam(), SourceHost());
    target_ = std::make_unique<Server>(dir_ / "target", GetParam());
    // The source's base configuration, which a restore installs on the
    // target, allows the purge as well.
    for (Server* s : {source_.get(), target_.get()}) {
      const bj::value v =
          s->Api("POST", "config", R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
      EXPECT_FALSE(v.is_object() && v.as_object().contains("code")) << v;
    }
  }
  void TearDown() override {
    source_.reset();
    target_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  int64_t Post(const std::string& path, const std::string& body, const std::string& kind) {
    const bj::value v = source_->Api("POST", path, body);
    const bj::value& r = v.is_array() && !v.as_array().empty() ? v.at(0) : v;
    if (!r.is_object() || !r.as_object().contains(kind)) {
      ADD_FAILURE() << path << " " << body << " => " << v;
      return 0;
    }
    return r.at(kind).at("_id").as_int64();
  }

  // The source: a data model of a tree and pool-bound books, groups and
  // users with passwords, tags, pools with rights, books with tags and
  // rights, collections with entries (one listed twice), presets, a
  // message and a transition.
  void Fill(int books, int users) {
    Server& s = *source_;
    s.Api("POST", "schema/user/HEAD", kSchema);
    s.Api("POST", "mask/HEAD", kMasks);
    s.Api("POST", "schema/commit?reindex=skip&confirm=yes");
    const int64_t group = Post("group", R"([{"group":{"_version":1,"name":"editors"}}])", "group");
    const std::string grp = std::to_string(group);
    Post("user",
         R"([{"user":{"_version":1,"login":"ann","type":"ambrel","first_name":"Ann ü"},
         "_password":"Ann-secret-77","_groups":[{"_basetype":"group","group":{"_id":)" +
             grp + R"(}}],"_acl":[{"who":{"_basetype":"group","group":{"_id":)" + grp +
             R"(}},"rights":{"read":{}}}]}])",
         "user");
    for (int start = 0; start < users; start += 100) {
      std::string body;
      for (int i = start; i < std::min(users, start + 100); ++i) {
        body += std::string(body.empty() ? "" : ",") +
                R"({"user":{"_version":1,"type":"ambrel","login":"u)" + std::to_string(i) +
                R"("},"_password":"pw-)" + std::to_string(i) + R"(-secret"})";
      }
      s.Api("POST", "user", "[" + body + "]");
    }
    const bj::value tg = s.Api("POST", "tags",
                               R"([{"taggroup":{"type":"checkbox","reference":"g1"},"_tags":[
      {"tag":{"reference":"t1","type":"individual","displayname":{"en-US":"T1"}}}]}])");
    const int64_t t1 = tg.at(0).at("_tags").at(0).at("tag").at("_id").as_int64();
    const int64_t p1 =
        Post("pool", R"([{"pool":{"_version":1,"_id_parent":1,"name":{"en-US":"P1"}}}])", "pool");
    const int64_t p2 = Post("pool",
                            R"([{"pool":{"_version":1,"_id_parent":)" + std::to_string(p1) +
                                R"(,"name":{"en-US":"P2"},"reference":"p2"},
        "_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
                                grp + R"(}},"rights":{"read":{}}}]}])",
                            "pool");
    const int64_t top =
        Post("db/place",
             R"([{"_mask":"place_all","_objecttype":"place","place":{"_version":1,"name":"top"}}])",
             "place");
    Post(
        "db/place",
        R"([{"_mask":"place_all","_objecttype":"place","place":{"_version":1,"name":"mid","_id_parent":)" +
            std::to_string(top) + "}}]",
        "place");
    for (int start = 0; start < books; start += 100) {
      std::string body;
      for (int i = start; i < std::min(books, start + 100); ++i) {
        body += std::string(body.empty() ? "" : ",") +
                R"({"_mask":"book_all","_objecttype":"book","_tags":[{"_id":)" +
                std::to_string(t1) + R"(}],"_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
                grp + R"(}},"rights":{"read":{}}}],"book":{"_version":1,"title":"book )" +
                std::to_string(i) + R"(","_pool":{"pool":{"_id":)" + std::to_string(p2) +
                R"(}},"where":{"_mask":"place_all","_objecttype":"place","place":{"_id":)" +
                std::to_string(top) + "}}}}";
      }
      const bj::value v = s.Api("POST", "db/book", "[" + body + "]");
      ASSERT_TRUE(v.is_array()) << v;
    }
    const int64_t c1 = Post(
        "collection",
        R"({"collection":{"_version":1,"_id_parent":2,"reference":"c1","displayname":{"en-US":"C1"}}})",
        "collection");
    const bj::value gid = s.Api("GET", "db/book/_all_fields/list?format=long&limit=1");
    const std::string bookGid = gid.at(0).at("_global_object_id").as_string().c_str();
    s.Api("POST", "collection/push/" + std::to_string(c1),
          R"({"objects":[{"_global_object_id":")" + bookGid + R"("}]})");
    for (const char* ctx : {"collection", "object"}) {
      s.Api(
          "POST", std::string("right/") + ctx + "/presets",
          R"([{"right_preset":{"_version":1,"displayname":{"en-US":"R"},"preset":{"rights":{"read":{}}}}}])");
    }
    s.Api(
        "POST", "message",
        R"([{"message":{"_version":1,"reference":"m1"},"_groups":[{"_basetype":"group","group":{"_id":)" +
            grp + "}}]}]");
    s.Api(
        "POST", "transitions",
        R"([{"type":"reject","operations":["UPDATE"],"who":[{"_basetype":"group","group":{"_id":)" +
            grp + "}}]}]");
    // The user list is answered from the search index.
    for (int i = 0; i < 300; ++i) {
      if (s.Api("GET", "user?type=ambrel&limit=1000").as_array().size() ==
          static_cast<size_t>(users + 1)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the users were not indexed";
  }

  // A backup of the server into the directory.
  void BackupOf(Server& s, const fs::path& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"backup", "--dir", out.string()};
    const std::vector<std::string> login = s.Login();
    args.insert(args.end(), login.begin(), login.end());
    args.insert(args.end(), more.begin(), more.end());
    Proc b(dir_, args);
    ASSERT_EQ(b.Wait(), 0) << b.Err();
  }
  std::vector<std::string> RestoreArgs(const fs::path& backup, std::vector<std::string> more) {
    std::vector<std::string> args{"restore", "--manifest", (backup / "manifest.json").string()};
    const std::vector<std::string> login = target_->Login();
    args.insert(args.end(), login.begin(), login.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Waits until the server's last reindex has switched its reads to the
  // index it built: before that, reads of the search index may fail or
  // come from an index that is being rebuilt.
  static void WaitForIndexSwitch(Server& s) {
    for (int i = 0; i < 600; ++i) {
      const std::string err = s.proc().Err();
      const size_t start = err.rfind("Reindex start");
      const size_t switched = err.rfind("Index switched to");
      if (start == std::string::npos || (switched != std::string::npos && switched > start)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the reindex did not switch its index";
  }
  // The backup of the target equals the first backup.
  void ExpectTargetEquals(const fs::path& first, const std::string& name,
                          const std::vector<std::string>& backupArgs) {
    const fs::path second = dir_ / name;
    fs::remove_all(second);
    WaitForIndexSwitch(*target_);
    // The users and collections a backup reads come from the search index,
    // which the restore's reindex rebuilds: the backup waits for it.
    const auto count = [](Server& s, const char* list) {
      const bj::value v = s.Api("GET", list);
      EXPECT_TRUE(v.is_array()) << list << ": " << v;
      return v.is_array() ? v.as_array().size() : 0;
    };
    for (const char* list : {"user?limit=1000&type=system,ambrel", "collection/list?limit=1000"}) {
      const size_t want = count(*source_, list);
      for (int i = 0; i < 600 && count(*target_, list) != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_NO_FATAL_FAILURE(BackupOf(*target_, second, backupArgs));
    const auto [out, status] =
        Sh("python3 " + std::string(VYRO_SOURCE_DIR) + "/tests/restore/compare_backups.py " +
           first.string() + " " + second.string());
    EXPECT_EQ(status, 0) << out;
  }
  // The progress elements of the run as [payload, offset, count, complete]
  // lists.
  std::string Elements(const fs::path& backup, const std::string& prefix) {
    return Jq(backup / "progress.json", "[.progress[] | select(.payload | startswith(\"" + prefix +
                                            "\")) | [.offset, .count, .complete]]");
  }

  fs::path dir_;
  std::unique_ptr<Server> source_, target_;
};

// The round trip: every base type, the data model and the base
// configuration, objects with tags, rights and pools, collections with
// their entries; users log in with their passwords.
TEST_P(RestoreTest, RestoredTargetBacksUpAsTheSource) {
  ASSERT_NO_FATAL_FAILURE(Fill(230, 3));
  const fs::path first = dir_ / "first";
  ASSERT_NO_FATAL_FAILURE(BackupOf(*source_, first, {"--size", "100"}));
  // A target with data of its own, which the purge removes.
  target_->Api("POST", "group", R"([{"group":{"_version":1,"name":"gone"}}])");
  Proc r(dir_, RestoreArgs(first, {"--purge", "--include-password", "--chunk", "50"}));
  ASSERT_EQ(r.Wait(), 0) << r.Err();
  const std::string err = r.Err();
  for (const char* line :
       {"Target instance purged.", "Base config \"", "Target datamodel saved: 2 tables.",
        "Connect timeout on target 10m0s", "Importing ", "Prepare 50 user objects of type book.",
        "book: offset: 0 i:50 len: 50 count: 50 slice: 50 (completed: true)",
        "Started reindex in background.", "Restore done. Took: "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  for (const char* secret : {"root-secret-1", "client-secret-1"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(fs::exists(first / "vyroctl.lck"));
  // Chunks of 50 over the 100 books of the first chunk file; every element
  // confirmed, none left begun.
  EXPECT_EQ(Elements(first, "user_book.offset-0."), "[[0,50,false],[50,50,true]]\n");
  EXPECT_EQ(Jq(first / "progress.json", "[.progress[] | select(has(\"begun\"))] | length"), "0\n");
  EXPECT_EQ(Jq(first / "progress.json", ".target"), "\"" + target_->Url("/api/v1") + "\"\n");
  EXPECT_EQ(Jq(first / "progress.json",
               ".progress[0].timing | (.post_ms >= 0) and (.start | "
               "test(\"^[0-9-]+T[0-9:]+(Z|[+-][0-9:]+)$\"))"),
            "true\n");
  ASSERT_NO_FATAL_FAILURE(ExpectTargetEquals(first, "second", {"--size", "100"}));
  EXPECT_TRUE(target_->Token("ann", "Ann-secret-77").empty()) << "the backup holds no password";

  // --limit counts the objects of every object payload: two places, the
  // first 100 books whole, 48 of the next, the last payload passed over.
  fs::remove(first / "progress.json");
  Proc limited(dir_, RestoreArgs(first, {"--purge", "--limit", "150"}));
  ASSERT_EQ(limited.Wait(), 0) << limited.Err();
  EXPECT_EQ(Elements(first, "user_book.offset-0."), "[[0,100,true]]\n");
  EXPECT_EQ(Elements(first, "user_book.offset-100."), "[[0,48,false]]\n");
  EXPECT_EQ(Elements(first, "user_book.offset-200."), "[]\n");
  EXPECT_NE(limited.Err().find("30 Objects. Objecttype: book"), std::string::npos);
  EXPECT_EQ(Elements(first, "basetype_user."), "[[0,4,true]]\n") << "other payloads in full";
  const bj::value books = target_->Api("GET", "db/book/_all_fields/list?format=short&limit=1000");
  ASSERT_TRUE(books.is_array()) << books;
  EXPECT_EQ(books.as_array().size(), 148u);

  // The source writes no stored password: ann's record gets the hash of
  // her password as a backup that carries hashes holds it.
  ASSERT_EQ(
      Sh("python3 -c 'import json,sys,hashlib; p=sys.argv[1]; d=json.load(open(p)); "
         "[u.__setitem__(\"_password_hash\", \"md5:\"+hashlib.md5(b\"Ann-secret-77\").hexdigest()) "
         "for u in d[\"users\"] if u[\"user\"][\"login\"]==\"ann\"]; json.dump(d,open(p,\"w\"))' " +
         (first / "basetype_user.json").string())
          .second,
      0);
  Proc with(dir_, RestoreArgs(first, {"--purge", "--include-password"}));
  ASSERT_EQ(with.Wait(), 0) << with.Err();
  EXPECT_FALSE(target_->Token("ann", "Ann-secret-77").empty()) << "ann logs in with her password";
  EXPECT_TRUE(target_->Token("ann", "wrong-77").empty());
  // Without --include-password the users come without their passwords.
  Proc bare(dir_, RestoreArgs(first, {"--purge"}));
  ASSERT_EQ(bare.Wait(), 0) << bare.Err();
  EXPECT_TRUE(target_->Token("ann", "Ann-secret-77").empty());
  EXPECT_FALSE(target_->Token("root", "root-secret-1").empty()) << "the purge's root password";
}

// Tag groups over more chunks than one, the first used by the books, and
// a collection whose right row uses a preset, restored by a run that
// stops after the presets and one that continues it: the tree is whole,
// and the row names the target's preset.
TEST_P(RestoreTest, TagGroupsAndPresetsAcrossChunksAndAContinue) {
  ASSERT_NO_FATAL_FAILURE(Fill(5, 0));
  Server& s = *source_;
  bj::value tree = s.Api("GET", "tags");
  ASSERT_TRUE(tree.is_array()) << tree;
  for (int g = 2; g <= 5; ++g) {
    const std::string n = std::to_string(g);
    tree.as_array().push_back(bj::parse(R"({"taggroup":{"type":"checkbox","reference":"g)" + n +
                                        R"("},"_tags":[{"tag":{"reference":"t)" + n +
                                        R"(","type":"individual","displayname":{"en-US":"T)" + n +
                                        R"("}}}]})"));
  }
  ASSERT_TRUE(s.Api("POST", "tags", bj::serialize(tree)).is_array());
  // The preset the row uses gets another id on the target than here: one
  // before it is deleted.
  const auto preset = [&](const char* name) {
    const bj::value v = s.Api("POST", "right/collection/presets",
                              R"([{"right_preset":{"_version":1,"displayname":{"en-US":")" +
                                  std::string(name) + R"("},"preset":{"rights":{"read":{}}}}}])");
    return v.at(0).at("right_preset").at("_id").as_int64();
  };
  s.Api("DELETE", "right/collection/presets/" + std::to_string(preset("gone")));
  const int64_t used = preset("used");
  const bj::value groups = s.Api("GET", "group?limit=10");
  const std::string editors = std::to_string(groups.at(0).at("group").at("_id").as_int64());
  Post("collection",
       R"({"collection":{"_version":1,"_id_parent":2,"reference":"c2","displayname":{"en-US":"C2"}},
       "_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
           editors + R"(}},"_right_preset":)" + std::to_string(used) + "}]}",
       "collection");
  const fs::path first = dir_ / "first";
  ASSERT_NO_FATAL_FAILURE(BackupOf(*source_, first));
  // The first run ends after the presets: its manifest lists the payloads
  // up to them.
  const std::string manifest = (first / "manifest.json").string();
  ASSERT_EQ(Sh("jq '.payloads |= .[: (map(startswith(\"basetype_preset\")) | rindex(true)) + 1]' " +
               manifest + " > " + (first / "upto-presets.json").string())
                .second,
            0);
  std::vector<std::string> args = RestoreArgs(first, {"--purge", "--chunk", "2"});
  args[2] = (first / "upto-presets.json").string();
  Proc r(dir_, args);
  ASSERT_EQ(r.Wait(), 0) << r.Err();
  EXPECT_EQ(Elements(first, "basetype_tags."), "[[0,5,true]]\n") << "the groups in one request";
  EXPECT_EQ(Elements(first, "basetype_collection."), "[]\n");
  // The presets' chunk left begun, as a kill after its POST leaves it: a
  // continued run posts none of them again.
  ASSERT_EQ(Sh("python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
               "last=[x for x in d[\"progress\"] if "
               "x[\"payload\"].startswith(\"basetype_preset_collection\")][-1]; "
               "last[\"begun\"]=True; last[\"complete\"]=False; json.dump(d,open(p,\"w\"))' " +
               (first / "progress.json").string())
                .second,
            0);
  std::replace(args.begin(), args.end(), std::string("--purge"), std::string("--continue"));
  WaitForIndexSwitch(*target_);
  Proc begun(dir_, args);
  ASSERT_EQ(begun.Wait(), 0) << begun.Err();
  EXPECT_NE(begun.Err().find("Begun chunk of preset: 0 of 2 records not on the target yet"),
            std::string::npos)
      << begun.Err();
  WaitForIndexSwitch(*target_);
  Proc again(dir_, RestoreArgs(first, {"--continue", "--chunk", "2"}));
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  const bj::value target = target_->Api("GET", "right/collection/presets");
  int64_t onTarget = 0;
  for (const bj::value& p : target.as_array()) {
    if (bj::serialize(p.at("right_preset").at("displayname")).find("used") != std::string::npos) {
      onTarget = p.at("right_preset").at("_id").as_int64();
    }
  }
  ASSERT_NE(onTarget, 0) << target;
  ASSERT_NE(onTarget, used) << "the fixture needs the target to assign another id";
  ASSERT_NO_FATAL_FAILURE(ExpectTargetEquals(first, "second", {}));
  const bj::value cols = target_->Api("GET", "collection/list?limit=1000");
  ASSERT_TRUE(cols.is_array()) << cols;
  bool seen = false;
  for (const bj::value& c : cols.as_array()) {
    if (c.at("collection").as_object().if_contains("reference") == nullptr ||
        c.at("collection").at("reference") != "c2") {
      continue;
    }
    seen = true;
    EXPECT_NE(bj::serialize(c.at("_acl")).find("\"_right_preset\":" + std::to_string(onTarget)),
              std::string::npos)
        << c;
  }
  EXPECT_TRUE(seen) << cols;
}

// A SIGTERM (SIGINT) in the objects ends the run with 143 (130) after the
// chunk in flight; the continued run leaves the target as an uninterrupted one.
// So does a continued run after a SIGKILL, in the objects and in the
// users: a chunk begun but not confirmed posts only what is missing.
TEST_P(RestoreTest, InterruptedRestoresContinueToTheSameTarget) {
  ASSERT_NO_FATAL_FAILURE(Fill(600, 300));
  const fs::path first = dir_ / "first";
  ASSERT_NO_FATAL_FAILURE(BackupOf(*source_, first, {"--size", "1000"}));
  struct Case {
    std::string name;
    int signal;
    // The payload whose progress element the kill waits for.
    std::string payload;
    // After the stop, the last chunk of the users and of the books is
    // marked begun again, as a kill after their POSTs leaves them.
    bool unconfirm = false;
  } cases[] = {
      {"term", SIGTERM, "user_book"},
      {"kill-objects", SIGKILL, "user_book"},
      {"kill-users", SIGKILL, "basetype_user."},
      {"begun-after-post", SIGINT, "user_book", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(first / "progress.json");
    Proc r(dir_, RestoreArgs(first, {"--purge", "--chunk", "10", "--log",
                                     (first / ("restore-" + c.name + ".log")).string()}));
    bool inside = false;
    for (int i = 0; i < 30000 && !inside && r.Running(); ++i) {
      inside = Sh("jq -e '[.progress[] | select(.payload | startswith(\"" + c.payload +
                  "\"))] | length > 2' " + (first / "progress.json").string())
                   .second == 0;
      if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(inside) << ReadFile(first / ("restore-" + c.name + ".log"));
    r.Signal(c.signal);
    const int status = r.Wait();
    const std::string log = ReadFile(first / ("restore-" + c.name + ".log"));
    if (c.signal != SIGKILL) {
      EXPECT_EQ(status, 128 + c.signal) << log;
      EXPECT_NE(log.find("Received SIGTERM, call cancel(), wait for WaitGroup to be done"),
                std::string::npos);
      EXPECT_NE(log.find("Program was stopped by user"), std::string::npos) << log;
      EXPECT_EQ(log.find("Restore done"), std::string::npos);
      EXPECT_EQ(log.find("Started reindex"), std::string::npos);
      EXPECT_EQ(Jq(first / "progress.json", "[.progress[] | select(has(\"begun\"))] | length"),
                "0\n")
          << "the chunk in flight is confirmed";
      EXPECT_FALSE(fs::exists(first / "vyroctl.lck"));
    } else {
      EXPECT_EQ(status, 128 + SIGKILL);
      fs::remove(first / "vyroctl.lck");
    }
    if (c.unconfirm) {
      ASSERT_EQ(
          Sh("python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); e=d[\"progress\"]\n"
             "for pre in (\"basetype_user.\", \"user_book\"):\n"
             " last=[x for x in e if x[\"payload\"].startswith(pre)][-1]; last[\"begun\"]=True; "
             "last[\"complete\"]=False\n"
             "json.dump(d,open(p,\"w\"))' " +
             (first / "progress.json").string())
              .second,
          0);
    }
    Proc again(dir_, RestoreArgs(first, {"--continue", "--chunk", "10"}));
    ASSERT_EQ(again.Wait(), 0) << again.Err();
    EXPECT_NE(again.Err().find("was already restored completely"), std::string::npos);
    if (c.unconfirm) {
      EXPECT_NE(again.Err().find("Begun chunk of db: 0 of 10 records not on the target yet"),
                std::string::npos)
          << again.Err();
      EXPECT_NE(again.Err().find("Begun chunk of user: "), std::string::npos);
    }
    EXPECT_NE(again.Err().find("Restore done. Took: "), std::string::npos);
    if (c.unconfirm) {
      // The message and a collection, each written and then left begun: a
      // further run does not post them again.
      ASSERT_EQ(
          Sh("python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); e=d[\"progress\"]\n"
             "for pre in (\"basetype_message.\", \"basetype_collection.\"):\n"
             " last=[x for x in e if x[\"payload\"].startswith(pre)][-1]; last[\"begun\"]=True; "
             "last[\"complete\"]=False\n"
             "json.dump(d,open(p,\"w\"))' " +
             (first / "progress.json").string())
              .second,
          0);
      Proc third(dir_, RestoreArgs(first, {"--continue", "--chunk", "10"}));
      ASSERT_EQ(third.Wait(), 0) << third.Err();
      for (const char* kind : {"message", "collection"}) {
        EXPECT_NE(third.Err().find(std::string("Begun chunk of ") + kind +
                                   ": 0 of 1 records not on the target yet"),
                  std::string::npos)
            << kind << "\n"
            << third.Err();
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTargetEquals(first, "second-" + c.name, {"--size", "1000"}));
  }
}

// The refusals end with status 1 before the target is touched; without a
// target the run prints the summary.
TEST_P(RestoreTest, RefusalsAndTheSummary) {
  ASSERT_NO_FATAL_FAILURE(Fill(3, 0));
  const fs::path first = dir_ / "first";
  ASSERT_NO_FATAL_FAILURE(BackupOf(*source_, first));
  const std::string manifest = (first / "manifest.json").string();
  Proc summary(dir_, {"restore", "--manifest", manifest});
  ASSERT_EQ(summary.Wait(), 0) << summary.Err();
  EXPECT_NE(summary.Err().find("Payloads:"), std::string::npos) << summary.Err();
  EXPECT_NE(summary.Err().find("Objects. Objecttype: book"), std::string::npos) << summary.Err();
  EXPECT_FALSE(fs::exists(first / "vyroctl.lck"));
  const fs::path broken = dir_ / "broken.json";
  std::ofstream(broken) << "{\"payloads\": [";
  std::ofstream(first / "progress.json") << "{\"progress\": 7}";
  const std::vector<std::string> purgeContinue = RestoreArgs(first, {"--purge", "--continue"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"restore", "--manifest", manifest, "--file-api", "ftp"},
       "file-api needs to be \"put\", \"rput\", \"rput_leave\" or \"uxo\"."},
      {{"restore", "--manifest", manifest, "--file-api", "rput"},
       "--file-api rput needs --file-version to be set"},
      {{"restore", "--manifest", broken.string()}, "Problem reading manifest: "},
      {RestoreArgs(first, {"--continue"}), "Problem reading progress.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Proc r(dir_, c.args);
    EXPECT_EQ(r.Wait(), 1);
    EXPECT_NE(r.Err().find(c.error), std::string::npos) << r.Err();
    EXPECT_FALSE(fs::exists(first / "vyroctl.lck"));
  }
  // An empty payload list goes straight to the reindex.
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  ASSERT_EQ(Sh("jq '.payloads = [] | .datamodel = \"\"' " + manifest + " > " +
               (empty / "manifest.json").string())
                .second,
            0);
  Proc none(dir_, RestoreArgs(empty, {}));
  ASSERT_EQ(none.Wait(), 0) << none.Err();
  EXPECT_NE(none.Err().find("Started reindex in background."), std::string::npos);
  EXPECT_NE(none.Err().find("Restore done. Took: "), std::string::npos);
  EXPECT_EQ(none.Err().find("Importing"), std::string::npos);

  // A source of another major version: no base configuration is
  // uploaded; the data model still is.
  const fs::path older = dir_ / "older";
  fs::create_directories(older);
  for (const auto& e : fs::directory_iterator(first)) {
    if (e.path().filename() != "manifest.json" && e.path().filename() != "progress.json") {
      fs::copy_file(e.path(), older / e.path().filename());
    }
  }
  ASSERT_EQ(Sh("jq '.source_settings.version = \"v5.86.1\"' " + manifest + " > " +
               (older / "manifest.json").string())
                .second,
            0);
  Proc five(dir_, RestoreArgs(older, {"--purge"}));
  ASSERT_EQ(five.Wait(), 0) << five.Err();
  EXPECT_NE(five.Err().find("No baseConfig in manifest.json, skipping"), std::string::npos);
  EXPECT_EQ(five.Err().find("Base config \""), std::string::npos);
  EXPECT_NE(five.Err().find("Target datamodel saved: 2 tables."), std::string::npos);

  // --purge with --continue is refused after the progress file was read
  // and the target connected: the target keeps its data.
  target_->Api("POST", "group", R"([{"group":{"_version":1,"name":"kept"}}])");
  std::ofstream(first / "progress.json") << "{\"target\": \"x\"}";
  Proc both(dir_, purgeContinue);
  EXPECT_EQ(both.Wait(), 1);
  EXPECT_NE(both.Err().find("Cannot use --purge with --continue"), std::string::npos) << both.Err();
  EXPECT_EQ(both.Err().find("Target instance purged."), std::string::npos);
  EXPECT_NE(target_->Api("GET", "group?limit=1000").as_array().size(), 0u);
  EXPECT_NE(bj::serialize(target_->Api("GET", "group?limit=1000")).find("kept"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RestoreTest, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// Files travel with their objects: the restore downloads each original and
// sends its bytes, or the target fetches it (the appended access token lets
// either read the source's files); the target's copies hash like the
// source's, and each object keeps its own files with the same preferred
// one. Uploads that the target refuses strip the files: with ignoring
// errors the objects are posted without them, without it the restore
// fails.
class RestoreFilesTest : public RestoreTest {
 protected:
  // The source on an address of this machine that is not loopback: a
  // target fetches no URL on loopback.
  std::string SourceHost() const override {
    ifaddrs* list = nullptr;
    std::string out;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      if (std::string(buf).rfind("127.", 0) != 0) out = buf;
    }
    freeifaddrs(list);
    return out.empty() ? "127.0.0.1" : out;
  }
  void CarryFiles(bool sourceOnS3) {
    const fs::path store =
        fs::path("/var/tmp") / ("vyro_restore_files_" + std::to_string(getpid()));
    fs::remove_all(store);
    const auto useStorage = [&](Server& s, const std::string& name, bool s3) {
      fs::create_directories(store / name);
      const auto env = [](const char* n) {
        const char* v = std::getenv((std::string("VYRO_TEST_S3_") + n).c_str());
        return std::string(v != nullptr ? v : "");
      };
      const std::string config =
          s3 ? R"({"name":"s3","kind":"s3","prefix":"restore-)" + std::to_string(getpid()) + "-" +
                   GetParam() + R"(","config":{"s3":{"bucket":")" + env("BUCKET") +
                   R"(","endpoint":")" + env("ENDPOINT") + R"(","accesskey":")" +
                   env("ACCESS_KEY") + R"(","secretkey":")" + env("SECRET_KEY") +
                   R"(","region":")" + env("REGION") + R"("}}})"
             : R"({"name":"local","kind":"file","config":{"file":{"dir":")" +
                   (store / name).string() + R"("}}})";
      const bj::value loc = s.Api("POST", "system/location/new", config);
      ASSERT_TRUE(loc.is_object() && loc.as_object().contains("id")) << loc;
      const std::string id = std::to_string(loc.at("id").as_int64());
      s.Api("POST", "config/system/config/location_defaults",
            R"({"originals":)" + id + R"(,"versions":)" + id + "}");
    };
    ASSERT_NO_FATAL_FAILURE(useStorage(*source_, "source", sourceOnS3));
    ASSERT_NO_FATAL_FAILURE(useStorage(*target_, "target", false));
    // The same data model on both: the targets are not purged below.
    const auto model = [](Server& s) {
      s.Api("POST", "schema/user/HEAD", R"({"version": 1, "based_on_version": 0, "max_table_id": 1,
    "max_column_id": 12, "tables": [{"name": "album", "table_id": 1, "columns": [
      {"kind": "column", "name": "title", "type": "text_oneline", "column_id": 11},
      {"kind": "column", "name": "cover", "type": "files", "column_id": 12}]}]})");
      s.Api("POST", "mask/HEAD", R"({"max_mask_id": 0, "masks": [{"name": "album_all",
    "table_id": 1, "is_preferred": true, "fields": [
      {"kind": "field", "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true}},
      {"kind": "field", "column_id": 12, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})");
      s.Api("POST", "schema/commit?reindex=skip&confirm=yes");
    };
    model(*source_);
    model(*target_);
    Server& s = *source_;
    // Three files of three kinds, by their bytes' hashes.
    std::map<std::string, std::string> hashes;
    std::map<std::string, int64_t> ids;
    ASSERT_EQ(Sh("convert -size 40x30 xc:red " + (dir_ / "red.jpg").string() +
                 " && convert -size 20x20 xc:blue " + (dir_ / "blue.png").string())
                  .second,
              0);
    std::ofstream(dir_ / "green.pdf")
        << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 "
           "R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 30 40]>>endobj\n"
           "trailer<</Root 1 0 R>>\n%%EOF\n";
    const std::string token = s.Token("root", "root-secret-1");
    for (const char* name : {"red.jpg", "blue.png", "green.pdf"}) {
      const auto [out, status] =
          Sh("curl -s -H 'Authorization: Bearer " + token + "' -F file=@" + (dir_ / name).string() +
             " '" + s.Url("/api/v1/uxo/put?produce_versions=%5Bfalse%5D") + "'");
      boost::system::error_code ec;
      const bj::value v = bj::parse(out, ec);
      ASSERT_TRUE(!ec && v.is_array() && !v.as_array().empty()) << out;
      ids[name] = v.at(0).at("_id").as_int64();
      hashes[name] = Sh("sha256sum " + (dir_ / name).string()).first.substr(0, 64);
    }
    const auto file = [&](const char* name, bool preferred) {
      return R"({"_id":)" + std::to_string(ids[name]) + R"(,"preferred":)" +
             (preferred ? "true" : "false") + "}";
    };
    const bj::value posted = s.Api(
        "POST", "db/album",
        R"([{"_mask":"album_all","_objecttype":"album","album":{"_version":1,"title":"one","cover":[)" +
            file("red.jpg", false) + "," + file("blue.png", true) +
            R"(]}},{"_mask":"album_all","_objecttype":"album","album":{"_version":1,"title":"two","cover":[)" +
            file("green.pdf", true) + "]}}]");
    ASSERT_TRUE(posted.is_array()) << posted;
    const fs::path backup = dir_ / "files";
    ASSERT_NO_FATAL_FAILURE(BackupOf(s, backup));

    // The target's albums by title, each as the hashes of its files' bytes
    // and the index of the preferred one.
    using Album = std::pair<std::vector<std::string>, int>;
    const auto onTarget = [&] {
      std::map<std::string, std::vector<Album>> out;
      const std::string t = target_->Token("root", "root-secret-1");
      const bj::value list = target_->Api("GET", "db/album/_all_fields/list?format=long&limit=100");
      EXPECT_TRUE(list.is_array()) << list;
      if (!list.is_array()) return out;
      for (const bj::value& a : list.as_array()) {
        Album entry{{}, -1};
        const bj::value* cover = a.at("album").as_object().if_contains("cover");
        for (const bj::value& f :
             cover != nullptr && cover->is_array() ? cover->as_array() : bj::array()) {
          if (f.as_object().if_contains("preferred") && f.at("preferred") == true) {
            entry.second = static_cast<int>(entry.first.size());
          }
          const std::string url(f.at("versions").at("original").at("url").as_string());
          entry.first.push_back(
              Sh("curl -s -H 'Authorization: Bearer " + t + "' '" + url + "' | sha256sum")
                  .first.substr(0, 64));
        }
        out[std::string(a.at("album").at("title").as_string())].push_back(entry);
      }
      return out;
    };

    // Into an empty target that keeps its storage settings (a purge drops
    // them), once per method. The target fetches the URLs itself for rput
    // and rput_leave, with the appended token as well.
    const Album one{{hashes["red.jpg"], hashes["blue.png"]}, 1};
    const Album two{{hashes["green.pdf"]}, 0};
    size_t runs = 0;
    for (const char* api : {"put", "rput", "rput_leave"}) {
      SCOPED_TRACE(api);
      // A new empty target for each method: a restore fills an empty one.
      if (runs > 0) {
        target_.reset();
        target_ = std::make_unique<Server>(dir_ / ("target-" + std::string(api)), GetParam());
        ASSERT_NO_FATAL_FAILURE(useStorage(*target_, std::string("target-") + api, false));
        model(*target_);
        target_->Api("POST", "config",
                     R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
      }
      Proc run(dir_,
               RestoreArgs(backup, {"--file-api", api, "--file-version", "original",
                                    "--file-api-append-to-url-query", "access_token=" + token}));
      ASSERT_EQ(run.Wait(), 0) << run.Err();
      ++runs;
      const auto albums = onTarget();
      EXPECT_EQ(albums.at("one"), std::vector<Album>(1, one));
      EXPECT_EQ(albums.at("two"), std::vector<Album>(1, two));
      EXPECT_NE(run.Err().find("Uploading 3 files"), std::string::npos) << run.Err();
      EXPECT_EQ(run.Err().find(token), std::string::npos) << "the token in the clear";
      EXPECT_EQ(run.Out().find(token), std::string::npos) << "the token in the clear";
    }

    // A purged target has no storage settings, and the bulk put does not
    // take the token, so the source refuses the target's check: the
    // uploads fail.
    for (const char* api : {"put", "rput", "uxo"}) {
      SCOPED_TRACE(api);
      Proc failing(
          dir_, RestoreArgs(backup, {"--purge", "--file-api", api, "--file-version", "original"}));
      EXPECT_EQ(failing.Wait(), 1);
      EXPECT_NE(failing.Err().find("Error uploading files"), std::string::npos) << failing.Err();
      Proc ignoring(dir_, RestoreArgs(backup, {"--purge", "--file-api", api, "--file-version",
                                               "original", "--upload-ignore-files-with-errors"}));
      ASSERT_EQ(ignoring.Wait(), 0) << ignoring.Err();
      auto albums = onTarget();
      EXPECT_EQ(albums["one"], std::vector<Album>(1, Album{{}, -1}));
      EXPECT_EQ(albums["two"], std::vector<Album>(1, Album{{}, -1}));
    }
    if (!HasFailure()) fs::remove_all(store);
  }
};

TEST_P(RestoreFilesTest, FromALocalFolder) { CarryFiles(false); }

// The source's files in the test servers' s3rver (a test that fails when
// it is not running).
TEST_P(RestoreFilesTest, FromS3) {
  ASSERT_NE(std::getenv("VYRO_TEST_S3_ENDPOINT"), nullptr) << "s3rver is not running";
  CarryFiles(true);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RestoreFilesTest, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vyro::restore_test
