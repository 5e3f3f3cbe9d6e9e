// The shipped recipes run for real: an exec server started as its own
// `vyro server` process with the exec-server section of vyro.example.yml
// (ImageMagick, Ghostscript, exiftool, LibreOffice, xsltproc and the helper
// programs of this build), files stored in the S3 server of the test
// servers, and a receiver of progress posts. A recipe is resolved for a
// stored fixture file through the compiled configuration of the shipped
// files, its job sent with the exec client, and the produced file read
// back from storage.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/filesync/filesync.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "execserver_testing.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::recipes::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr const char* kSecret = "secret-of-the-recipes-test";

class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& log) {
    base::test::ChildEnv env;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.get()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

inline bool WaitPort(uint16_t port, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (base::test::PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// What a produced file is: the tool's answer for the bytes.
inline std::string Tool(const std::vector<std::string>& argv) {
  const base::test::Result r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

class RecipeRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::test::TempDir();
    const fs::path d = dir_->path();
    execPort_ = base::test::FreePort();
    progressPort_ = base::test::FreePort();
    section_ = endtoend::ShippedExecserverSection(execPort_, kSecret, d);
    base::test::WriteFile(d / "exec.yml", "vyro:\n  services:\n" + section_);
    exec_ = new Proc({VYRO_BINARY, "server", "--no-init", "-c", (d / "exec.yml").string()},
                     d / "exec.log");
    progress_ = new Proc({"python3", std::string(VYRO_SOURCE_DIR) + "/tests/recipes/progress.py",
                          std::to_string(progressPort_)},
                         d / "progress.log");
  }
  static void TearDownTestSuite() {
    delete progress_;
    delete exec_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(section_, "") << "vyro.example.yml has no exec-server section";
    ASSERT_TRUE(WaitPort(execPort_)) << base::test::ReadFile(dir_->path() / "exec.log");
    ASSERT_TRUE(WaitPort(progressPort_)) << base::test::ReadFile(dir_->path() / "progress.log");
    for (const char* v : {"VYRO_TEST_S3_BUCKET", "VYRO_TEST_S3_ENDPOINT", "VYRO_TEST_S3_ACCESS_KEY",
                          "VYRO_TEST_S3_SECRET_KEY", "VYRO_TEST_S3_REGION"}) {
      ASSERT_NE(Env(v), "") << v << " is not set: start the test servers (scripts/test-servers)";
    }
    auto& cfg = global::G().Config;
    cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    cfg.Vyro.URLSigningKey = "recipes-test-key";
    auto& client = cfg.Section(config::kExecserverClientSection);
    client.Addresses = {"http://127.0.0.1:" + std::to_string(execPort_)};
    client.Secret = kSecret;
    client.ConnectTimeoutSec = 60;
    client.ConnectTimeoutDur = std::chrono::seconds(60);
    client.PluginJobTimeoutSec = 600;
    client.PluginJobTimeoutDur = std::chrono::seconds(600);
    client.CallbackBackendInternalURL = "http://127.0.0.1:" + std::to_string(progressPort_);
    client.CallbackBackendInternalURLParsed = config::URL::Parse(client.CallbackBackendInternalURL);

    loc_ = std::make_shared<storage::Location>();
    loc_->ID = 1;
    loc_->Kind = "s3";
    loc_->Name = "s3";
    loc_->AllowPurge = true;
    loc_->Prefix = "recipes-test-" + crypto::RandStr(8) + "/";
    loc_->Config.S3 = storage::S3Config{.Bucket = Env("VYRO_TEST_S3_BUCKET"),
                                        .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                        .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                        .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                        .SecretKeyEncrypted = "",
                                        .Region = Env("VYRO_TEST_S3_REGION"),
                                        .SSL = false};
    storage::ConnectLocation(global::Context(), *loc_);
    ASSERT_EQ(loc_->Status, storage::kStatusConnected) << loc_->StatusMsg;
    storage::StorageLocations().Replace({loc_});

    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->CompileVASconfig(global::Context());
    ctx_ = bc_->Context(global::Context());
  }
  void TearDown() override {
    storage::StorageLocations().Replace({});
    if (loc_ && loc_->Status == storage::kStatusConnected) {
      storage::PurgeLocation(global::Context(), *loc_, "");
    }
  }

  fs::path P(const std::string& name) const { return dir_->path() / name; }

  // A stored file record holding the bytes of the local file.
  std::shared_ptr<baseconfig::File> Stored(const fs::path& local, int64_t id) {
    auto f = std::make_shared<baseconfig::File>();
    f->Id = id;
    f->Filename = local.filename().string();
    f->Extension = local.extension().string().substr(1);
    f->Hash = "h" + std::to_string(id);
    f->LocationID = loc_->ID;
    f->LocationKey = "files/" + std::to_string(id);
    const std::string put = f->PUTUrl(ctx_, std::chrono::hours(1));
    Tool({"curl", "-sf", "-X", "PUT", "--data-binary", "@" + local.string(), put});
    return f;
  }
  // A target record in storage that receives the produced file.
  std::shared_ptr<baseconfig::File> Target(int64_t id) {
    auto f = std::make_shared<baseconfig::File>();
    f->Id = id;
    f->LocationID = loc_->ID;
    f->LocationKey = "files/" + std::to_string(id);
    return f;
  }
  // The stored bytes of a record, written to a local file.
  fs::path Fetched(const baseconfig::File& f, const std::string& name) {
    const fs::path out = P(name);
    Tool({"curl", "-sf", "-o", out.string(), f.GETUrl(ctx_)});
    return out;
  }

  // The exec definition of a recipe entry for the set.
  fileexec::Exec Resolved(baseconfig::VersionReplacer& repl,
                          const baseconfig::ProduceVersionConfig& version) {
    return filesync::CreateProduceExec(ctx_, repl, version).Exec;
  }
  // The job of the definition run on the exec server: its answer's status
  // and body (the receipt, or the output of a "body" command).
  std::pair<int, std::string> Ran(const fileexec::Exec& exec, const std::string& input = "") {
    baseconfig::callback::TextReader in(input);
    auto a =
        baseconfig::callback::RunExecJob(ctx_, exec.Service, &in, exec.ConvertToExecserverJob());
    const int status = a->Status();
    return {status, a->ReadAll(size_t(256) << 20)};
  }
  // The receipt of a job that must succeed.
  bj::object Receipt(const fileexec::Exec& exec) {
    const auto [status, body] = Ran(exec);
    EXPECT_EQ(status, 200) << body;
    bj::value r;
    try {
      r = json::ParseStrict(body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "receipt " << body;
      return {};
    }
    EXPECT_TRUE(!r.as_object().contains("Error") || r.at("Error").as_string().empty())
        << body << "\n"
        << base::test::ReadFile(dir_->path() / "exec.log");
    return r.as_object();
  }
  // The version entry of a class in the shipped configuration.
  const baseconfig::ProduceVersionConfig& Version(const char* cls, const char* name) {
    return *bc_->ProduceConfigCompiled->Classes.at(cls).Versions.ByName(name);
  }

  static inline base::test::TempDir* dir_ = nullptr;
  static inline Proc *exec_ = nullptr, *progress_ = nullptr;
  static inline uint16_t execPort_ = 0, progressPort_ = 0;
  static inline std::string section_;
  std::shared_ptr<storage::Location> loc_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  global::Context ctx_;
};

}  // namespace vyro::recipes::testing
