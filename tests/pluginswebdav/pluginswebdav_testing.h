// The plugins and WebDAV suite's harness: the vyro program of this build
// started as an operator starts it, its configuration in a temporary
// folder (the test servers' PostgreSQL or an SQLite file, a local storage
// location, the embedded search engine), a second `vyro server` with only
// the exec listener (the shipped services and "plugin" for python3), the
// configured plugins (the folder plugin "pwshelf" and the pinned archive of
// "pwremote" served over https by nginx with a test authority), and the
// client side: curl, `vyro plugin`, litmus, cadaver and rclone. Nothing
// here calls server code.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "dav_testing.h"
#include "execserver_testing.h"
#include "tls_testing.h"

namespace vyro::endtoend {

inline constexpr const char* kExecSecret = "pluginswebdav-exec-secret-0123456789";
inline const fs::path kSuiteDir = fs::path(VYRO_SOURCE_DIR) / "tests/pluginswebdav";

// What a command printed and how it ended.
struct Ran {
  int exit = -1;
  std::string out, err;
  std::string Describe() const {
    return "exit " + std::to_string(exit) + "\nout:\n" + out + "\nerr:\n" + err;
  }
};

// The exit status and output of a tool; a failure is added when it did not
// end with 0.
inline std::string Tool(const std::vector<std::string>& argv, const std::string& input = "") {
  const base::test::Result r = base::test::Run(argv, input);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

class PluginsWebdavSuite : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    execPort_ = base::test::FreePort();
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort_) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 4\n";
    // The exec server's own process runs the shipped services and python3
    // for the plugins' jobs.
    execServices_ = ShippedExecserverSection(execPort_, kExecSecret, dir_);
    ASSERT_NE(execServices_, "") << "vyro.example.yml has no exec-server section";
    execServices_ +=
        "        plugin:\n          waitgroup: light\n          commands:\n"
        "            python3:\n              prog: python3\n";

    // The pinned archive of "pwremote" on the https site.
    fs::create_directories(dir_ / "site");
    site_ = std::make_unique<TlsSite>(dir_ / "site");
    Zip(PluginDir("pwremote", "remote.js", "window.pwremote = 1;\n"), site_->Root() / "remote.zip");
    ASSERT_TRUE(site_->Start()) << base::test::ReadFile(dir_ / "site/nginx.log");
    pinned_ = site_->Url("/remote.zip") +
              "#sha256=" + crypto::Sha256Hex(base::test::ReadFile(site_->Root() / "remote.zip"));

    // The folder plugin is copied so that the run's files stay in its folder.
    shelf_ = dir_ / "plugins/pwshelf";
    fs::create_directories(shelf_.parent_path());
    fs::copy(kSuiteDir / "shelfplugin", shelf_, fs::copy_options::recursive);
    extraVyroConfig_ = "  plugin:\n    ca_file: " + site_->CaFile().string() + "\n    paths: ['" +
                       (shelf_ / "manifest.yml").string() + "']\n    urls: ['" + pinned_ + "']\n";
  }
  void TearDown() override {
    if (server_) StopServer();
    if (exec_) {
      exec_->Signal(SIGINT);
      EXPECT_EQ(exec_->Wait(), 0) << exec_->Err();
      exec_.reset();
    }
    site_.reset();
    EndToEndBase::TearDown();
  }

  // The exec server's process from its own configuration (the server's
  // with only the exec listener), then `vyro init` and `vyro server`; root
  // logs in, and the local location takes the files.
  void StartAll() {
    WriteConfig();
    std::string cfg = base::test::ReadFile(dir_ / "vyro.yml");
    const size_t services = cfg.find("\n  services:\n");
    ASSERT_NE(services, std::string::npos);
    cfg.resize(services + 1);
    base::test::WriteFile(dir_ / "exec.yml", cfg + "  services:\n" + execServices_);
    exec_ = std::make_unique<Program>(
        dir_, "exec", std::vector<std::string>{"server", "-c", (dir_ / "exec.yml").string()});
    ASSERT_TRUE(exec_->WaitFor("VYRO started [ execserver@")) << exec_->Err();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") StoreFilesIn(Int(l, "id"));
    }
  }

  // A plugin folder below the run's folder with one front-end script; the
  // folder.
  fs::path PluginDir(const std::string& name, const std::string& script, const std::string& text) {
    const fs::path p = dir_ / "zipsrc" / name;
    fs::create_directories(p / "build/webfrontend");
    base::test::WriteFile(p / "manifest.yml",
                          "plugin:\n  name: " + name +
                              "\n  version: \"1\"\n  webfrontend:\n    url: " + script + "\n");
    base::test::WriteFile(p / "build/webfrontend" / script, text);
    return p;
  }
  // The folder zipped by `zip` into the archive, the folder its one entry.
  static void Zip(const fs::path& folder, const fs::path& archive) {
    Tool({"sh", "-c",
          "cd '" + folder.parent_path().string() + "' && zip -q -r '" + archive.string() + "' '" +
              folder.filename().string() + "'"});
  }

  // `vyro plugin <args>` logged in as root.
  Ran Vyro(const std::vector<std::string>& args) {
    static int n = 0;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> argv = {"plugin",
                                     "--server",
                                     base + "/api/v1",
                                     "-l",
                                     "root",
                                     "-p",
                                     "root-secret-1",
                                     "--client-id",
                                     "cli",
                                     "--client-secret",
                                     "client-secret-1",
                                     "--client-token-url",
                                     base + "/api/oauth2/token"};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(dir_, "cmd" + std::to_string(++n), argv);
    Ran r;
    r.exit = p.Wait(std::chrono::seconds(120));
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }

  // curl with the method against the URL (a path below "/api/v1", or a
  // whole address), as the user of the token when one is given.
  Got Http(const std::string& method, const std::string& url, const std::string& token,
           std::vector<std::string> extra = {}) {
    if (!token.empty()) {
      extra.insert(extra.begin(), {"-H", "Authorization: Bearer " + token});
    }
    extra.insert(extra.begin(), {"--max-time", "300"});
    const std::string full = url.rfind("http", 0) == 0
                                 ? url
                                 : "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + url;
    return Curl(dir_, method, full, extra);
  }

  // The schema of the WebDAV fixture's books with the folder plugin's
  // custom type in the column "place" (29).
  static std::pair<std::string, std::string> ShelfModel() {
    auto [schema, masks] = BooksWithFilesModel();
    const auto insert = [](std::string& text, const std::string& at, const std::string& add,
                           bool after) {
      const size_t p = text.find(at);
      EXPECT_NE(p, std::string::npos) << at;
      if (p != std::string::npos) text.insert(after ? p + at.size() : p, add);
    };
    insert(schema, R"({"kind": "column", "name": "scan", "type": "files", "column_id": 28},)",
           R"({"kind": "column", "name": "place", "type": "custom:base.pwshelf.point",
        "column_id": 29},)",
           true);
    insert(masks, R"({"kind": "field", "column_id": 28,)",
           R"({"kind": "field", "column_id": 29, "edit": {"mode": "edit"},
          "output": {"detail": true}}, )",
           false);
    return {schema, masks};
  }

  // A book of the pool posted as the user, its title and place given; the
  // answer.
  Answer PostBook(const std::string& token, const std::string& pool, const std::string& title,
                  const std::string& extra = "") {
    return api_->Do("POST", "/api/v1/db/book?format=long", token,
                    R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
                    R"("_pool": {"pool": {"_id": )" +
                        std::to_string(PoolId(pool)) + R"(}}, "title": ")" + title + "\"" + extra +
                        "}}]");
  }

  uint16_t execPort_ = 0;
  std::string execServices_;
  std::unique_ptr<Program> exec_;
  std::unique_ptr<TlsSite> site_;
  std::string pinned_;  // the configured https address with its pin
  fs::path shelf_;      // the folder plugin
};

}  // namespace vyro::endtoend
