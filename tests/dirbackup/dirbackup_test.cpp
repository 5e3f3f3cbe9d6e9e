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
#include <map>
#include <memory>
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

namespace vyro::dirbackup_test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using base::test::ChildEnv;
using base::test::ReadFile;

// One run of the program with its output in files of the directory.
class Proc {
 public:
  // The counter is shared by all runs of the test process, so the server and each backup started
  // in the same directory get files of their own: out1 and err1, then out2 and err2. The arguments
  // come without the program's name, which is put in front here.
  Proc(const fs::path& dir, std::vector<std::string> args) {
    static int n = 0;
    out_ = dir / ("out" + std::to_string(++n));
    err_ = dir / ("err" + std::to_string(n));
    args.insert(args.begin(), VYRO_BINARY);
    // The pointers lead into the strings of args, so this comes after the insertion above, and
    // args must not change until posix_spawn has returned. The null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is empty, so a program that asks for something reads an end of file instead
    // of hanging. Output goes to files and not to pipes: the child cannot block on a full pipe,
    // and Err can be read while it still runs.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildEnv env;
    EXPECT_EQ(posix_spawn(&pid_, VYRO_BINARY, &fa, nullptr, argv.data(), env.get()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // A test that leaves early through a failed ASSERT must not leave a process behind. SIGKILL also
  // ends a child held by SIGSTOP, and the Wait after it reaps the child so that no zombie stays.
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Polls every 20 ms until the child has ended. The result is the exit status, or 128 plus the
  // signal's number (137 after SIGKILL), or -1 when the limit passes or the child was reaped
  // before. The status is handed out once, since pid_ is then 0. With a limit of 0 it is little
  // more than a single look, which the polling loops of the tests use.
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
  // Looks through the whole error output every 50 ms, for 1200 rounds or about a minute. Text
  // written before the call counts too, so a line cannot be missed by asking late.
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 1200; ++i) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Meant for a child that has not been reaped: Wait sets pid_ to 0, and kill with 0 addresses the
  // whole process group of the test.
  void Signal(int sig) { kill(pid_, sig); }
  std::string Err() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
};

// The shell command's standard output and exit status.
std::pair<std::string, int> Sh(const std::string& command) {
  // The command goes through the shell, so callers quote for it. What the command writes to
  // standard error is not captured here.
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The status of a pipeline is that of its last command: for "zcat file | jq" it tells how jq
  // ended. A shell ended by a signal gives -1.
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The file's JSON as Python's json module reads it, through gzip for ".gz".
bj::value PyJson(const fs::path& file) {
  // The Python program stands in single quotes and may hold none itself; the path follows
  // unquoted, so it must be free of spaces and shell characters. Printing with json.dumps puts the
  // document on one line of standard JSON, whatever layout the file has.
  const auto [out, status] =
      Sh("python3 -c 'import gzip,json,sys; p=sys.argv[1]; "
         "f=(gzip.open if p.endswith(\".gz\") else open)(p,\"rt\"); "
         "print(json.dumps(json.load(f)))' " +
         file.string());
  EXPECT_EQ(status, 0) << file;
  // On failure the output may be empty, and parsing it would throw and hide the failure noted
  // above; a null value is returned instead.
  return status == 0 ? bj::parse(out) : bj::value();
}

// The filter is put in single quotes and must not contain one. With -c each result takes one line,
// so expected values end in a newline, or hold one for each result. The status is dropped: a
// broken file or filter shows up as output that does not match.
std::string Jq(const fs::path& file, const std::string& filter) {
  const std::string cat = file.extension() == ".gz" ? "zcat " : "cat ";
  return Sh(cat + file.string() + " | jq -c '" + filter + "'").first;
}

// The permission bits in octal with stat's newline, as in "600\n".
std::string Mode(const fs::path& p) { return Sh("stat -c %a " + p.string()).first; }

// The parameter is the database driver, "sqlite3" or "postgres". Each test gets a directory, a
// database and a running server of its own, so tests may count records and rely on ids that a
// fresh instance gives, such as 1 for root.
class DirBackupTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The process id and the driver keep runs at the same time apart. The directory is cleared
    // first because an earlier process with the same id may have left one.
    dir_ = fs::temp_directory_path() /
           ("vyro_dirbackup_" + std::to_string(getpid()) + "_" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string dsn = (dir_ / "vyro.sqlite").string();
    // For PostgreSQL a database is made before the config is written, as its DSN goes into it. db_
    // holds it until the server is gone.
    if (GetParam() == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn = db_->dsn();
    }
    // Two neighbouring ports are needed: port_ for the API and port_ + 1 for the backend, which
    // the exec server's callback address names as well.
    port_ = base::test::FreePortPair();
    const fs::path cfg = dir_ / "vyro.yml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server reads it. ExtraInit is inserted below "init:" and must bring its own
    // indentation of six spaces, or it would land at another level of the YAML.
    std::ofstream(cfg) << "vyro:\n  name: dirbackup\n  externalURL: " << Url("") << "\n"
                       << "  resources: " << VYRO_SOURCE_DIR << "/resources\n"
                       << "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
                       << "  db:\n    driver: " << GetParam() << "\n    dsn: '" << dsn << "'\n"
                       << "    init:\n      rootPassword: root-secret-1\n"
                       << ExtraInit()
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
    // Requests are sent once the server reports its API as started; until then curl would find
    // nothing listening. On failure the server's own error output is shown.
    ASSERT_TRUE(server_->WaitFor("VYRO started [ api@127.0.0.1:")) << server_->Err();
    // A password grant for root gives the token that Api and Upload send. The config holds the
    // client's secret as a bcrypt hash and this request sends it in plain, so the two have to be
    // changed together.
    const auto [grant, status] =
        Sh("curl -s -u cli:client-secret-1 -d grant_type=password -d scope=read+write "
           "-d username=root -d password=root-secret-1 " +
           Url("/api/oauth2/token"));
    token_ = bj::parse(grant).at("access_token").as_string().c_str();
  }
  // More of the database's initial settings (indented for "init").
  virtual std::string ExtraInit() const { return ""; }
  // Each test also checks that the server ends with status 0 on SIGINT. The order matters: the
  // server goes before the database it is connected to, and the directory with the SQLite file and
  // the logs goes last. server_ is null when SetUp failed before starting it.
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
  // The body travels through a file, so its quotes need no care for the shell; the address is in
  // single quotes, which keeps "?" and "&" from being interpreted. An HTTP error does not stop
  // curl here: the server's error document is returned like any answer, and callers that care look
  // at its shape. An answer that is not JSON throws.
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
    // The token address is that of the test's own server even when another source address is
    // given, so a case can point the backup at a dead port without touching the login options. The
    // further arguments come last; the program's name is added by Proc.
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
    // The group comes first because its id goes into both records that follow. It names root by
    // the id 1 in its rights, so the backup has a group that refers to a user as well as a user
    // that refers to a group.
    const bj::value g = Api("POST", "group",
                            R"([{"group":{"_version":1,"name":"editors"},"_acl":[
                                {"who":{"_basetype":"user","user":{"_id":1}},"rights":{"read":{}}}]}])");
    groupId_ = g.at(0).at("group").at("_id").as_int64();
    const std::string grp = std::to_string(groupId_);
    // A save names the version it creates: new records carry 1, and the system group, stored at 1,
    // is saved as 2. Its id 1 is that of "system::all".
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
      // The one user of this type is ann, so one hit means she can be found. A backup started
      // earlier could read a user list without her and write no plain user. The wait is up to 200
      // looks, 100 ms apart, about 20 seconds.
      if (Api("GET", "user?type=ambrel").as_array().size() == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the user was not indexed";
  }

  // Everything a test writes lies below this directory: database, config, search index, the output
  // of the processes and the backups.
  fs::path dir_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;
  std::unique_ptr<Proc> server_;
  uint16_t port_ = 0;
  std::string token_;
  int64_t groupId_ = 0, userId_ = 0;
};

// Groups and users can refer to each other, so no order of whole records would work on import. The
// backup writes plain records first and then update records with the rights, and the test checks
// which part of a record lands in which round.
TEST_P(DirBackupTest, WritesGroupsAndUsersInTwoRoundsByReference) {
  Fill();
  // The count includes the system groups. The limit lies far above it, so it is the true total,
  // which the page size below has to equal.
  const size_t groups = Api("GET", "group?limit=1000").as_array().size();
  const fs::path out = dir_ / "bk";
  // The page size divides the group count: the last page asked is empty.
  Proc backup(dir_, Backup({"--dir", out.string(), "--chunk", std::to_string(groups)}));
  ASSERT_EQ(backup.Wait(), 0) << backup.Err();
  const std::string err = backup.Err();
  // With a page as large as the total, the first page is full and gives no hint that it was the
  // last. A second request at that offset must come back empty and end the reading.
  EXPECT_NE(err.find("group: offset: " + std::to_string(groups) + ", results: 0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Datamodel has no tables, not written to manifest.json"), std::string::npos);
  EXPECT_NE(err.find("Backup done. Took: "), std::string::npos);
  // The log may be passed around, so neither the passwords, the client's secret nor the access
  // token may appear in it.
  for (const char* secret : {"root-secret-1", "client-secret-1", "Ann-secret-77"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(err.find(token_), std::string::npos);
  // A finished run takes its lock away. The directory and its files are open to their owner alone,
  // since they hold the records of users and their rights.
  EXPECT_FALSE(fs::exists(out / "vyroctl.lck"));
  EXPECT_EQ(Mode(out), "700\n");
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(Mode(e.path()), "600\n") << e.path();

  const bj::value manifest = PyJson(out / "manifest.json");
  // Payloads are listed in the order they were written: plain groups and users, their updates,
  // then pools by depth, parents before children. Without a data model there is no object type
  // file. The newline is a separate literal because a raw string would keep the backslash.
  EXPECT_EQ(
      Jq(out / "manifest.json", ".payloads"),
      R"(["basetype_group.json","basetype_user.json","basetype_update_group.json","basetype_update_user.json",)"
      R"("basetype_pool.depth-0.offset-0.json","basetype_pool.depth-1.offset-0.json"])"
      "\n");
  // With no tables in the data model the manifest names none, but the key stays with an empty
  // string. "compression" and "continue", checked below, are left out altogether when they do not
  // apply.
  EXPECT_EQ(manifest.at("datamodel"), "");
  EXPECT_EQ(manifest.at("base_config"), "base_config.json");
  EXPECT_EQ(manifest.at("server"), bj::value(Url("/api/v1")));
  EXPECT_EQ(manifest.at("source_settings").at("instance"), "dirbackup");
  EXPECT_FALSE(manifest.as_object().contains("compression"));
  EXPECT_FALSE(manifest.as_object().contains("continue"));
  EXPECT_TRUE(PyJson(out / "base_config.json").as_object().contains("system"));

  // A record saved without a reference is given one made of its kind and id, such as "group:7".
  // The rest of the backup points at it by this name and not by its number.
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
  // The group is absent from the update file, as checked above; the log has to say so, or its
  // absence would look like a loss.
  EXPECT_NE(err.find("Skip backup system group \"system::fallback\", not supported by VYRO"),
            std::string::npos);
  // Users: the plain record with its membership by reference; the update
  // record with the rights; root only as an update, without rights.
  const std::string uref = "user:" + std::to_string(userId_);
  // Ann's plain record has version 1, no rights, and her group by reference. The null at the end
  // shows that the group's numeric id is not carried along, as it would mean another group in the
  // target.
  EXPECT_EQ(
      Jq(out / "basetype_user.json",
         R"(.users[] | [.user.login, .user.reference, .user._version, (._acl|length), ._groups[0].group["lookup:_id"].reference, ._groups[0].group._id])"),
      R"(["ann",")" + uref + R"(",1,0,")" + ref +
          R"(",null])"
          "\n");
  // The update record has version 2 because it follows the plain one that creates version 1. The
  // lookup by reference finds the user that the first round made. No password hash is written in
  // this run.
  EXPECT_EQ(
      Jq(out / "basetype_update_user.json",
         R"(.users[] | select(.user.login == "ann") | [.user._version, .user["lookup:_id"].reference, ._acl[0].who.group["lookup:_id"].reference, has("_password_hash")])"),
      R"([2,")" + uref + R"(",")" + ref +
          R"(",false])"
          "\n");
  // Root exists in each instance, so it comes at version 0 and as an update alone; the check below
  // finds no plain record of it, for which jq's index gives null.
  EXPECT_EQ(
      Jq(out / "basetype_update_user.json",
         R"(.users[] | select(.user.reference == "system:root") | [.user._version, has("_acl"), has("_system_rights")])"),
      "[0,false,false]\n");
  EXPECT_EQ(Jq(out / "basetype_user.json", R"([.users[].user.reference] | index("system:root"))"),
            "null\n");
}

// Two things in one directory: what is written with gzip and without the optional base types, and
// how a second run with "--continue" treats a directory that is already there.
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
  // The two HEAD documents are drafts; the commit makes them the current model. There are no
  // objects yet, so nothing is lost by skipping the reindexing.
  Api("POST", "schema/commit?reindex=skip&confirm=yes");
  const fs::path out = dir_ / "gz";
  // The size of 50 is not needed for so little data. It is recorded as "batch_size", and the
  // continued run below, which asks for 7, must leave it alone.
  Proc first(dir_,
             Backup({"--dir", out.string(), "--compression", "1", "--base=false", "--size", "50"}));
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename());
  // A directory is iterated in no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  // The full list, so an extra file fails too. Groups, users, object types and pools are written
  // even with "--base=false"; "author" has no objects and so no file. The manifest stays
  // uncompressed, which lets the tests below edit it with plain JSON tools.
  EXPECT_EQ(files,
            (std::vector<std::string>{
                "base_config.json.gz", "basetype_group.json.gz", "basetype_objecttype.json.gz",
                "basetype_pool.depth-0.offset-0.json.gz", "basetype_pool.depth-1.offset-0.json.gz",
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
  // The first run finished and left no resume point, so there is nothing to continue: status 1, a
  // message that names the manifest, and no lock left behind by the refused run.
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Err().find(
                "No continue information in Manifest: " + (out / "manifest.json").string() + "."),
            std::string::npos)
      << refused.Err();
  EXPECT_FALSE(fs::exists(out / "vyroctl.lck"));
  // A resume point is written into the manifest by hand. It names "book", which the model of this
  // test does not have, so the continued run gets past its start but finds no object type to go on
  // with.
  ASSERT_EQ(Sh("python3 -c 'import json,sys; p=sys.argv[1]; m=json.load(open(p)); "
               "m[\"continue\"]={\"objecttype\":\"book\",\"offset\":100,\"count_by_depth\":{\"-1\":"
               "100}}; "
               "json.dump(m,open(p,\"w\"))' " +
               (out / "manifest.json").string())
                .second,
            0);
  // Taken after the first run and before the continued one: equal times afterwards prove that
  // these files were not written again, which equal contents alone would not.
  const auto userWritten = fs::last_write_time(out / "basetype_user.json.gz");
  const auto poolWritten = fs::last_write_time(out / "basetype_pool.depth-1.offset-0.json.gz");
  Proc again(dir_,
             Backup({"--dir", out.string(), "--continue", "--size", "7", "--compression", "9"}));
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_NE(again.Err().find("Continuing with data from manifest"), std::string::npos);
  const bj::value after = PyJson(out / "manifest.json");
  // The second run was given a size of 7 and compression 9, yet the manifest must keep the values
  // of the first, since files of one backup have to agree. "continue" is gone again because the
  // run reached its end.
  for (const char* key : {"started_at", "source", "batch_size", "compression", "payloads"}) {
    EXPECT_EQ(after.at(key), before.at(key)) << key;
  }
  EXPECT_FALSE(after.as_object().contains("continue"));
  EXPECT_EQ(fs::last_write_time(out / "basetype_user.json.gz"), userWritten);
  EXPECT_EQ(fs::last_write_time(out / "basetype_pool.depth-1.offset-0.json.gz"), poolWritten);
  // The object type of the resume point is gone: no object type runs.
  EXPECT_NE(again.Err().find("The resume point names the object type \"book\""), std::string::npos);
}

// Each case breaks one rule and expects its message, status 1, and neither a lock nor a manifest
// in the target directory.
TEST_P(DirBackupTest, RefusalsEndWithStatusOneAndNoLock) {
  const fs::path taken = dir_ / "taken";
  fs::create_directories(taken);
  // Nothing listens there: a refusal after connecting would say so.
  const std::string nowhere = "http://127.0.0.1:9/api/v1";
  // The wrong options are combined with an address where no server answers, so their message can
  // appear only if options are checked before the source is contacted. Cases with an empty address
  // use the test's server. "taken" is empty and still refused: that the directory exists is
  // enough.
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
    // To continue, a directory has to exist; it is made here so that the refusal is about the
    // format and not about the directory. In each case args[1] is the value of "--dir", which the
    // checks below rely on as well.
    if (c.args.back() == "--continue") fs::create_directories(c.args[1]);
    Proc r(dir_, Backup(c.args, c.url));
    EXPECT_EQ(r.Wait(), 1);
    EXPECT_NE(r.Err().find(c.error), std::string::npos) << r.Err();
    EXPECT_FALSE(fs::exists(fs::path(c.args[1]) / "vyroctl.lck"));
    EXPECT_FALSE(fs::exists(fs::path(c.args[1]) / "manifest.json"));
  }
  // The refused run left nothing in the directory that was there before.
  EXPECT_TRUE(fs::is_empty(taken));
}

// Places in a tree, and pool-bound books with rights and tags that link to
// a place.
const char* kObjectSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 23, "tables": [
    {"name": "place", "table_id": 1, "is_hierarchical": true,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "book", "table_id": 2, "pool_link": true, "acl_table": true, "has_tags": true,
     "columns": [{"kind": "column", "name": "title", "type": "text_oneline", "column_id": 21},
                 {"kind": "column", "name": "where", "type": "link", "column_id": 23}],
     "foreign_keys": [{"columns": [{"column_id": 23}], "referenced_table": {"table_id": 1,
       "columns": [{"auto_column_primary_key": true}]}}]}]})";
// Tags and rights must be editable in the mask, or Books could not set them. The link shows its
// place through that table's preferred mask, which is why the expected link records name
// "place_all".
const char* kObjectMasks = R"({"max_mask_id": 0, "masks": [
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

// Adds a data model with objects to the server of the base class: a hierarchical type, and a type
// with a pool, rights, tags and a link. Model has to run before Place and Books.
class DirBackupObjectsTest : public DirBackupTest {
 protected:
  // The masks name tables and columns by the ids of the schema, so the schema is posted first; one
  // commit then activates both.
  void Model() {
    Api("POST", "schema/user/HEAD", kObjectSchema);
    Api("POST", "mask/HEAD", kObjectMasks);
    Api("POST", "schema/commit?reindex=skip&confirm=yes");
  }
  // Posts one record and returns its id. Some paths answer with a list and "collection" with a
  // single object, so both shapes are taken. "kind" is the key that holds the record's own fields,
  // as in "pool" or "place"; an error answer lacks it and is reported with the request before the
  // access below throws.
  int64_t Post(const std::string& path, const std::string& body, const std::string& kind) {
    const bj::value v = Api("POST", path, body);
    const bj::value& r = v.is_array() ? v.at(0) : v;
    EXPECT_TRUE(r.as_object().contains(kind)) << path << " " << body << " => " << v;
    // Objects also have a system object id, which differs from the id in their table. Lookups of
    // parents and linked places in the backup use it, so it is kept for the expected values.
    if (const auto* sid = r.as_object().if_contains("_system_object_id")) {
      sid_[r.at(kind).at("_id").as_int64()] = sid->as_int64();
    }
    return r.at(kind).at("_id").as_int64();
  }
  // System object ids of the places by their ids.
  std::map<int64_t, int64_t> sid_;
  // A parent of 0 stands for the top of the tree: the "_id_parent" field is then left out and not
  // sent as 0.
  int64_t Place(const std::string& name, int64_t parent) {
    return Post("db/place",
                R"([{"_mask":"place_all","_objecttype":"place","place":{"_version":1,"name":")" +
                    name + "\"" + (parent > 0 ? R"(,"_id_parent":)" + std::to_string(parent) : "") +
                    "}}]",
                "place");
  }
  // Books in the pool, each linking to the place; returns their ids.
  std::vector<int64_t> Books(int n, int64_t pool, int64_t place, const std::string& tags = "[]",
                             const std::string& acl = "[]") {
    std::vector<int64_t> ids;
    // Up to 100 books go into one request: 300 books take three, with start at 0, 100 and 200. The
    // number in the title runs on across the requests, so titles differ within a call.
    for (int start = 0; start < n; start += 100) {
      std::string body = "[";
      for (int i = start; i < std::min(n, start + 100); ++i) {
        body += std::string(i > start ? "," : "") +
                R"({"_mask":"book_all","_objecttype":"book","_acl":)" + acl + R"(,"_tags":)" +
                tags + R"(,"book":{"_version":1,"title":"book )" + std::to_string(i) +
                R"(","_pool":{"pool":{"_id":)" + std::to_string(pool) +
                R"(}},"where":{"_mask":"place_all","_objecttype":"place","place":{"_id":)" +
                std::to_string(place) + "}}}}";
      }
      const bj::value v = Api("POST", "db/book", body + "]");
      EXPECT_TRUE(v.is_array()) << v;
      // A refused request ends the filling with the ids so far; callers notice by comparing the
      // size of the result.
      if (!v.is_array()) return ids;
      for (const bj::value& b : v.as_array()) ids.push_back(b.at("book").at("_id").as_int64());
    }
    return ids;
  }
};

// One instance with something of each base type, trees three deep and linked objects, backed up
// with a tiny page and file size so that splitting shows even in this little data. A second backup
// then asks for each version of the books.
TEST_P(DirBackupObjectsTest, WritesTreesBaseTypesAndObjectsByReference) {
  Fill();
  Model();
  const std::string grp = std::to_string(groupId_);
  const std::string ann = std::to_string(userId_);
  // Tag groups, one without tags.
  const bj::value tg = Api("POST", "tags",
                           R"([{"taggroup":{"type":"checkbox","reference":"g1"},"_tags":[
      {"tag":{"reference":"t1","type":"individual","displayname":{"en-US":"T1"}}},
      {"tag":{"type":"individual","displayname":{"en-US":"T2"}}}]},
      {"taggroup":{"type":"choice"},"_tags":[]}])");
  // The id is needed because tags keep theirs in the backup. The check further down expects the
  // second tag of the same request at t1 + 1.
  const int64_t t1 = tg.at(0).at("_tags").at(0).at("tag").at("_id").as_int64();
  // Pools three deep below the root pool: five pools at depth 1 with the
  // system pools, and a chain below; rights, an owner and a transition.
  const int64_t p1 =
      Post("pool", R"([{"pool":{"_version":1,"_id_parent":1,"name":{"en-US":"P1"}}}])", "pool");
  Post("pool", R"([{"pool":{"_version":1,"_id_parent":1,"name":{"en-US":"P2"},"reference":"p2",
       "mapping_dc_export":"none"}}])",
       "pool");
  Post("pool", R"([{"pool":{"_version":1,"_id_parent":1,"name":{"en-US":"P3"}}}])", "pool");
  // P1a hangs below P1 and P1a1 below P1a. With the root pool at depth 0 the chain reaches depth
  // 3, so the pool files must run from "depth-0" to "depth-3".
  const int64_t p1a = Post("pool",
                           R"([{"pool":{"_version":1,"_id_parent":)" + std::to_string(p1) +
                               R"(,"name":{"en-US":"P1a"},"reference":"p1a"}}])",
                           "pool");
  const int64_t p1a1 = Post("pool",
                            R"([{"pool":{"_version":1,"_id_parent":)" + std::to_string(p1a) +
                                R"(,"name":{"en-US":"P1a1"},"reference":"p1a1"},
        "_owner":{"_basetype":"user","user":{"_id":)" +
                                ann + R"(}},
        "_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
                                grp + R"(}},"rights":{"read":{}}}],
        "_transitions":[{"type":"reject","operations":["UPDATE"],
          "who":[{"_basetype":"user","user":{"_id":)" +
                                ann + R"(}}]}]}])",
                            "pool");
  // A hierarchical type three deep, and books in the deepest pool; one
  // saved twice.
  const int64_t top = Place("top", 0);
  // The links of the books and the parent of "low" both point at this place, so its system object
  // id, kept by Post, is looked up several times below.
  const int64_t mid = Place("mid", top);
  Place("low", mid);
  const std::vector<int64_t> books = Books(
      3, p1a1, mid, R"([{"_id":)" + std::to_string(t1) + "}]",
      R"([{"who":{"_basetype":"group","group":{"_id":)" + grp + R"(}},"rights":{"read":{}}}])");
  ASSERT_EQ(books.size(), 3u);
  // Gives the first book a second version. The plain backup still writes it as version 1, as a new
  // record for the target, while "--all-versions" must deliver both numbers.
  Api("POST", "db/book",
      R"([{"_mask":"book_all","_objecttype":"book","book":{"_id":)" + std::to_string(books[0]) +
          R"(,"_version":2,"title":"again"}}])");
  // Collections below root's own collection, with entries of this instance
  // and of another one.
  const std::string uuid = Api("GET", "settings").at("name").as_string().c_str();
  // The parent 2 is root's own collection, which the backup leaves out as a system collection. C1
  // is thus the first one written, at depth 2, and C2 follows at depth 3.
  const int64_t c1 = Post(
      "collection", R"({"collection":{"_version":1,"_id_parent":2,"displayname":{"en-US":"C1"}}})",
      "collection");
  Post("collection",
       R"({"collection":{"_version":1,"_id_parent":)" + std::to_string(c1) +
           R"(,"reference":"c2","displayname":{"en-US":"C2"}}})",
       "collection");
  // The global id has the form "id@instance" and cannot be made up by the test, as the instance
  // part is the server's. The part before the "@" is reused for the expected value.
  const bj::value gid = Api("GET", "db/book/_all_fields/list?format=long&limit=1");
  const std::string bookGid = gid.at(0).at("_global_object_id").as_string().c_str();
  Api("POST", "collection/push/" + std::to_string(c1),
      R"({"objects":[{"_global_object_id":")" + bookGid + R"("}]})");
  // An entry from another instance. The backup may rewrite the instance of its own entries to
  // "local", but this one has to come through unchanged.
  Api("POST", "collection/push/" + std::to_string(c1),
      R"({"objects":[{"_global_object_id":"12@other-instance"}]})");
  // A message for the group, a publication, presets of both contexts and a
  // global transition that mails ann.
  Api("POST", "message",
      R"([{"message":{"_version":1,"reference":""},"_groups":[{"_basetype":"group","group":{"_id":)" +
          grp + "}}]}]");
  Api("POST", "publish",
      R"([{"_basetype":"publish","publish":{"system_object_id":1,"collector":"c",
          "publish_uri":"https://collector.example/c","ambrel_uri":""}}])");
  for (const char* ctx : {"collection", "object"}) {
    Api("POST", std::string("right/") + ctx + "/presets",
        R"([{"right_preset":{"_version":1,"displayname":{"en-US":"R"},"preset":{"rights":{"read":{}}}}}])");
  }
  Api("POST", "transitions",
      R"([{"type":"reject","operations":["UPDATE"],"who":[{"_basetype":"user","user":{"_id":)" +
          ann + R"(}}],"actions":[{"type":"email","info":{"subject":{"en-US":"s"},
          "message":{"en-US":"m"},"recipients":[{"_basetype":"user","user":{"_id":)" +
          ann + "}}]}}]}]");

  const fs::path out = dir_ / "all";
  // Two records to a file: the five pools at depth 1 become the offsets 0, 2 and 4, and the three
  // books the offsets 0 and 2. The page of two fits the file size, so here no file is filled from
  // parts of several pages.
  Proc backup(dir_, Backup({"--dir", out.string(), "--size", "2", "--chunk", "2"}));
  ASSERT_EQ(backup.Wait(), 0) << backup.Err();
  const std::string err = backup.Err();
  for (const char* line : {"Tags written: 2", "Messages written: 1", "Publics written: 1",
                           "Presets written: 1", "Transitions written: 1", "Objecttypes written: 2",
                           "Storing objects: \"place\" Offset: 0"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(err.find("Ann-secret-77"), std::string::npos);
  // The whole order is fixed here. Pools and places come level by level, so a parent precedes its
  // children. Books follow the places they link to, and publications and collections come after
  // the objects.
  EXPECT_EQ(
      Jq(out / "manifest.json", ".payloads"),
      R"(["basetype_group.json","basetype_user.json","basetype_update_group.json",)"
      R"("basetype_update_user.json","basetype_tags.json","basetype_objecttype.json",)"
      R"("basetype_pool.depth-0.offset-0.json","basetype_pool.depth-1.offset-0.json",)"
      R"("basetype_pool.depth-1.offset-2.json","basetype_pool.depth-1.offset-4.json",)"
      R"("basetype_pool.depth-2.offset-0.json","basetype_pool.depth-3.offset-0.json",)"
      R"("basetype_message.json","basetype_transitions.json",)"
      R"("basetype_preset_collection.json","basetype_preset_object.json",)"
      R"("user_place.depth-0.offset-0.json","user_place.depth-1.offset-0.json",)"
      R"("user_place.depth-2.offset-0.json","user_book.offset-0.json",)"
      R"("user_book.offset-2.json","basetype_publish.json",)"
      R"("basetype_collection.depth-2.offset-0.json","basetype_collection.depth-3.offset-0.json"])"
      "\n");
  // Every payload reads as JSON.
  for (const auto& e : fs::directory_iterator(out)) PyJson(e.path());
  // Tags keep their ids, groups lose theirs.
  EXPECT_EQ(Jq(out / "basetype_tags.json",
               "[.import_type, [.tags[].taggroup | has(\"_id\")], [.tags[]._tags[].tag | [._id, "
               "._version]]]"),
            "[\"tags\",[false,false],[[" + std::to_string(t1) + ",1],[" + std::to_string(t1 + 1) +
                ",1]]]\n");
  // Pools: parents by reference, system pools at version 0 by their own
  // reference, rights, owner and transitions by reference; mappings.
  EXPECT_EQ(
      Jq(out / "basetype_pool.depth-1.offset-0.json",
         R"([.pools[].pool | [.reference, ._version, .["lookup:_id"].reference, .["lookup:_id_parent"].reference, has("_id")]])"),
      R"([["system:standard",0,"system:standard","system:root",false],["system:none",0,"system:none","system:root",false]])"
      "\n");
  // P1 was saved without a reference and without a mapping: it gets "pool:" with its id, and
  // "parent" as its mapping. P2 keeps the values it was given.
  EXPECT_EQ(Jq(out / "basetype_pool.depth-1.offset-2.json",
               R"([.pools[].pool | [.reference, ._version, .mapping_dc_export]])"),
            "[[\"pool:" + std::to_string(p1) + "\",1,\"parent\"],[\"p2\",1,\"none\"]]\n");
  EXPECT_EQ(Jq(out / "basetype_pool.depth-2.offset-0.json",
               R"(.pools[0].pool["lookup:_id_parent"].reference)"),
            "\"pool:" + std::to_string(p1) + "\"\n");
  // The deepest pool carries the most references: parent, owner, the group in its rights and the
  // user in its transition. None of them may depend on a number of the source.
  EXPECT_EQ(
      Jq(out / "basetype_pool.depth-3.offset-0.json",
         R"(.pools[0] | [.pool["lookup:_id_parent"].reference, ._owner.user["lookup:_id"].reference, ._acl[0].who.group["lookup:_id"].reference, has("_acl[0]._id"), ._transitions[0].who[0].user["lookup:_id"].reference, (._transitions[0] | has("_id"))])"),
      "[\"p1a\",\"user:" + ann + "\",\"group:" + grp + "\",false,\"user:" + ann + "\",false]\n");
  // Objects: a hierarchical type split by depth with its level; books at
  // version 1 in their pool by reference, with the tag and rights by
  // reference, the link as a short lookup.
  // Parents by a deferred lookup of their system object id.
  EXPECT_EQ(
      Jq(out / "user_place.depth-2.offset-0.json",
         R"([.import_type, .objecttype, .objects[0]._level, .objects[0].place.name, .objects[0].place["lookup:_id_parent"], (.objects[0].place | has("_id_parent"))])"),
      R"(["db","place",3,"low",{"_system_object_id":)" + std::to_string(sid_[mid]) +
          R"(,"_allow_defer":true},false])"
          "\n");
  // Levels count from 1 and the depths in the file names from 0: "top" is level 1 in the "depth-0"
  // file, "low" is level 3 in "depth-2". A place at the top has no parent lookup at all.
  EXPECT_EQ(Jq(out / "user_place.depth-0.offset-0.json",
               R"(.objects[0] | [._level, (.place | has("lookup:_id_parent"))])"),
            "[1,false]\n");
  const std::string tag = "[" + std::to_string(t1) + "]";
  // Both books of the first file carry version 1, the one that was saved twice included. The tag
  // is named by its id, while pool, owner and group are named by reference.
  EXPECT_EQ(
      Jq(out / "user_book.offset-0.json",
         R"([.objects[] | [.book._version, .book._pool.pool["lookup:_id"].reference, (._tags|map(._id)), ._owner.user["lookup:_id"].reference, ._acl[0].who.group["lookup:_id"].reference, (._acl[0] | has("_id"))]])"),
      "[[1,\"p1a1\"," + tag + ",\"system:root\",\"group:" + grp + "\",false],[1,\"p1a1\"," + tag +
          ",\"system:root\",\"group:" + grp + "\",false]]\n");
  // The link is cut down to type, mask and a lookup by the system object id; the linked place's
  // other fields are not repeated. "_allow_defer" is set just as it is for the parents of places.
  EXPECT_EQ(
      Jq(out / "user_book.offset-2.json", R"(.objects[0].book.where)"),
      R"({"_objecttype":"place","_mask":"place_all","place":{"lookup:_id":{"_system_object_id":)" +
          std::to_string(sid_[mid]) +
          R"(,"_allow_defer":true}}})"
          "\n");
  // Collections: system collections left out, the parent that is root's
  // own collection by the user's reference, entries of this instance
  // rewritten.
  EXPECT_EQ(
      Jq(out / "basetype_collection.depth-2.offset-0.json",
         R"([.import_type, (.collections[] | [.collection["lookup:_id_parent"].reference, .collection._version, has("_owner"), .collection.create_object.mapping, [._objects[]._global_object_id]])])"),
      R"(["collection",["user:ref:system:root",1,false,"none",[")" +
          bookGid.substr(0, bookGid.find('@')) +
          R"(@local","12@other-instance"]]])"
          "\n");
  EXPECT_EQ(Jq(out / "basetype_collection.depth-3.offset-0.json",
               R"(.collections[0].collection["lookup:_id_parent"].reference)"),
            "\"collection:" + std::to_string(c1) + "\"\n");
  // The small base types.
  EXPECT_EQ(
      Jq(out / "basetype_message.json",
         R"(.messages[0] | [(.message | has("reference")), .message._version, ._groups[0].group["lookup:_id"].reference])"),
      "[false,1,\"group:" + grp + "\"]\n");
  // Publications and messages lose what belongs to the source: here the id, above the empty
  // reference that the message was posted with.
  EXPECT_EQ(
      Jq(out / "basetype_publish.json", R"([.import_type, (.publishs[0].publish | has("_id"))])"),
      "[\"publish\",false]\n");
  EXPECT_EQ(Jq(out / "basetype_preset_object.json",
               R"([.import_type, .presets_context, .presets[0].right_preset._version])"),
            "[\"preset\",\"object\",1]\n");
  EXPECT_EQ(
      Jq(out / "basetype_transitions.json",
         R"(.transitions[0] | [has("_id"), .who[0].user["lookup:_id"].reference, .actions[0].info.recipients[0].user["lookup:_id"].reference])"),
      "[false,\"user:" + ann + "\",\"user:" + ann + "\"]\n");
  EXPECT_EQ(Jq(out / "basetype_objecttype.json",
               R"([.objecttypes[].objecttype | [._version, .mapping_dc_export, (._id > 0)]])"),
            "[[2,\"none\",true],[2,\"none\",true]]\n");
  (void)uuid;

  // Every version, of the books alone: the book saved twice comes with
  // both versions, each with its own number.
  const fs::path versions = dir_ / "versions";
  // The pattern is anchored at both ends, so it selects the type named exactly "book" and the
  // places must not show up in the log.
  Proc every(dir_, Backup({"--dir", versions.string(), "--all-versions", "--include", "^book$",
                           "--base=false", "--chunk", "2"}));
  ASSERT_EQ(every.Wait(), 0) << every.Err();
  EXPECT_EQ(every.Err().find("Storing objects: \"place\""), std::string::npos);
  // The two versions of one book may fall into different files, as each takes its own place in the
  // paging; all files are read and the numbers sorted before comparing.
  EXPECT_EQ(Sh("cat " + versions.string() +
               "/user_book.offset-*.json | jq -c '.objects[] | "
               "select(.book._id == " +
               std::to_string(books[0]) + ") | .book._version' | sort")
                .first,
            "1\n2\n");
}

// The records of every payload of the directory, by file name, as Python
// reads them.
std::map<std::string, bj::value> Records(const fs::path& dir) {
  // Keys are file names including ".gz", while the values are read through gzip. Two directories
  // therefore compare equal only when written with the same kind of compression. The manifest is
  // left out, since its times differ from run to run.
  std::map<std::string, bj::value> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with("user_") || name.starts_with("basetype_")) out[name] = PyJson(e.path());
  }
  return out;
}

// A backup killed in the middle of the objects and continued ends with the
// directory an uninterrupted backup writes: the same payloads in the same
// order with the same records, with and without gzip.
TEST_P(DirBackupObjectsTest, KilledBackupContinuesToTheUninterruptedDirectory) {
  // The 300 books make the object part long enough to be caught in the middle. They link to one
  // place and lie in the pool with id 2, the standard pool of the instance.
  Model();
  const int64_t top = Place("top", 0);
  Place("mid", top);
  ASSERT_EQ(Books(300, 2, top).size(), 300u);
  // The user list is answered from the search index.
  for (int i = 0; i < 200 && Api("GET", "user?type=system").as_array().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const char* compression : {"0", "1"}) {
    SCOPED_TRACE(compression);
    // Pages of 10 records against files of 7 make the two drift apart: most pages start inside a
    // file that is still open. That is the state a continued run has to repair.
    const std::vector<std::string> opts{"--size",        "7",        "--chunk", "10",
                                        "--compression", compression};
    const fs::path whole = dir_ / (std::string("whole") + compression);
    std::vector<std::string> args{"--dir", whole.string()};
    args.insert(args.end(), opts.begin(), opts.end());
    // The yardstick: the same options, never interrupted. It is made from the same unchanged
    // server, so any later difference comes from the kill.
    Proc a(dir_, Backup(args));
    ASSERT_EQ(a.Wait(), 0) << a.Err();

    const fs::path cut = dir_ / (std::string("cut") + compression);
    args = {"--dir", cut.string()};
    args.insert(args.end(), opts.begin(), opts.end());
    // Killed once the resume point is well inside the books, with chunk
    // files open. Under load the backup may reach a chunk boundary (all
    // files closed) between the look at its manifest and the kill: then the
    // cut run starts again.
    bool openFiles = false;
    // Each attempt starts from an empty directory, and b lives inside the loop, so a run left over
    // from one attempt is killed and reaped before the next one clears the directory.
    for (int attempt = 0; attempt < 5 && !openFiles; ++attempt) {
      fs::remove_all(cut);
      Proc b(dir_, Backup(args));
      bool inside = false, ended = false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
      while (!inside && !ended && std::chrono::steady_clock::now() < until) {
        // jq prints nothing while the resume point names another type, and its complaint about a
        // manifest that is not there yet is discarded. An empty answer therefore means "not among
        // the books yet". The newline at the end does not disturb stoll.
        const std::string offset =
            Sh("jq -r '.continue | select(.objecttype == \"book\") | .offset' " +
               (cut / "manifest.json").string() + " 2>/dev/null")
                .first;
        // The page starts inside a chunk file: 7 does not divide it.
        inside = !offset.empty() && std::stoll(offset) >= 100 && std::stoll(offset) % 7 != 0;
        // Reaped here, the process cannot be asked again: remember it.
        if (!inside) ended = b.Wait(std::chrono::seconds(0)) != -1;
        if (!inside && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A backup that ended before it was seen inside the books (a quick
      // machine) is run again.
      if (ended) continue;
      ASSERT_TRUE(inside) << b.Err();
      b.Signal(SIGKILL);
      // 128 + 9: the process died of the signal and did not end by itself in the meantime. It had
      // no chance to tidy up, so its lock is still there.
      EXPECT_EQ(b.Wait(), 128 + SIGKILL);
      EXPECT_NE(Jq(cut / "manifest.json", ".continue.objecttype"), "null\n");
      openFiles = Jq(cut / "manifest.json", ".continue.open_files | length") != "0\n";
    }
    ASSERT_TRUE(openFiles) << "no cut run was killed inside a chunk of the books";
    // The dead run's lock is taken away by hand before continuing, as an operator would do after a
    // crash.
    fs::remove(cut / "vyroctl.lck");
    // What a kill in the middle of the page leaves: more records of that
    // page in the open chunk file, the last one cut; a gzip file ends in
    // a stream without its end.
    ASSERT_EQ(
        Sh("python3 -c 'import json,sys,zlib,os; d=sys.argv[1]; "
           "m=json.load(open(os.path.join(d,\"manifest.json\"))); "
           "fs=m[\"continue\"].get(\"open_files\",[]); assert fs, m[\"continue\"]\n"
           "for f in fs:\n"
           " p=os.path.join(d,f); raw=open(p,\"rb\").read()\n"
           " t=zlib.decompressobj(31).decompress(raw) if f.endswith(\".gz\") else raw\n"
           " t+=b\",{\\\"_objecttype\\\": \\\"book\\\"}\\n,{\\\"_objecttype\\\": \\\"bo\"\n"
           " if f.endswith(\".gz\"):\n"
           "  z=zlib.compressobj(1,zlib.DEFLATED,31); t=z.compress(t)+z.flush(zlib.Z_SYNC_FLUSH)\n"
           " open(p,\"wb\").write(t)' " +
           cut.string())
            .second,
        0);
    // Neither size, page nor compression is given again: the run has to take what it needs from
    // the manifest. The records appended above must be cut off, or they would appear twice or
    // break the JSON.
    Proc c(dir_, Backup({"--dir", cut.string(), "--continue"}));
    ASSERT_EQ(c.Wait(), 0) << c.Err();
    EXPECT_NE(c.Err().find("Storing objects: \"book\" Offset: "), std::string::npos);
    // The places were finished before the kill, so the continued run must not store them a second
    // time.
    EXPECT_EQ(c.Err().find("Storing objects: \"place\""), std::string::npos) << c.Err();

    // Same files in the same order, and no resume point left. Comparing the records below then
    // covers the content, independent of how the text was laid out or compressed.
    EXPECT_EQ(Jq(cut / "manifest.json", ".payloads"), Jq(whole / "manifest.json", ".payloads"));
    EXPECT_EQ(Jq(cut / "manifest.json", "has(\"continue\")"), "false\n");
    const auto want = Records(whole);
    const auto got = Records(cut);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, records] : want) {
      ASSERT_TRUE(got.contains(name)) << name;
      EXPECT_EQ(got.at(name), records) << name;
    }
    EXPECT_NE(c.Err().find("Continuing \"book\" at offset "), std::string::npos);
    // The last file starts at 42 * 7 = 294 and holds the remaining 6 of the 300 books, so nothing
    // was lost or doubled across the cut.
    EXPECT_EQ(
        Jq(cut / ("user_book.offset-294.json" + std::string(compression[0] == '1' ? ".gz" : "")),
           ".objects | length"),
        "6\n");
  }
}

// A resume point whose object type the data model no longer offers skips
// every object type, and says so; the collections and publications are
// still written by the continued run.
TEST_P(DirBackupObjectsTest, ContinueWithAGoneObjectTypeSkipsTheObjects) {
  // The model has places and books, but just one place is made. The first run thus also shows that
  // a type without objects leaves a log line and no file.
  Model();
  Place("top", 0);
  Api("POST", "publish",
      R"([{"_basetype":"publish","publish":{"system_object_id":1,"collector":"c",
          "publish_uri":"https://collector.example/c","ambrel_uri":""}}])");
  const fs::path out = dir_ / "gone";
  Proc first(dir_, Backup({"--dir", out.string()}));
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  // An object type without objects writes nothing.
  EXPECT_NE(first.Err().find("Objecttype has no objects, skipping."), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "user_book.offset-0.json"));
  // Besides naming a type that does not exist, the edit drops the publications and collections
  // from the payloads, as if the run had broken off among the objects. The continued run then
  // still has them to write.
  ASSERT_EQ(Sh("python3 -c 'import json,sys; p=sys.argv[1]; m=json.load(open(p)); "
               "m[\"continue\"]={\"objecttype\":\"gone\",\"offset\":0,\"count_by_depth\":{}}; "
               "m[\"payloads\"]=[x for x in m[\"payloads\"] if not "
               "x.startswith((\"basetype_publish\",\"basetype_collection\"))]; "
               "json.dump(m,open(p,\"w\"))' " +
               (out / "manifest.json").string())
                .second,
            0);
  // The file is removed too, so that finding it later proves that the continued run wrote it.
  fs::remove(out / "basetype_publish.json");
  Proc again(dir_, Backup({"--dir", out.string(), "--continue"}));
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_NE(again.Err().find("The resume point names the object type \"gone\""), std::string::npos)
      << again.Err();
  EXPECT_EQ(again.Err().find("Storing objects:"), std::string::npos);
  // The entry must appear once in the list and the file hold its one publication: written again,
  // and not listed twice.
  EXPECT_EQ(Jq(out / "basetype_publish.json", ".publishs | length"), "1\n");
  EXPECT_EQ(Jq(out / "manifest.json", "[.payloads[] | select(startswith(\"basetype_publish\"))]"),
            "[\"basetype_publish.json\"]\n");
}

// What the source gains while the backup runs, after the principals,
// tags and pools were read: a tag on books, a pool holding a book, and a
// user with a collection below his own. The run is stopped (SIGSTOP) among
// the places, changed over the API and let go on. The books are written
// without the tag they no longer find (warned once for the two books), the
// book of the new pool in "system:none", and the new user's collection is
// skipped at error level, since its owner is not in the backup.
TEST_P(DirBackupObjectsTest, ChangesWhileTheRunIsStoppedLeaveNoDanglingReference) {
  // Sixty places below one parent, read one to a page, keep the backup among the places long
  // enough to be stopped there. The books come later in the order, which leaves room for the
  // changes.
  Model();
  const int64_t top = Place("top", 0);
  std::string places = "[";
  for (int i = 0; i < 60; ++i) {
    places += std::string(i ? "," : "") +
              R"({"_mask":"place_all","_objecttype":"place","place":{"_version":1,"name":"p)" +
              std::to_string(i) + R"(","_id_parent":)" + std::to_string(top) + "}}";
  }
  ASSERT_TRUE(Api("POST", "db/place", places + "]").is_array());
  const bj::value tree = Api("POST", "tags",
                             R"([{"taggroup":{"type":"checkbox","reference":"g"},"_tags":[
      {"tag":{"reference":"old","type":"individual","displayname":{"en-US":"old"}}}]}])");
  // This tag exists when the backup reads the tags, so it must survive on the book that carries
  // it. The one added later is the counterpart.
  const int64_t old = tree.at(0).at("_tags").at(0).at("tag").at("_id").as_int64();
  const int64_t c1 = Post(
      "collection", R"({"collection":{"_version":1,"_id_parent":2,"displayname":{"en-US":"C1"}}})",
      "collection");
  // The user list is answered from the search index: root must be in it,
  // or its collection has no owner to map.
  for (int i = 0; i < 200 && Api("GET", "user?type=system").as_array().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(Api("GET", "user?type=system").as_array().empty()) << "root was not indexed";

  const fs::path out = dir_ / "changed";
  // One record to a page gives many requests and so many moments to catch the run; the large file
  // size puts both books into one file for the check at the end.
  const std::vector<std::string> args =
      Backup({"--dir", out.string(), "--chunk", "1", "--size", "1000"});
  // The type at which the run would resume, with jq's newline. It is empty while there is no
  // readable manifest and "null" while no resume point is set.
  auto resumeType = [&] {
    return Sh("jq -r '.continue.objecttype' " + (out / "manifest.json").string() + " 2>/dev/null")
        .first;
  };
  std::unique_ptr<Proc> b;
  bool stopped = false;
  for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
    // The old process has to be gone before its directory is removed, or it could go on writing
    // there. Destroying it kills it even while it is stopped.
    b.reset();
    fs::remove_all(out);
    b = std::make_unique<Proc>(dir_, args);
    for (int i = 0; i < 10000 && !stopped; ++i) {
      if (resumeType() == "place\n") {
        // Between the look and the signal the run may have moved on to the books. So both the
        // manifest and the log are looked at again once it stands; if the books have begun, the
        // attempt is given up and a new run started.
        b->Signal(SIGSTOP);
        // Still among the places once it stands: the books are not read.
        stopped = resumeType() == "place\n" &&
                  b->Err().find("Storing objects: \"book\"") == std::string::npos;
        if (!stopped) break;
      } else if (b->Wait(std::chrono::seconds(0)) != -1) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(stopped) << "no run was stopped among the places";

  // The tag tree is read, extended and posted back as a whole, so the old tag stays with its id.
  // The answer supplies the id of the new one, second in the list.
  bj::value grown = Api("GET", "tags");
  grown.at(0).at("_tags").as_array().push_back(bj::parse(
      R"({"tag":{"reference":"new","type":"individual","displayname":{"en-US":"new"}}})"));
  grown = Api("POST", "tags", bj::serialize(grown));
  const int64_t added = grown.at(0).at("_tags").at(1).at("tag").at("_id").as_int64();
  const int64_t pool =
      Post("pool", R"([{"pool":{"_version":1,"_id_parent":1,"name":{"en-US":"late"}}}])", "pool");
  // The first book has both tags and lies in the new pool; the second has just the new tag and
  // lies in the standard pool. Together they separate the two effects: a tag that is dropped and a
  // pool that is replaced.
  const std::vector<int64_t> inNew =
      Books(1, pool, top,
            R"([{"_id":)" + std::to_string(old) + R"(},{"_id":)" + std::to_string(added) + "}]");
  const std::vector<int64_t> inStandard =
      Books(1, 2, top, R"([{"_id":)" + std::to_string(added) + "}]");
  ASSERT_EQ(inNew.size() + inStandard.size(), 2u);
  const bj::value posted =
      Api("POST", "user",
          R"([{"user":{"_version":1,"login":"bob","type":"ambrel","email":"bob@example.org"},
              "_password":"Bob-secret-88"}])");
  ASSERT_TRUE(posted.is_array()) << posted;
  const int64_t bob = posted.at(0).at("user").at("_id").as_int64();
  // Finds the system collection whose owner is bob, which the server made along with the user.
  // Fields are asked for before they are read, as entries may lack an owner or have one that is
  // not a user. Its id is the parent for the collection made below.
  int64_t bobs = 0;
  const bj::value listed = Api("GET", "collection/list?limit=1000");
  for (const bj::value& c : listed.as_array()) {
    const bj::object& o = c.as_object();
    const bj::object& col = o.at("collection").as_object();
    if (const auto* owner = o.if_contains("_owner");
        col.contains("is_system_collection") && col.at("is_system_collection") == true &&
        owner != nullptr && owner->is_object() && owner->as_object().contains("user") &&
        owner->at("user").at("_id").as_int64() == bob) {
      bobs = col.at("_id").as_int64();
    }
  }
  ASSERT_GT(bobs, 0) << "bob's own collection";
  const int64_t late = Post("collection",
                            R"({"collection":{"_version":1,"_id_parent":)" + std::to_string(bobs) +
                                R"(,"displayname":{"en-US":"late"}}})",
                            "collection");
  // The run goes on with the principals, tags and pools it read before the changes. Everything it
  // now meets for the first time is unknown to it, and it still has to end with status 0.
  b->Signal(SIGCONT);
  ASSERT_EQ(b->Wait(), 0) << b->Err();

  const std::string err = b->Err();
  // Counts how often the text occurs in the log, since the test asks for exactly one warning and
  // not merely for its presence.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  // Both books carry the unknown tag, yet the warning is wanted once. The pool concerns a single
  // book, whose id is part of the message.
  EXPECT_EQ(count("Tag " + std::to_string(added) + " deleted, skipping for import"), 1u) << err;
  EXPECT_EQ(count("Could not find Pool with ID " + std::to_string(pool) +
                  " for object book:" + std::to_string(inNew[0]) + ", using SYSTEM_NONE pool"),
            1u)
      << err;
  const std::string skip =
      "skip col \"collection:" + std::to_string(late) + "\": unable to map owner";
  ASSERT_EQ(count(skip), 1u) << err;
  // Cuts out the log line around the message to read its level. If the message stood on the very
  // first line, rfind would give npos, and npos + 1 wraps to 0, the start of the text.
  const std::string line = err.substr(err.rfind('\n', err.find(skip)) + 1, 200);
  EXPECT_NE(line.find("ERR"), std::string::npos) << line;

  // The first book keeps the old tag and moves to "system:none"; the second keeps its pool and
  // ends with an empty tag list. Neither names anything that the backup does not contain.
  EXPECT_EQ(
      Jq(out / "user_book.offset-0.json",
         R"([.objects[] | [.book._id, .book._pool.pool["lookup:_id"].reference, (._tags|map(._id))]])"),
      "[[" + std::to_string(inNew[0]) + ",\"system:none\",[" + std::to_string(old) + "]],[" +
          std::to_string(inStandard[0]) + ",\"system:standard\",[]]]\n");
  // The skipped collection leaves no trace; the one of root's is there.
  EXPECT_EQ(Sh("cat " + out.string() +
               "/basetype_collection.*.json | jq -c '[.collections[].collection.reference]'")
                .first,
            "[\"collection:" + std::to_string(c1) + "\"]\n");
}

// Documents with scans in a files column and in the rows of a nested
// table, stored in a local directory.
const char* kFileSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 3,
  "max_column_id": 33, "tables": [
    {"name": "doc", "table_id": 1,
     "columns": [{"kind": "column", "name": "title", "type": "text_oneline", "column_id": 11},
                 {"kind": "column", "name": "scan", "type": "files", "column_id": 12},
                 {"kind": "link", "name": "pages", "column_id": 13, "other_table_id": 2},
                 {"kind": "reverse_link", "other_table_name_hint": "note",
                  "other_column_name_hint": "doc"}]},
    {"name": "doc__pages", "table_id": 2, "owned_by": {"other_table_name_hint": "doc"},
     "columns": [{"kind": "column", "name": "image", "type": "files", "column_id": 21}]},
    {"name": "note", "table_id": 3,
     "columns": [{"kind": "column", "name": "doc", "type": "link", "column_id": 31,
                  "reverse_edit": true},
                 {"kind": "column", "name": "att", "type": "files", "column_id": 32}],
     "foreign_keys": [{"columns": [{"column_id": 31}], "referenced_table": {"table_id": 1,
       "columns": [{"auto_column_primary_key": true}]}}]}]})";
// Files appear at three places of a document: its own column, the rows of the nested table, and
// the notes that point at it. The masks open all three for editing, so the backup has to find
// files at each level.
const char* kFileMasks = R"({"max_mask_id": 0, "masks": [
    {"name": "doc_all", "table_id": 1, "is_preferred": true, "fields": [
      {"kind": "field", "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true}},
      {"kind": "field", "column_id": 12, "edit": {"mode": "edit"}, "output": {"detail": true}},
      {"kind": "linked-table", "other_table_id": 2, "edit": {"mode": "edit"},
       "mask": {"table_id": 2, "fields": [
        {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
         "output": {"detail": true}}]}},
      {"kind": "reverse-linked-table", "other_table_id": 3, "other_column_id": 31,
       "edit": {"mode": "edit"}, "mask": {"table_id": 3, "fields": [
        {"kind": "field", "column_id": 32, "edit": {"mode": "edit"},
         "output": {"detail": true}}]}}]},
    {"name": "note_all", "table_id": 3, "is_preferred": true, "fields": [
      {"kind": "link", "column_id": 31, "mask_id": "PREFERRED", "edit": {"mode": "edit"}},
      {"kind": "field", "column_id": 32, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

// For the output format "probata6", which turns payloads into request cases and can bring files
// along. It inherits the server and the helpers for objects and adds a file storage, uploads and a
// check of the case files.
class DirBackupTestToolTest : public DirBackupObjectsTest {
 protected:
  // A location named "local" that stores below the test's directory, so uploads vanish with it in
  // TearDown. Its id is given by the server and has to be looked up by name.
  std::string ExtraInit() const override {
    return "      locations:\n        local:\n          kind: file\n          config:\n"
           "            file:\n              dir: " +
           (dir_ / "storage").string() + "\n";
  }
  // Uploads the text under the name; the stored file's id.
  int64_t Upload(const std::string& name, const std::string& content) {
    // The content goes through one scratch file that each call overwrites; the name is sent
    // separately and may contain a slash, as "scans/page1.tif" does. A refused upload gives 0,
    // which callers compare against.
    const fs::path p = dir_ / "upload.bin";
    std::ofstream(p, std::ios::binary) << content;
    const auto [out, status] =
        Sh("curl -s -H 'Authorization: Bearer " + token_ + "' -F 'file=@" + p.string() +
           ";filename=" + name + "' '" + Url("/api/v1/uxo/put") + "'");
    const bj::value v = bj::parse(out);
    EXPECT_TRUE(v.is_array()) << out;
    return v.is_array() ? v.at(0).at("_id").as_int64() : 0;
  }
  // Every JSON file of the directory as Python reads it; the payloads
  // must be test cases, one or a list.
  void ExpectCases(const fs::path& out) {
    // "tests": the six fixed files, then every payload file of the
    // directory once.
    EXPECT_EQ(Jq(out / "manifest.json", ".tests[6:] | length == (unique | length)"), "true\n");
    // The listed files, stripped of their "@", must be exactly the JSON files of the directory
    // other than the fixed ones. Both sides are sorted because the manifest follows the import
    // order and ls the alphabet. The greps match whole lines, so a name that merely contains
    // "purge.json" is not dropped.
    EXPECT_EQ(Jq(out / "manifest.json", ".tests[6:] | map(ltrimstr(\"@\")) | sort"),
              Sh("cd " + out.string() +
                 " && ls *.json | grep -v -x -e manifest.json -e datamodel.json -e "
                 "base_config.json -e login_from_store.json -e purge.json -e POST_purge.json -e "
                 "setup_datamodel_BASE.json -e reindex.json -e setup_config_BASE.json | "
                 "jq -R . | jq -s -c 'sort'")
                  .first);
    for (const auto& e : fs::directory_iterator(out)) {
      // The "assets" directory is passed over: it holds downloaded files and no cases.
      if (!e.is_regular_file()) continue;
      SCOPED_TRACE(e.path().filename().string());
      EXPECT_EQ(Mode(e.path()), "600\n");
      const std::string name = e.path().filename().string();
      // These are no cases, but they still have to be readable JSON, which PyJson checks.
      if (name == "manifest.json" || name == "datamodel.json" || name == "base_config.json" ||
          name == "vyroctl.lck" || !name.ends_with(".json")) {
        PyJson(e.path());
        continue;
      }
      const bj::value v = PyJson(e.path());
      // A file holds a single case or a list of them; a single one is wrapped so that the loop
      // serves both.
      const bj::array cases = v.is_array() ? v.as_array() : bj::array{v};
      for (const bj::value& c : cases) {
        if (c.is_string() && c.as_string().starts_with("@")) continue;  // purge.json
        ASSERT_TRUE(c.is_object()) << c;
        EXPECT_TRUE(c.as_object().contains("name")) << c;
        // What each case needs in order to be sent: a name, and a request with its method and
        // endpoint as strings.
        const bj::value* req = c.as_object().if_contains("request");
        ASSERT_TRUE(req != nullptr && req->is_object()) << c;
        EXPECT_TRUE(req->as_object().at("method").is_string()) << c;
        EXPECT_TRUE(req->as_object().at("endpoint").is_string()) << c;
      }
    }
  }
};

// Four runs over the same instance: "put" with the files downloaded, "rput" with their addresses,
// no file API at all, and neither base types nor objects. A version that does not exist is tried
// in between.
TEST_P(DirBackupTestToolTest, WritesCasesWithFilesForTheTestTool) {
  Fill();
  Api("POST", "right/object/presets",
      R"([{"right_preset":{"_version":1,"displayname":{"en-US":"R"},"preset":{"rights":{"read":{}}}}}])");
  Api("POST", "schema/user/HEAD", kFileSchema);
  Api("POST", "mask/HEAD", kFileMasks);
  Api("POST", "schema/commit?reindex=skip&confirm=yes");
  int64_t local = 0;
  const bj::value locations = Api("GET", "system/location/list");
  // The defaults take the location's id, so its name is resolved first. They must be set before
  // the uploads, which are then stored there.
  for (const bj::value& l : locations.as_array()) {
    if (l.at("name") == "local") local = l.at("id").as_int64();
  }
  ASSERT_GT(local, 0);
  Api("POST", "config/system/config/location_defaults",
      R"({"originals": )" + std::to_string(local) + R"(, "versions": )" + std::to_string(local) +
          "}");
  // Each file has a different text, so the comparison of the downloads would notice two files that
  // were swapped. The slash in the first name tests what becomes of a path.
  const int64_t scan = Upload("scans/page1.tif", "the first scan");
  const int64_t page = Upload("page2.tif", "the page's scan");
  ASSERT_GT(scan, 0);
  ASSERT_GT(page, 0);
  const bj::value doc =
      Api("POST", "db/doc",
          R"([{"_mask":"doc_all","_objecttype":"doc","doc":{"_version":1,"title":"d",
          "scan":[{"_id":)" +
              std::to_string(scan) +
              R"(,"preferred":true}],"_nested:doc__pages":[{"image":[{"preferred":true,"_id":)" +
              std::to_string(page) + "}]}]}}]");
  ASSERT_TRUE(doc.is_array()) << doc;
  // A note on the document holds a file too: the document carries it in
  // its reverse-nested notes.
  const int64_t att = Upload("note.txt", "the note's file");
  const bj::value note =
      Api("POST", "db/note",
          R"([{"_mask":"note_all","_objecttype":"note","note":{"_version":1,
          "doc":{"_mask":"doc_all","_objecttype":"doc","doc":{"_id":)" +
              std::to_string(doc.at(0).at("doc").at("_id").as_int64()) + R"(}},"att":[{"_id":)" +
              std::to_string(att) + R"(,"preferred":true}]}}])");
  ASSERT_TRUE(note.is_array()) << note;
  Api("POST", "collection",
      R"({"collection":{"_version":1,"_id_parent":2,"displayname":{"en-US":"C1"}}})");

  // "put": the versions downloaded into "assets", the objects refer to the
  // cases' references.
  const fs::path out = dir_ / "put";
  // Files are downloaded during this run, in the version named "original".
  Proc backup(dir_, Backup({"--dir", out.string(), "--format", "probata6", "--file-api", "put",
                            "--file-version", "original"}));
  ASSERT_EQ(backup.Wait(), 0) << backup.Err();
  const std::string sid = std::to_string(scan), pid = std::to_string(page);
  // A downloaded file is named after its id, version and the last part of its name:
  // "scans/page1.tif" ends as "page1.tif" after the prefix. The id keeps files of the same name
  // apart.
  EXPECT_EQ(base::test::ReadFile(out / "assets" / (sid + "_original_page1.tif")), "the first scan");
  EXPECT_EQ(base::test::ReadFile(out / "assets" / (pid + "_original_page2.tif")),
            "the page's scan");
  EXPECT_EQ(Mode(out / "assets"), "700\n");
  EXPECT_EQ(Mode(out), "700\n");
  ExpectCases(out);
  const std::string tests = Jq(out / "manifest.json", ".tests");
  // Searching backwards from position 0 compares the start of the list. The order is the point:
  // the fixed cases run first, then groups and users, on which later cases build.
  EXPECT_EQ(tests.rfind(R"(["@login_from_store.json","@purge.json","@login_from_store.json",)"
                        R"("@setup_datamodel_BASE.json","@reindex.json","@setup_config_BASE.json",)"
                        R"("@basetype_group.json","@basetype_user.json",)",
                        0),
            0u)
      << tests;
  // The case file that uploads the documents' files stands directly before the documents, which
  // refer to the uploads by reference.
  EXPECT_NE(tests.find(R"("@assets_doc.offset-0.json","@user_doc.offset-0.json",)"),
            std::string::npos)
      << tests;
  EXPECT_NE(tests.find(R"("@basetype_collection.depth-2.offset-)"), std::string::npos) << tests;
  EXPECT_EQ(Jq(out / "manifest.json",
               "[.name, .header_from_store, .store, (.description | test(\"^finished: "
               "[0-9-]{10}T[0-9:]{8}Z$\"))]"),
            R"(["source: vyro-cli backup:",{"Authorization":"xAmbrelToken"},)"
            R"({"login":"root","password":"{{env:VYRO_ROOT_PASSWORD}}"},true])"
            "\n");
  // The manifest has a placeholder from the environment where the password belongs, and no file
  // below the directory may contain the real one.
  EXPECT_EQ(Sh("grep -rl root-secret-1 " + out.string()).first, "");
  // The page's cases in object order, each posting the downloaded file.
  const std::string cases = Jq(
      out / "assets_doc.offset-0.json",
      R"([.[] | [.request.endpoint, .request.body_type, .request.body.file, .request.body["file:filename"], (.request.query_params.references | length)]])");
  EXPECT_EQ(cases,
            R"([["uxo/put","multipart","@assets/)" + sid +
                R"(_original_page1.tif","scans/page1.tif",1],["uxo/put","multipart","@assets/)" +
                pid + R"(_original_page2.tif","page2.tif",1],["uxo/put","multipart","@assets/)" +
                std::to_string(att) +
                R"(_original_note.txt","note.txt",1]])"
                "\n");
  EXPECT_EQ(base::test::ReadFile(out / "assets" / (std::to_string(att) + "_original_note.txt")),
            "the note's file");
  // The references under which the three uploads are made, in object order. The document's scan,
  // page and note attachment must name the same three in the same order, or the files would be
  // attached to the wrong places.
  const std::string refs =
      Jq(out / "assets_doc.offset-0.json", "[.[].request.query_params.references[0]]");
  EXPECT_EQ(Jq(out / "user_doc.offset-0.json", "[.name, .request.endpoint]"),
            R"(["POST db/doc","db/doc"])"
            "\n");
  EXPECT_EQ(
      Jq(out / "user_doc.offset-0.json",
         R"([.request.body[0].doc | .scan[0]["lookup:_id"].reference, .["_nested:doc__pages"][0].image[0]["lookup:_id"].reference, .["_reverse_nested:note:doc"][0].att[0]["lookup:_id"].reference])"),
      refs);
  EXPECT_EQ(Jq(out / "user_doc.offset-0.json", ".request.body[0].doc.scan[0] | has(\"versions\")"),
            "false\n");
  // The file name's offset is left open by the pattern, because other collections at this depth
  // could shift it.
  EXPECT_EQ(Sh("cat " + out.string() +
               "/basetype_collection.depth-2.offset-*.json | jq -c "
               "'[.name, .request.endpoint, .request.body.collection.displayname]'")
                .first,
            R"(["POST collection","collection",{"en-US":"C1"}])"
            "\n");
  EXPECT_EQ(Jq(out / "basetype_preset_object.json", "[.name, .request.endpoint]"),
            R"(["POST right/object/presets","right/object/presets"])"
            "\n");
  // A version the files lack ends the run with the file case's message.
  const fs::path lacking = dir_ / "lacking";
  // The files have no version "huge". The run must end with 1 and name the file, and not write a
  // case that could not be carried out.
  Proc missing(dir_, Backup({"--dir", lacking.string(), "--format", "probata6", "--file-api",
                             "rput", "--file-version", "huge"}));
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Err().find("Could not create UXO request for file " + sid +
                               ": version 'huge' not found"),
            std::string::npos)
      << missing.Err();

  // A pool with a watermark, by "rput": the source's pool answer gives its
  // versions no URL, so "put" could not download it.
  const int64_t mark = Upload("marks/mark.png", "the watermark");
  Post("pool",
       R"([{"pool":{"_version":1,"_id_parent":1,"name":{"en-US":"W"},"reference":"wm",
       "watermark":{"gravity":"center","size":"50%","tile":false,"dissolve":50,
       "image":{"_id":)" +
           std::to_string(mark) + "}}}}]",
       "pool");
  const fs::path rput = dir_ / "rput";
  Proc remote(dir_, Backup({"--dir", rput.string(), "--format", "probata6", "--file-api", "rput",
                            "--file-version", "original"}));
  ASSERT_EQ(remote.Wait(), 0) << remote.Err();
  ExpectCases(rput);
  const std::string rtests = Jq(rput / "manifest.json", ".tests");
  // The watermark: a case of its own, listed before the pools, under the
  // name of its file; the pool refers to it by the case's reference.
  const std::string marks = Sh("cd " + rput.string() + " && ls assets_watermark.offset-*").first;
  // Exactly one watermark file is expected; its offset depends on the pool's position among the
  // others, so the name is listed and not assumed.
  ASSERT_EQ(std::count(marks.begin(), marks.end(), '\n'), 1) << marks;
  const std::string markFile = marks.substr(0, marks.size() - 1);
  // The 29 is the prefix of 24 characters plus the 5 of ".json". For
  // "assets_watermark.offset-3.json" with its 30 characters, one remains: "3".
  const std::string place =
      markFile.substr(std::string("assets_watermark.offset-").size(), markFile.size() - 29);
  // Positions in the list stand for order: the upload must come before the pool that shows it. An
  // entry that is not there would give npos, the largest value, and fail as well.
  EXPECT_LT(rtests.find("@" + markFile), rtests.find("@basetype_pool.depth-0"));
  // The file's name is the place and its extension (the source's pool
  // answer gives the watermark file without a name, so no extension).
  EXPECT_EQ(
      Jq(rput / markFile,
         R"([.[] | [.request.endpoint, (.request.query_params.filename | startswith("assets_watermark.offset-)" +
             place + R"(."))]])"),
      R"([["uxo/rput",true]])"
      "\n");
  // The pool may be in any of the files of its depth, so all are searched for its reference. What
  // its image names must equal the reference under which the case above uploads the file.
  EXPECT_EQ(Sh("cat " + rput.string() +
               "/basetype_pool.depth-1.offset-*.json | jq -c '.request.body[].pool | "
               "select(.reference == \"wm\") | .watermark.image[\"lookup:_id\"].reference'")
                .first,
            Jq(rput / markFile, ".[0].request.query_params.reference"));

  // Without a file API: no "assets_" file, the objects without files.
  const fs::path bare = dir_ / "bare";
  Proc nofiles(dir_, Backup({"--dir", bare.string(), "--format", "probata6"}));
  ASSERT_EQ(nofiles.Wait(), 0) << nofiles.Err();
  ExpectCases(bare);
  // grep prints 0 and ends with status 1 when nothing matches; the printed count is what is
  // compared here.
  EXPECT_EQ(Sh("ls " + bare.string() + " | grep -c assets").first, "0\n");
  // The file fields stay as empty lists at all three places, so the documents themselves keep
  // their shape and refer to no file that was not brought along.
  EXPECT_EQ(
      Jq(bare / "user_doc.offset-0.json",
         R"(.request.body[0].doc | [.scan, .["_nested:doc__pages"][0].image, .["_reverse_nested:note:doc"][0].att])"),
      "[[],[],[]]\n");
  EXPECT_EQ(Sh("cat " + bare.string() +
               "/basetype_pool.depth-1.offset-*.json | jq -c '.request.body[].pool | "
               "select(.reference == \"wm\") | has(\"watermark\")'")
                .first,
            "false\n");

  // Neither base types nor objects: the fixed tests, groups, users,
  // object types and the pool chunks.
  const fs::path base = dir_ / "base";
  Proc small(dir_, Backup({"--dir", base.string(), "--format", "probata6", "--user=false",
                           "--base=false"}));
  ASSERT_EQ(small.Wait(), 0) << small.Err();
  // The pattern passes through two levels of escaping: C++ leaves two backslashes, jq's string
  // leaves one, and the expression then matches a literal dot. Cutting from ".depth" on folds the
  // many pool files into one name, so the check does not depend on their number.
  EXPECT_EQ(Jq(base / "manifest.json", ".tests[6:] | map(sub(\"\\\\.depth.*\"; \"\")) | unique"),
            R"(["@basetype_group.json","@basetype_objecttype.json","@basetype_pool",)"
            R"("@basetype_update_group.json","@basetype_update_user.json","@basetype_user.json"])"
            "\n");
  EXPECT_EQ(Jq(base / "manifest.json", ".tests[:6] | length"), "6\n");
  ExpectCases(base);
}

// Each fixture needs its own instantiation: tests of a base class are not run again for the
// classes derived from it. The driver's name becomes the end of the test's name and so has to
// consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Drivers, DirBackupTestToolTest, testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Drivers, DirBackupObjectsTest, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Drivers, DirBackupTest, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// A source that takes the connection and never answers holds the run at
// its connect; a termination signal removes the lock and ends with 1.
TEST(DirBackupSignal, TerminationRemovesTheLock) {
  base::test::TempDir tmp;
  // The socket listens but never accepts. The kernel still completes connections into the queue,
  // so the backup is connected and waits for an answer that does not come, which holds it at a
  // known point.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  // The address was bound with port 0, which lets the kernel pick a free one; getsockname tells
  // which. It has to be asked after bind and before the address is written.
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1";
  const fs::path out = tmp.path() / "bk";
  Proc r(tmp.path(), {"backup", "--server", url, "--dir", out.string(), "--log",
                      (out / "backup.log").string()});
  const fs::path lock = out / "vyroctl.lck";
  // The lock shows that the run has begun; a signal sent before that would test nothing. The wait
  // is up to 400 looks, 25 ms apart, about 10 seconds.
  for (int i = 0; i < 400 && !fs::exists(lock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(lock)) << r.Err();
  // The lock is itself JSON and tells who holds the directory. The log was given with its full
  // path, but is recorded by its bare name.
  const bj::value info = bj::parse(ReadFile(lock));
  EXPECT_EQ(info.at("Cmd"), "backup");
  EXPECT_EQ(info.at("LogFile"), "backup.log");
  r.Signal(SIGTERM);
  // Status 1 means that the program handled the signal and ended by itself. Had SIGTERM killed it,
  // Wait would give 128 + 15 = 143 and the lock would have stayed.
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_NE(ReadFile(out / "backup.log").find("Program stopped by user signal"), std::string::npos)
      << ReadFile(out / "backup.log");
  close(s);
}

}  // namespace
}  // namespace vyro::dirbackup_test
