// The metadata jobs against the exec server of the vyro program of this
// build, whose "metadata" service runs a small script in place of the
// metadata helper: results of two commands merged, a failing read with its
// event, and write and list jobs answered with an error status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/filesync/metadata_job.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"
#include "url/url.h"

namespace vyro::filesync {
namespace {

namespace fs = std::filesystem;
// These tests run the read, write and list jobs through a real exec server process and check both
// the answers and the events stored in PostgreSQL. The fixture writes a shell script and a server
// config into a temporary directory, starts the server, and points the process-wide client section
// at its port with the same secret. Recipes from an in-memory cookbook decide which branch of the
// script a job reaches. Reads name their recipe in the step they pass, while write and list take
// theirs from the produce config inside the context, so switching those means building a new
// context.
constexpr const char* kSecret = "secret-of-the-metadata-jobs-test";

// Stands in for the metadata helper: its first argument says what to do.
constexpr const char* kTool = R"(#!/bin/sh
case "$1" in
  a) printf '{"File": {"A": 1, "B": 2}}' > "$2" ;;
  b) printf '{"File": {"B": 3, "C": 4}, "EXIF": {"Make": "Acme"}}' > "$2" ;;
  list) printf '["EXIF:Make", "File:Size"]' ;;
  write) cat ;;
  *) echo "broken on purpose" >&2; exit 3 ;;
esac
)";

// Recipes are addressed as book and recipe name, such as "t:two". Both commands of "two" write a
// file of the same name, which is what makes the merge observable. The argument "fail" has no
// label of its own in the script, so it lands in the catch-all branch: a line on stderr and exit
// status 3. "broken" has the same stdin and stdout wiring as "write" and differs only in that
// argument.
constexpr const char* kBook = R"(Name: t
Recipes:
  two:
    Class: _metadata
    Metadata:
      - File: out.json
    Execs:
      - service: metadata
        extension: json
        commands:
          - prog: metadata
            args: [a, {type: file_out, file: {name: out.json}}]
          - prog: metadata
            args: [b, {type: file_out, file: {name: out.json}}]
  fail:
    Class: _metadata
    Metadata:
      - File: out.json
    Execs:
      - service: metadata
        extension: json
        commands:
          - prog: metadata
            args: [fail]
  list:
    Class: _metadata
    Execs:
      - service: metadata
        extension: json
        commands:
          - {prog: metadata, stdout: {type: body}, args: [list]}
  write:
    Class: _metadata
    Execs:
      - service: metadata
        extension: jpg
        commands:
          - {prog: metadata, stdin: {type: body}, stdout: {type: body}, args: [write]}
  broken:
    Class: _metadata
    Execs:
      - service: metadata
        extension: jpg
        commands:
          - {prog: metadata, stdin: {type: body}, stdout: {type: body}, args: [fail]}
)";

// The exec server in its own process (without the test's VYRO_ settings in
// its environment) until the object goes.
class ExecServer {
 public:
  ExecServer(const fs::path& config, const fs::path& log) {
    base::test::ChildEnv env;
    std::vector<std::string> argv = {VYRO_BINARY, "server", "--no-init", "-c", config.string()};
    // These pointers refer to the strings in argv, so argv must stay unchanged and alive until
    // posix_spawn has returned. The list ends with a null pointer, as exec requires.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added: stdout is opened on the log first, then stderr
    // is made a copy of it, so both streams end up in the one file that SetUp prints on failure.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns an error number instead of setting a pid to rely on, so a failed start
    // resets pid_ to 0. The destructor needs that, because kill with pid 0 would signal the test's
    // own process group.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.get()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ExecServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child, so the server is really gone before the fixture drops the
      // database and the directory.
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

class MetadataJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>("postgres");
    db_->Exec(setup::testing::SchemaScript(true));
    const fs::path d = dir_.path();
    base::test::WriteFile(d / "tool.sh", kTool);
    fs::permissions(d / "tool.sh", fs::perms::owner_all);
    port_ = base::test::FreePort();
    base::test::WriteFile(d / "exec.yml", "vyro:\n  services:\n    execserver:\n      addr: 127.0.0.1:" +
                                              std::to_string(port_) + "\n      secret: \"" +
                                              kSecret + "\"\n      tempDir: \"" +
                                              (d / "exec").string() +
                                              "\"\n      waitgroups:\n        w: {processes: 2}\n"
                                              "      services:\n        metadata:\n"
                                              "          waitgroup: w\n          commands:\n"
                                              "            metadata:\n              prog: \"" +
                                              (d / "tool.sh").string() + "\"\n");
    exec_ = std::make_unique<ExecServer>(d / "exec.yml", d / "exec.log");
    // Polls for at most 600 times 50 ms, about 30 seconds, and stops as soon as the port accepts.
    // The assertion below probes once more and shows the server's log if it never did.
    for (int i = 0; i < 600 && !base::test::PortAccepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(base::test::PortAccepts(port_)) << base::test::ReadFile(d / "exec.log");
    // This is a reference into the global config, so the assignments below change it for the whole
    // process. The copy in oldClient_ has to be taken before them for TearDown to put back.
    auto& client = global::G().Config.Section(config::kExecserverClientSection);
    oldClient_ = client;
    client.Addresses = {"http://127.0.0.1:" + std::to_string(port_)};
    client.Secret = kSecret;
    client.ConnectTimeoutSec = 20;
    client.ConnectTimeoutDur = std::chrono::seconds(20);
    client.PluginJobTimeoutSec = 60;
    client.PluginJobTimeoutDur = std::chrono::seconds(60);

    bc_ = std::make_shared<baseconfig::BaseConfig>();
    auto books = std::make_shared<baseconfig::Cookbooks>();
    books->push_back(baseconfig::unmarshalRecipe(kBook));
    books->CheckAndSetDefaults();
    bc_->Cookbooks = books;
    pc_ = std::make_shared<baseconfig::ProduceConfig>();
    pc_->Metadata.ExifList.Base.RecipeName = "t:list";
    pc_->Metadata.ExifWrite.Base.RecipeName = "t:write";
    bc_->ProduceConfigCompiled = pc_;
    // The context is built last, after the cookbooks and the produce config are in place.
    ctx_ = bc_->Context(global::Context());
    // Events counts rows with object_id 7, so the two numbers must stay equal.
    file_.Id = 7;
    file_.Filename = "x.jpg";
    file_.Extension = "jpg";
    file_.RemoteUrl = url::URL::Parse("http://remote.invalid/x.jpg");
  }
  void TearDown() override {
    global::G().Config.Section(config::kExecserverClientSection) = oldClient_;
    exec_.reset();
    db_.reset();
  }
  static baseconfig::ProduceVersionConfigMetadata Step(const std::string& recipe) {
    baseconfig::ProduceVersionConfigMetadata s;
    s.Base.RecipeName = recipe;
    return s;
  }
  int64_t Events(const std::string& type) {
    // Starting at -1 keeps a result that was never filled in from passing as a count of zero.
    int64_t n = -1;
    db_->db().Query(rowsmith::Context{}, n,
                    "SELECT COUNT(*) FROM event WHERE type = ? AND object_id = 7", {type});
    return n;
  }
  // Switches the recipes of the write and list jobs.
  void Recipes(const std::string& write, const std::string& list) {
    // Changes a copy, so pc_ keeps "t:list" and "t:write" as the starting point for each call.
    auto pc = std::make_shared<baseconfig::ProduceConfig>(*pc_);
    pc->Metadata.ExifWrite.Base.RecipeName = write;
    pc->Metadata.ExifList.Base.RecipeName = list;
    bc_->ProduceConfigCompiled = pc;
    ctx_ = bc_->Context(global::Context());
  }

  base::test::TempDir dir_;
  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<ExecServer> exec_;
  uint16_t port_ = 0;
  config::ConfigExecserverClient oldClient_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  std::shared_ptr<baseconfig::ProduceConfig> pc_;
  global::Context ctx_;
  baseconfig::File file_;
};

TEST_F(MetadataJobs, ReadsMergeTheCommandsAndFailuresKeepTheirReceipt) {
  // The first command yields A=1, B=2 and the second B=3, C=4. The expected result keeps A, takes
  // the later B and adds C, so the merge works key by key inside "File" and does not replace the
  // whole group.
  const metadata::Metadata md = Metadata(ctx_, file_, Step("t:two"));
  EXPECT_EQ(json::Write(md.ToJson()),
            R"({"EXIF":{"Make":"Acme"},"File":{"A":1,"B":3,"C":4}})");
  EXPECT_EQ(Events("FILE_METADATA"), 1);

  const std::string failed = base::test::WhatOf([&] { Metadata(ctx_, file_, Step("t:fail")); });
  EXPECT_NE(failed.find("metadata read: Metadata job failed ["), std::string::npos) << failed;
  EXPECT_NE(failed.find("exit status 3"), std::string::npos) << failed;
  EXPECT_EQ(Events("FILE_METADATA_ERROR"), 1);
  // The count of 1 checked above means that this query, which has no object filter, can only meet
  // the failed read's row.
  std::string info;
  db_->db().Query(rowsmith::Context{}, info,
                  "SELECT info FROM event WHERE type = 'FILE_METADATA_ERROR'");
  EXPECT_NE(info.find("\"recipe\":\"t:fail\""), std::string::npos) << info;
  EXPECT_NE(info.find("broken on purpose"), std::string::npos) << info;
}

TEST_F(MetadataJobs, WriteAndListPassOnlyAnswersOf200) {
  std::ostringstream written;
  baseconfig::callback::TextReader content("JPEG bytes");
  // The script's write branch is a plain cat, so the output must equal the content byte for byte,
  // whatever arguments follow.
  MetadataWrite(ctx_, &content, written, {"-EXIF:Make=Acme"});
  EXPECT_EQ(written.str(), "JPEG bytes");
  std::unique_ptr<baseconfig::callback::Answer> list = MetadataList(ctx_);
  EXPECT_EQ(list->ReadAll(1 << 20), R"(["EXIF:Make", "File:Size"])");
  list->Close();

  Recipes("t:broken", "t:fail");
  std::ostringstream none;
  baseconfig::callback::TextReader again("JPEG bytes");
  const std::string write = base::test::WhatOf([&] { MetadataWrite(ctx_, &again, none, {}); });
  EXPECT_NE(write.find("Metadata write job failed: "), std::string::npos) << write;
  EXPECT_EQ(none.str(), "");
  const std::string listed = base::test::WhatOf([&] { MetadataList(ctx_); });
  EXPECT_NE(listed.find("Metadata list job failed: "), std::string::npos) << listed;
  // An unknown recipe fails while the job is being created, before any command runs, hence a
  // different message from the failed commands above.
  Recipes("t:missing", "t:missing");
  EXPECT_NE(base::test::WhatOf([&] { MetadataList(ctx_); })
                .find("Unable to create exec job for listing metadata: Recipe not found"),
            std::string::npos);
}

}  // namespace
}  // namespace vyro::filesync
