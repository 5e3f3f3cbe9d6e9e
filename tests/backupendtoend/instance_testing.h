// One instance of the build's vyro program as an operator runs it: a
// configuration in a folder, `vyro init`, `vyro server`, and the backup and
// restore commands run against it. Nothing here calls server code.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../endtoend/harness_testing.h"
#include "rowsmith/test_support.h"

namespace vyro::endtoend {

// The output of the command run by /bin/sh and its exit status; only the
// suite's own fixed commands with its own paths go through here.
inline std::pair<std::string, int> Sh(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// An IPv4 address of this machine other than loopback: a target fetches
// no file URL on loopback, so a source whose files travel listens here.
inline std::string OutwardAddress() {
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

// The value of a test-server variable, "" when unset.
inline std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

// How an instance is set up.
struct InstanceSetup {
  // The address the API and the backend listen on.
  std::string host = "127.0.0.1";
  // A database that holds an instance already (no `vyro init`); empty: a
  // new one.
  std::string dsn;
  // A second start-up location "s3" in the test servers' s3rver bucket.
  bool s3 = false;
  // The start-up location that holds originals and versions: "local", or
  // "s3" (with s3 set).
  std::string storage = "local";
  // The services' exec-server section for its port and data folder: an
  // exec server in the same process, the instance's file jobs go to it.
  // Empty: none.
  std::function<std::string(uint16_t port, const fs::path& data)> execserver = nullptr;
};

class Instance {
 public:
  inline static const std::string kRootPassword = "root-secret-1";
  inline static const std::string kExecSecret = "secret-of-the-backup-suite";

  // driver: "sqlite3" or "postgres" (a database of its own on the test
  // servers' PostgreSQL).
  Instance(fs::path dir, const std::string& driver, InstanceSetup setup = {})
      : dir_(std::move(dir)),
        host_(setup.host),
        init_(setup.dsn.empty()),
        storage_(setup.storage) {
    fs::create_directories(dir_ / "storage");
    dsn_ = init_ ? (dir_ / "vyro.sqlite").string() : setup.dsn;
    if (init_ && driver == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn_ = db_->dsn();
    }
    port_ = base::test::FreePortPair();
    api_ = std::make_unique<Api>(Url(""));
    const uint16_t execPort = setup.execserver ? base::test::FreePort() : 0;
    const std::string execClient =
        execPort == 0 ? ""
                      : "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort) +
                            "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 2\n";
    std::ofstream(Config())
        << "vyro:\n  name: e2e-backup\n  externalURL: " << Url("") << "\n"
        << "  resources: " << VYRO_SOURCE_DIR << "/resources\n"
        << "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
        << (execPort == 0 ? "" : "  urlSigningKey: f0123456789abcdefghijklmnopqrstu\n")
        << "  allowpurge: true\n"
        << (setup.s3 ? "  s3:\n    endpoint: " + Env("VYRO_TEST_S3_ENDPOINT") + "\n" : "")
        << "  db:\n    driver: " << driver << "\n    dsn: '" << dsn_ << "'\n"
        << "    init:\n      rootPassword: " << kRootPassword << "\n"
        << "      locations:\n        local:\n          kind: file\n          config:\n"
        << "            file:\n              dir: " << (dir_ / "storage").string() << "\n"
        << (setup.s3 ? "        s3:\n          kind: s3\n          prefix: run-" +
                           std::to_string(getpid()) + "-" + dir_.filename().string() +
                           "\n          config:\n            s3:\n              bucket: " +
                           Env("VYRO_TEST_S3_BUCKET") +
                           "\n              endpoint: " + Env("VYRO_TEST_S3_ENDPOINT") +
                           "\n              accesskey: " + Env("VYRO_TEST_S3_ACCESS_KEY") +
                           "\n              secretkey: " + Env("VYRO_TEST_S3_SECRET_KEY") +
                           "\n              region: " + Env("VYRO_TEST_S3_REGION") + "\n"
                     : std::string())
        << "  elastic:\n    addresses: ['embedded:" << (dir_ / "search").string()
        << "']\n    parallel: 2\n"
        << "  execserver:\n"
        << execClient << "    callbackApiInternalURL: " << Url("/api/v1")
        << "\n    callbackBackendInternalURL: " << BackendUrl()
        << "\n  services:\n    api:\n      addr: " << host_ << ":" << port_
        << "\n      oauth2Server:\n"
           "        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
           "        clients:\n          cli:\n            secret: "
           "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
        << "    backend:\n      addr: " << host_ << ":" << port_ + 1 << "\n"
        << (execPort == 0 ? "" : setup.execserver(execPort, dir_));
  }
  ~Instance() {
    if (server_) Stop();
  }

  // `vyro init` before the first start, then `vyro server`; root logs in.
  void Start() {
    if (runs_ == 0 && init_) {
      Program init(dir_, "init", {"init", "-c", Config()});
      ASSERT_EQ(init.Wait(), 0) << init.Err();
    }
    ++runs_;
    server_ = std::make_unique<Program>(dir_, "server" + std::to_string(runs_),
                                        std::vector<std::string>{"server", "-c", Config()});
    // The start line lists the listeners, the exec server's first.
    ASSERT_TRUE(server_->WaitFor(" api@" + host_ + ":")) << server_->Err();
    root_ = api_->Login("root", kRootPassword);
    ASSERT_FALSE(root_.empty());
    if (runs_ > 1 || !init_) return;
    // Originals and versions go to the location of the start-up
    // configuration.
    int64_t local = 0;
    const bj::value locations = Json("GET", "system/location/list");
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == storage_) local = Int(l, "id");
    }
    ASSERT_GT(local, 0);
    Json("POST", "config/system/config/location_defaults",
         R"({"originals": )" + std::to_string(local) + R"(, "versions": )" + std::to_string(local) +
             "}");
  }
  void Stop() {
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    server_.reset();
  }

  // A call of the API as root, the path below "/api/v1/"; a purge ends
  // every session, so a refused session logs in once more.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a = api_->Do(method, "/api/v1/" + path, root_, body);
    if (a.body.find("AuthSessRequired") != std::string::npos) {
      root_ = api_->Login("root", kRootPassword);
      a = api_->Do(method, "/api/v1/" + path, root_, body);
    }
    return a;
  }
  // The answer as JSON; a failure is added when it is no 200.
  bj::value Json(const std::string& method, const std::string& path, const std::string& body = "") {
    const Answer a = Call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << body << " => " << a.body;
    return a.Json();
  }
  // The access token of the login, or "" when it is refused.
  std::string Token(const std::string& login, const std::string& password) const {
    const std::string grant =
        Sh("curl -s -u cli:client-secret-1 -d grant_type=password "
           "-d scope=read+write --data-urlencode username=" +
           login + " --data-urlencode password=" + password + " " + Url("/api/oauth2/token"))
            .first;
    return Text(Answer{200, grant}.Json(), "access_token");
  }

  // The login flags of the backup and restore commands for this instance.
  std::vector<std::string> Login() const {
    return {"--server",
            Url("/api/v1"),
            "-l",
            "root",
            "-p",
            kRootPassword,
            "--client-id",
            "cli",
            "--client-secret",
            "client-secret-1",
            "--client-token-url",
            Url("/api/oauth2/token")};
  }
  std::string Url(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }
  // The backend listener, with the inspector.
  std::string BackendUrl() const { return "http://" + host_ + ":" + std::to_string(port_ + 1); }
  std::string Config() const { return (dir_ / "vyro.yml").string(); }
  const std::string& RootToken() const { return root_; }
  const std::string& Dsn() const { return dsn_; }
  Program& Server() { return *server_; }

  // Waits until the last reindex the server began has switched its reads
  // to the index it built.
  void WaitForIndexSwitch() {
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string err = server_->Err();
          const size_t start = err.rfind("Reindex start");
          const size_t switched = err.rfind("Index switched to");
          return start == std::string::npos || (switched != std::string::npos && switched > start);
        },
        std::chrono::seconds(180)))
        << "the reindex did not switch its index";
  }

 private:
  fs::path dir_;
  std::string host_;
  bool init_ = true;
  std::string storage_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;
  std::string dsn_;
  uint16_t port_ = 0;
  std::unique_ptr<Api> api_;
  std::unique_ptr<Program> server_;
  int runs_ = 0;
  std::string root_;
};

}  // namespace vyro::endtoend
