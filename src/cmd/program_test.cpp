// The vyro program run as a user runs it: configuration dump, set-up of a
// database on both drivers, a server started, pinged, logged in to and
// stopped, and started again on the same data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/test_process.h"
#include "base/test_support.h"
#include "client/datamodel.h"
#include "json/codec.h"
#include "cmd/buckets.h"
#include "cmd/connect.h"
#include "rowsmith/test_support.h"
#include "server/inspectapi/inspect.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using base::test::ChildEnv;
using base::test::FreePort;
using base::test::FreePortPair;
using base::test::ReadFile;

// One run of the program with its output in files of the directory.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {})
      : dir_(dir) {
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
    ChildEnv childEnv(std::move(env));
    EXPECT_EQ(posix_spawn(&pid_, VYRO_BINARY, &fa, nullptr, argv.data(), childEnv.get()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The exit status; -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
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
  // Waits until standard error holds the text.
  bool WaitFor(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return Err().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  fs::path dir_, out_, err_;
  pid_t pid_ = 0;
};

// The shell command's standard output and exit status.
std::pair<std::string, int> Shell(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// curl -s with the arguments; its standard output.
std::string Curl(const std::string& args) {
  FILE* p = popen(("curl -s " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// An answer of curl: status and body.
struct Answer {
  int status = 0;
  std::string body;
  // The first match of the regular expression's group in the body.
  std::string Find(const std::string& re) const {
    std::smatch m;
    return std::regex_search(body, m, std::regex(re)) && m.size() > 1 ? m[1].str() : "";
  }
};

// curl with the arguments; the status is written after the body.
Answer CurlStatus(const std::string& args) {
  std::string out = Curl("-w '\\n%{http_code}' " + args);
  Answer a;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

class ProgramTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vyro_program_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(dir_);
    if (GetParam() == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>(GetParam());
      dsn_ = db_->dsn();
    } else {
      dsn_ = (dir_ / "vyro.sqlite").string();
    }
    // Two picks of a free port can give the same port twice; a pair below
    // the ephemeral range stays free for both listeners.
    port_ = FreePortPair();
    backendPort_ = static_cast<uint16_t>(port_ + 1);
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  // A configuration in the directory; extra lines go below "vyro:".
  fs::path WriteConfig(const std::string& extra = "") {
    const fs::path cfg = dir_ / "vyro.yml";
    std::ofstream(cfg)
        << "vyro:\n"
           "  name: programtest\n"
           "  externalURL: http://127.0.0.1:"
        << port_
        << "\n"
           "  resources: "
        << VYRO_SOURCE_DIR
        << "/resources\n"
           "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
           "  db:\n"
           "    driver: "
        << GetParam() << "\n    dsn: '" << dsn_
        << "'\n"
           "    init:\n"
           "      rootPassword: root-secret-1\n"
           "  elastic:\n"
           "    addresses: ['embedded:"
        << (dir_ / "search").string()
        << "']\n"
           "  execserver:\n"
           "    callbackApiInternalURL: http://127.0.0.1:"
        << port_
        << "/api/v1\n"
           "    callbackBackendInternalURL: http://127.0.0.1:"
        << backendPort_
        << "\n"
           "  services:\n"
           "    api:\n"
           "      addr: 127.0.0.1:"
        << port_
        << "\n"
           "      oauth2Server:\n"
           "        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
           "        clients:\n"
           "          cli:\n"
           "            secret: $2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
           "          web:\n"
           "            public: true\n"
           "            redirectURIs: ['http://127.0.0.1:9/cb']\n"
           "    backend:\n"
           "      addr: 127.0.0.1:"
        << backendPort_ << "\n"
        << extra;
    return cfg;
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;  // PostgreSQL only
  std::string dsn_;
  uint16_t port_ = 0;
  uint16_t backendPort_ = 0;
};

TEST_P(ProgramTest, DumpConfigMasksSecrets) {
  const fs::path cfg = WriteConfig();
  Program p(dir_, {"--dump-config", "-c", cfg.string()});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  const std::string out = p.Out();
  EXPECT_NE(out.find("\"Name\": \"programtest\""), std::string::npos) << out;
  for (const char* secret : {"root-secret-1", "E5ocKNFsjLm", "k0123456789abcdefghijklmnopqrstu",
                             "s0123456789abcdefghijklmnopqrstu"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(out.back(), '\n');
}

TEST_P(ProgramTest, RefusesAnUnknownLogFormat) {
  const fs::path cfg = WriteConfig("  logger:\n    format: text\n");
  Program p(dir_, {"init", "-c", cfg.string()});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("Unknown vyro.logger.format \"text\". Supported: \"json\", \"console\""),
            std::string::npos)
      << p.Err();
}

TEST_P(ProgramTest, HelpNamesOnlyWhatThisBuildHas) {
  Program help(dir_, {"--help"});
  ASSERT_EQ(help.Wait(), 0) << help.Err();
  const std::string text = help.Out();
  for (const char* command : {"server", "ping", "plugin", "backup", "restore", "init"}) {
    EXPECT_NE(text.find(std::string("\n  ") + command), std::string::npos) << command << text;
  }
  for (const char* absent : {"/docs"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
  Program ping(dir_, {"ping", "--help"});
  ASSERT_EQ(ping.Wait(), 0) << ping.Err();
  // The login's help text names --purge; the option itself is not there.
  EXPECT_EQ(ping.Out().find("\n  --purge"), std::string::npos) << ping.Out();
  EXPECT_EQ(ping.Out().find("qv5"), std::string::npos) << ping.Out();
}

TEST_P(ProgramTest, OverridesThatNameNoSettingStopTheStart) {
  const fs::path cfg = WriteConfig();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"setting without vyro.",
       {"--set", "services.api.addr=127.0.0.1:1"},
       {},
       // The log writes the message's quotes escaped.
       R"(--set \"services.api.addr\" names no setting (setting paths begin with \"vyro.\"))"},
      {"mistyped setting",
       {"--set", "vyro.servces.api.addr=127.0.0.1:1"},
       {},
       R"(--set \"vyro.servces.api.addr\" names no setting)"},
      {"mistyped variable",
       {},
       {"VYRO_SERVICES_API_ADR=127.0.0.1:1"},
       "the environment variable VYRO_SERVICES_API_ADR names no setting"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"init", "-c", cfg.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(dir_, args, c.env);
    EXPECT_EQ(p.Wait(), 1) << c.name;
    EXPECT_NE(p.Err().find(c.want), std::string::npos) << c.name << ": " << p.Err();
  }
  EXPECT_FALSE(fs::exists(dir_ / "search")) << "nothing was started";
  // Known names in either form are taken.
  Program dump(dir_,
               {"--dump-config", "-c", cfg.string(), "--set", "vyro.Services.API.addr=127.0.0.1:7"},
               {"VYRO_NAME=from-env"});
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();
  EXPECT_NE(dump.Out().find("\"Addr\": \"127.0.0.1:7\""), std::string::npos) << dump.Out();
  EXPECT_NE(dump.Out().find("\"Name\": \"from-env\""), std::string::npos) << dump.Out();
}

TEST_P(ProgramTest, TheFirstFailingCheckInOrderStopsTheStart) {
  // A short encryption key is reported only after the listeners and the
  // instance name are in order.
  const fs::path cfg = dir_ / "bad.yml";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"no listener", "vyro:\n  name: x\n  encryptionKey: short\n", "No service configured."},
      {"no name", "vyro:\n  encryptionKey: short\n  services:\n    backend: {addr: 127.0.0.1:1}\n",
       "vyro.name must be set"},
      {"the key",
       "vyro:\n  name: x\n  encryptionKey: short\n  services:\n    backend: {addr: "
       "127.0.0.1:1}\n",
       "vyro.encryptionKey must be 32 bytes long, if set. Current length is 5"},
  };
  for (const Case& c : cases) {
    std::ofstream(cfg) << c.yaml;
    Program p(dir_, {"init", "-c", cfg.string()});
    EXPECT_EQ(p.Wait(), 1) << c.name;
    EXPECT_NE(p.Err().find("Error setting default for config: " + c.want), std::string::npos)
        << c.name << ": " << p.Err();
  }
}

TEST_P(ProgramTest, InitCreatesTheDatabase) {
  const fs::path cfg = WriteConfig();
  Program p(dir_, {"init", "-c", cfg.string()});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  // A database that never held a schema is created, without a purge and
  // without a warning.
  EXPECT_TRUE(std::regex_search(
      p.Err(), std::regex("INF[^\n]*The database holds no schema yet: creating a new database")))
      << p.Err();
  for (const char* absent : {"urging", "WRN"}) {
    EXPECT_EQ(p.Err().find(absent), std::string::npos) << absent << "\n" << p.Err();
  }
  int64_t version = 0;
  const std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam(), dsn_);
  db->Query(
      rowsmith::Context{}, version,
      R"(SELECT CAST("value" AS INTEGER) FROM "systemconfig" WHERE "key" = 'DB_SCHEMA_VERSION')");
  // The system pools are named by the shipped localization table.
  std::vector<std::string> names;
  db->Query(rowsmith::Context{}, names, R"(SELECT "name" FROM "pool" ORDER BY "id")");
  // So are the twelve system groups: no name shows a missing key.
  int64_t groups = 0, unnamed = -1;
  db->Query(rowsmith::Context{}, groups, R"(SELECT COUNT(*) FROM "group" WHERE "type" = 'system')");
  db->Query(rowsmith::Context{}, unnamed,
            R"(SELECT COUNT(*) FROM "group" WHERE "displayname" LIKE '%[!%')");
  db->Close();
  EXPECT_EQ(groups, 12);
  EXPECT_EQ(unnamed, 0);
  EXPECT_EQ(version, 73);
  ASSERT_EQ(names.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"Pools", "Pools"}, {"Standard", "Standard"}, {"No pool", "Kein Pool"}};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(names[i].find(std::string(R"("en-US":")") + want[i].first + '"'), std::string::npos)
        << names[i];
    EXPECT_NE(names[i].find(std::string(R"("de-DE":")") + want[i].second + '"'), std::string::npos)
        << names[i];
  }
}

TEST_P(ProgramTest, NoInitOnAnEmptyDatabaseStops) {
  const fs::path cfg = WriteConfig();
  Program p(dir_, {"server", "--no-init", "-c", cfg.string()});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("Error initializing server, missing --init ?"), std::string::npos)
      << p.Err();
}

TEST_P(ProgramTest, ServesPingsAndStopsThenStartsAgainOnTheSameData) {
  const fs::path cfg = WriteConfig();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Program server(dir_, {"-c", cfg.string()});
    ASSERT_TRUE(server.WaitFor("VYRO started [ api@127.0.0.1:")) << server.Err();
    Program ping(dir_, {"ping", "--server", Url("/api/v1"), "-l", "root", "-p", "root-secret-1",
                        "--client-id", "cli", "--client-secret", "client-secret-1",
                        "--client-token-url", Url("/api/oauth2/token")});
    EXPECT_EQ(ping.Wait(), 0) << ping.Err();
    const std::string out = ping.Out();
    EXPECT_NE(out.find("Version       : v6.2.4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Access Token  : *****\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Instance      : programtest\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Login         : root\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Display name  : root\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nUser id       : [1-9][0-9]*\n"))) << out;
    EXPECT_EQ(out.find("unknown"), std::string::npos) << out;
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_NE(server.Err().find("VYRO server stopped."), std::string::npos) << server.Err();
  }
}

// A running server as an administrator meets it: root's token from the
// password grant, then the API with it.
class ServerTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    server_ =
        std::make_unique<Program>(dir_, std::vector<std::string>{"-c", WriteConfig().string()});
    ASSERT_TRUE(server_->WaitFor("VYRO started [ api@127.0.0.1:")) << server_->Err();
    const Answer t = CurlStatus(
        "-u cli:client-secret-1 -d grant_type=password -d scope=read+write -d username=root "
        "-d password=root-secret-1 " +
        Url("/api/oauth2/token"));
    ASSERT_EQ(t.status, 200) << t.body;
    token_ = t.Find(R"re("access_token":"([^"]+)")re");
    ASSERT_FALSE(token_.empty()) << t.body;
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGINT);
      EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    }
    server_.reset();
    ProgramTest::TearDown();
  }
  // A JSON body posted to the API path as root.
  Answer Post(const std::string& path, const std::string& body) {
    const fs::path file = dir_ / "body.json";
    std::ofstream(file) << body;
    return CurlStatus("-H 'Authorization: Bearer " + token_ +
                      "' -H 'Content-Type: application/json' --data-binary @" + file.string() +
                      " " + Url("/api/v1" + path));
  }

  std::unique_ptr<Program> server_;
  std::string token_;
};

TEST_P(ServerTest, GroupSavesAnswerTheTypedErrorsOfUserSaves) {
  const char* rights[] = {
      R"({"system.datamodel":{"level":"all"}})",
      R"({"system.user":{"create":"yes"}})",
      R"({"system.nope":{}})",
  };
  const std::string code = R"re("code":"([A-Za-z]+)")re";
  const std::string params = R"re(("parameters":\{[^}]*\}))re";
  for (const char* r : rights) {
    SCOPED_TRACE(r);
    const Answer user = Post("/user", std::string(R"([{"user":{"_version":1,"login":"u1"},)") +
                                          R"("_system_rights":)" + r + "}]");
    const Answer group = Post("/group", std::string(R"([{"group":{"_version":1,"name":"g1"},)") +
                                            R"("_system_rights":)" + r + "}]");
    EXPECT_EQ(group.status, 400) << group.body;
    EXPECT_NE(group.Find(code), "ServerGeneric") << group.body;
    EXPECT_NE(group.Find(code), "") << group.body;
    EXPECT_EQ(group.Find(code), user.Find(code)) << group.body << "\n" << user.body;
    EXPECT_EQ(group.Find(params), user.Find(params)) << group.body << "\n" << user.body;
    EXPECT_EQ(group.status, user.status) << user.body;
  }
  EXPECT_EQ(Post("/group",
                 R"([{"group":{"_version":1,"name":"g1"},"_system_rights":{"system.nope":{}}}])")
                .Find(code),
            "UnknownSystemRight");
}

TEST_P(ServerTest, GivenIdsMustHaveBeenHandedOut) {
  // Groups and right presets alike: an id above what the sequence handed out
  // is refused and raises nothing; later ids stay dense.
  struct Road {
    const char* path;
    std::function<std::string(const std::string& id)> body;
    std::string idPattern;
  };
  const Road roads[] = {
      {"/group",
       [](const std::string& id) {
         return R"([{"group":{)" + id + R"("_version":1,"name":"given"}}])";
       },
       R"re("group":\{"_id":([0-9]+))re"},
      {"/right/collection/presets",
       [](const std::string& id) {
         return R"([{"right_preset":{)" + id + R"("_version":1,"preset":{"rights":{}}}}])";
       },
       R"re("right_preset":\{"_id":([0-9]+))re"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.path);
    const Answer far = Post(road.path, road.body(R"("_id":999999,)"));
    EXPECT_EQ(far.status, 400) << far.body;
    EXPECT_NE(far.body.find("Unable to use id 999999"), std::string::npos) << far.body;
    const Answer next = Post(road.path, road.body(""));
    ASSERT_EQ(next.status, 200) << next.body;
    const int64_t id = std::atoll(next.Find(road.idPattern).c_str());
    EXPECT_GT(id, 0) << next.body;
    EXPECT_LT(id, 1000) << "the refused id raised the sequence: " << next.body;
    // An id handed out already is taken (here: that of the one just made,
    // which the database then refuses as a duplicate, not the bound).
    const Answer again = Post(road.path, road.body("\"_id\":" + std::to_string(id) + ","));
    EXPECT_EQ(again.body.find("not handed out"), std::string::npos) << again.body;
  }
}

TEST_P(ServerTest, DateFieldsReportTheirOwnReadError) {
  const Answer a =
      Post("/user", R"([{"user":{"_version":1,"login":"u2","login_valid_from":"2020/01"}}])");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find(R"(Unable to parse BC date: \"2020/01\")"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("cannot unmarshal into field"), std::string::npos) << a.body;
}

TEST_P(ServerTest, LoginPageFollowsTheRequestLanguage) {
  const std::string path =
      Url("/api/oauth2/auth?response_type=code&client_id=web&redirect_uri=http%3A%2F%2F127.0.0.1"
          "%3A9%2Fcb&scope=read&state=state-of-web&code_challenge="
          "jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8&code_challenge_method=S256");
  struct Case {
    const char* acceptLanguage;
    const char* lang;  // nullptr: the one fallback, whatever it is
  };
  const Case cases[] = {
      {"en-US,en;q=0.8", "en-US"}, {"de-DE", "de-DE"}, {"fr-FR", nullptr}, {"", nullptr}};
  std::string fallback;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptLanguage);
    const std::string jar = (dir_ / "jar").string();
    fs::remove(jar);
    const std::string browser =
        "-b " + jar + " -c " + jar + " -H 'Accept-Language: " + c.acceptLanguage + "' ";
    const Answer form = CurlStatus(browser + "'" + path + "'");
    ASSERT_EQ(form.status, 200) << form.body;
    const std::string lang = form.Find(R"re(<html lang="([^"]+)")re");
    if (c.lang != nullptr) {
      EXPECT_EQ(lang, c.lang);
    } else if (fallback.empty()) {
      fallback = lang;
    } else {
      EXPECT_EQ(lang, fallback) << "one fallback language";
    }
    const bool german = lang == "de-DE";
    ASSERT_TRUE(german || lang == "en-US") << lang;
    EXPECT_NE(form.body.find(german ? ">Passwort</label>" : ">Password</label>"), std::string::npos)
        << form.body;
    EXPECT_NE(form.body.find(german ? ">Anmelden</button>" : ">Log in</button>"), std::string::npos)
        << form.body;
    const std::string csrf = form.Find(R"re(name="csrf_token" value="([^"]+)")re");
    const Answer failed = CurlStatus(
        browser + "-d login=root -d password=wrong -d csrf_token=" + csrf + " '" + path + "'");
    EXPECT_EQ(failed.Find(R"re(<html lang="([^"]+)")re"), lang) << failed.body;
    EXPECT_NE(failed.body.find(german ? "Die Anmeldung ist fehlgeschlagen"
                                      : "Login failed. Please check your login and password."),
              std::string::npos)
        << failed.body;
  }
}


// The inspector on the backend listener: only root passes (a root token or
// the web application's signed user header), JSON by the exact form value
// or header, the pages' failures, the anti-forgery token of POST forms and
// no secret in any answer.
TEST_P(ServerTest, InspectorServesRootOnlyAndAnswersItsPages) {
  const std::string backend = "http://127.0.0.1:" + std::to_string(backendPort_);
  const std::string auth = "-H 'Authorization: Bearer " + token_ + "' ";
  const std::string key = "k0123456789abcdefghijklmnopqrstu";
  const auto now = std::chrono::system_clock::now();
  struct Refusal {
    std::string name, args;
  };
  const std::vector<Refusal> refused = {
      {"nothing", ""},
      {"plain header", "-H 'x-vyro-inspect-user-id: 1' "},
      {"forged signature",
       "-H 'x-vyro-inspect-user-id: " +
           vyro::inspectapi::SignInspectUser("another key 0123456789abcdefghij", 1, now) + "' "},
      {"stale signature", "-H 'x-vyro-inspect-user-id: " +
                              vyro::inspectapi::SignInspectUser(key, 1, now - std::chrono::seconds(90)) +
                              "' "},
      {"bad token", "-H 'Authorization: Bearer nottherighttoken.xyz' "},
  };
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.name);
    const Answer a = CurlStatus(r.args + "-H 'Accept: application/json' " + backend + "/inspect/users/");
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.body.find("\"Users\""), std::string::npos) << a.body;
  }
  const std::string signedRoot =
      "-H 'x-vyro-inspect-user-id: " + vyro::inspectapi::SignInspectUser(key, 1, now) + "' ";
  EXPECT_EQ(CurlStatus(signedRoot + backend + "/inspect/users/?accept=application/json").status,
            200);

  struct Case {
    std::string path, args;
    int status;
    std::string want;     // in the body
    std::string absent;   // not in the body
  };
  const std::vector<Case> cases = {
      {"/inspect/users/?accept=application/json", "", 200, R"("Next":-1)", "\"Config\""},
      {"/inspect/users/", "-H 'Accept: application/json' ", 200, R"("Users":[)", "\"Timers\""},
      {"/inspect/users/", "-H 'Accept: application/json, text/html' ", 200, "<html", ""},
      {"/inspect/users/?accept=text/html", "", 400, "Invalid format text/html", "<html"},
      {"/inspect/users/?limit=-5&offset=-3&accept=application/json", "", 200,
       R"("Offset":0,"Limit":100)", ""},
      {"/inspect/users/?limit=abc&short=1&accept=application/json", "", 200,
       R"("GeneratedDisplayname")", ""},
      {"/inspect/users/?short=yes&accept=application/json", "", 200, R"("login":"root")", ""},
      {"/inspect/users/?filter=system%25&accept=application/json", "", 200, R"("login":"root")",
       ""},
      {"/inspect/users/?filter=syst&accept=application/json", "", 200, R"("Users":[])", ""},
      {"/inspect/users/1/?accept=application/json", "", 200, R"("MsgConfirms":[])", ""},
      {"/inspect/users/abc/?accept=application/json", "", 500, "User could not be loaded", ""},
      {"/inspect/groups/?filter=7&limit=3&offset=9&accept=application/json", "", 200,
       R"("Offset":9,"Limit":3)", ""},
      {"/inspect/groups/abc/?accept=application/json", "", 500,
       "Groups: Group ID needs to be integer: abc", ""},
      {"/inspect/groups/99999/?accept=application/json", "", 500,
       "Groups: Group could not be loaded: 99999", ""},
      {"/inspect/presets/0/?accept=application/json", "", 500,
       "Presets: Preset could not be loaded: 0", ""},
      {"/inspect/rights/?accept=application/json", "", 200, R"("Rights":)", ""},
      {"/inspect/rights/99999/?accept=application/json", "", 500, "", R"("Right")"},
      {"/inspect/tokens/?accept=application/json", "", 200, R"("Tokens":[)", token_.substr(0, 20)},
      {"/inspect/tokens/99999/?accept=application/json", "", 500,
       "tokens: Token could not be loaded: 99999", ""},
      {"/inspect/config/?accept=application/json", "", 200, R"("Names":)", ""},
      {"/inspect/transitions/?accept=application/json", "", 200, "", ""},
      {"/inspect/", "", 200, "Inspecting user", "root-secret-1"},
      {"/inspect/users/", "", 200, "class=\"login\">root<", "$2"},
      {"/inspect/users/1/", "", 200, "root", "$2"},
      {"/inspect/tokens/", "", 200, "OAuth2 tokens", token_.substr(0, 20)},
      {"/inspect/files", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    const Answer a = CurlStatus(auth + c.args + "'" + backend + c.path + "'");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.want.empty()) {
      EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(a.body.find(c.absent), std::string::npos) << a.body;
    }
    for (const char* secret : {"root-secret-1", "k0123456789abcdefghijklmnopqrstu",
                               "\"_password\"", "_password_hash", "$2a$", "$2b$"}) {
      EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
    }
  }

  // The purge form needs the page's anti-forgery token; with it the purge
  // itself decides (this configuration allows none).
  const Answer start = CurlStatus(auth + backend + "/inspect/");
  const std::string csrf = start.Find(R"re(purge\?csrf=([0-9a-f]+)")re");
  ASSERT_FALSE(csrf.empty()) << start.body;
  EXPECT_EQ(CurlStatus(auth + "-d x=1 " + backend + "/inspect/system/purge").status, 403);
  EXPECT_EQ(
      CurlStatus(auth + "-d x=1 " + backend + "/inspect/system/purge?csrf=00" + csrf.substr(2)).status,
      403);
  const Answer purge = CurlStatus(auth + "-d x=1 " + backend + "/inspect/system/purge?csrf=" + csrf);
  EXPECT_NE(purge.status, 403) << purge.body;
  EXPECT_NE(purge.body.find("urge"), std::string::npos) << purge.body;
  EXPECT_EQ(CurlStatus(auth + backend + "/inspect/users/1/?accept=application/json").status, 200);
}

// Each inspector page as a headless browser renders it: the DOM holds the
// page's record values; the screenshots stay in the build's artefact folder.
TEST_P(ServerTest, InspectorPagesRenderInAHeadlessBrowser) {
  const std::string backend = "http://127.0.0.1:" + std::to_string(backendPort_);
  const fs::path shots = fs::current_path() / "inspector-screenshots";
  fs::create_directories(shots);
  struct Case {
    std::string page, want;
  };
  const std::vector<Case> cases = {
      {"", "Inspecting user"},          {"users/", "class=\"login\">root<"},
      {"users/1/", "root"},             {"groups/", "Groups"},
      {"rights/", "Rights"},            {"presets/", "Presets"},
      {"tokens/", "OAuth2 tokens"},     {"config/", "Base configuration"},
      {"transitions/", "Transitions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string name = c.page.empty() ? "instance" : c.page;
    for (char& ch : name)
      if (ch == '/') ch = '_';
    const std::string url = backend + "/inspect/" + c.page + "?access_token=" + token_;
    const std::string common = "chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                               (dir_ / "chromium").string() + " ";
    const auto [dom, status] = Shell(common + "--dump-dom '" + url + "' 2>/dev/null");
    ASSERT_EQ(status, 0) << dom;
    EXPECT_NE(dom.find(c.want), std::string::npos) << dom;
    EXPECT_EQ(dom.find("$2"), std::string::npos);
    EXPECT_EQ(Shell(common + "--window-size=1280,900 --screenshot=" +
                    (shots / (GetParam() + "_" + name + ".png")).string() + " '" + url +
                    "' 2>/dev/null")
                  .second,
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ServerTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

TEST_P(ProgramTest, StartsTheWebApplicationListenerLast) {
  const uint16_t web = FreePort();
  const fs::path cfg = WriteConfig(
      "    webapp:\n"
      "      addr: 127.0.0.1:" +
      std::to_string(web) +
      "\n"
      "      path: " +
      std::string(VYRO_SOURCE_DIR) +
      "/tests/frontend\n"
      "      oauth2:\n"
      "        clientID: cli\n"
      "        clientSecret: client-secret-1\n"
      "      reverseProxy:\n"
      "        api: " +
      Url("") + "\n");
  Program server(dir_, {"-c", cfg.string()});
  ASSERT_TRUE(server.WaitFor("VYRO started [ api@127.0.0.1:" + std::to_string(port_) +
                             " backend@127.0.0.1:" + std::to_string(backendPort_) +
                             " webapp@127.0.0.1:" + std::to_string(web) + " ]"))
      << server.Err();
  const std::string base = "http://127.0.0.1:" + std::to_string(web);
  EXPECT_NE(Curl(base + "/app/view").find("<!-- vyro injected -->"), std::string::npos);
  EXPECT_NE(Curl(base + "/.well-known/openid-configuration")
                .find("\"jwks_uri\":\"" + Url("/api/oauth2/jwks") + "\""),
            std::string::npos);
  EXPECT_NE(Curl(base + "/api/v1/settings").find("\"name\""), std::string::npos);
  // A password in the URL is not taken: the login page is the way.
  const Answer login = CurlStatus("'" + base + "/login?login=root&password=root-secret-1'");
  EXPECT_EQ(login.status, 400) << login.body;
  EXPECT_NE(login.body.find("Log in on the login page"), std::string::npos) << login.body;
  EXPECT_EQ(login.body.find("root-secret-1"), std::string::npos) << login.body;
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ProgramTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

// The value after "<label>: " on a line of the text.
std::string After(const std::string& text, const std::string& label) {
  const size_t at = text.find(label + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + label.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// The README's run command with a changed port on a fresh data folder, then
// once more on the same folder: the root logs in with the printed
// credentials and the printed address both times.
TEST(RunScript, StartsAServerThatLogsRootInAndKeepsItsData) {
  const fs::path data = fs::temp_directory_path() / ("vyro_run_" + std::to_string(getpid()));
  fs::remove_all(data);
  const uint16_t port = FreePortPair();
  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  // The script builds and runs the vyro of this test's own build folder.
  ChildEnv env({"VYRO_DATA=" + data.string(), "VYRO_PORT=" + std::to_string(port),
                "VYRO_BUILD_DIR=" + fs::path(VYRO_BINARY).parent_path().string()});
  std::string root, client;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const fs::path out = data.parent_path() / ("vyro_run_out_" + std::to_string(getpid()));
    pid_t pid = 0;
    std::string script = std::string(VYRO_SOURCE_DIR) + "/scripts/run";
    char* argv[] = {script.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own process group, so that the stop reaches the server it runs.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv, env.get()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(out).find("VYRO started") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string text = ReadFile(out);
    ASSERT_NE(text.find("VYRO started [ execserver@127.0.0.1:" + std::to_string(port + 2) +
                        " api@127.0.0.1:" + std::to_string(port) + " backend@127.0.0.1:" +
                        std::to_string(port + 1) + " ]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("vyro: API on " + api + " (data in"), std::string::npos) << text;
    EXPECT_NE(text.find("--data-urlencode password=<root password> " + api + "/api/oauth2/token"),
              std::string::npos)
        << text;
    if (round == 0) {
      root = After(text,
                   "root password (shown once, kept in " + (data / "credentials").string() + ")");
      client = After(text, "OAuth2 client \"vyro-cli\" secret (shown once, kept in " +
                               (data / "credentials").string() + ")");
      ASSERT_FALSE(root.empty()) << text;
      ASSERT_FALSE(client.empty()) << text;
      EXPECT_EQ(fs::status(data / "vyro.yml").permissions() & fs::perms::group_read,
                fs::perms::none);
      // Database, storage and search engine live in the data folder.
      EXPECT_TRUE(fs::exists(data / "vyro.sqlite"));
      EXPECT_TRUE(fs::exists(data / "search"));
    } else {
      EXPECT_EQ(text.find("shown once"), std::string::npos) << text;
    }
    // As the README has it, with offline for a refresh token.
    const std::string token =
        Curl("-u vyro-cli:" + client +
             " -d grant_type=password --data-urlencode 'scope=offline read write' -d username=root "
             "--data-urlencode password=" +
             root + " " + api + "/api/oauth2/token");
    EXPECT_NE(token.find("\"access_token\""), std::string::npos) << token;
    EXPECT_NE(token.find("\"refresh_token\""), std::string::npos) << token;
    if (round == 0) {
      const std::string yml = ReadFile(data / "vyro.yml");
      for (const std::string& want :
           {"externalURL: " + api, "callbackApiInternalURL: " + api + "/api/v1",
            "addr: 127.0.0.1:" + std::to_string(port + 1)}) {
        EXPECT_NE(yml.find(want), std::string::npos) << want;
      }
    }
    kill(-pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
  }
  fs::remove_all(data);
}

// The API client against the program's own server: login, the session, a
// data model written and committed, object pages, purge, and the data model
// written again into the purged instance and read back.
TEST_P(ProgramTest, TheApiClientWalksPagesPurgesAndCopiesTheModel) {
  namespace bj = boost::json;
  const fs::path cfg = WriteConfig("  allowpurge: true\n");
  Program server(dir_, {"-c", cfg.string()});
  ASSERT_TRUE(server.WaitFor("VYRO started [ api@127.0.0.1:")) << server.Err();
  vyro::cmd::ConnectParams p;
  p.ServerUrl = Url("/api/v1");
  p.Login = "root";
  p.Password = "root-secret-1";
  p.ClientId = "cli";
  p.ClientSecret = "client-secret-1";
  p.ClientTokenUrl = Url("/api/oauth2/token");
  const vyro::cmd::ClientInstanceConnect ci = p.getConnectInstance();
  vyro::client::Connection c = vyro::cmd::connectClient({}, ci);
  EXPECT_NE(c.Dump().find("\nAccess Token  : *****\nAuthenticated : "), std::string::npos)
      << c.Dump();
  EXPECT_EQ(c.Dump().find(c.Session().AccessToken()), std::string::npos);

  const auto post = [&](const std::string& path, const std::string& body) {
    c.Post({}, path, nullptr, vyro::client::JsonBody{bj::parse(body)});
  };
  post("schema/user/HEAD",
       R"({"version": 1, "based_on_version": 0, "max_table_id": 1, "max_column_id": 11,
           "tables": [{"name": "author", "table_id": 1, "columns": [
             {"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]}]})");
  post("mask/HEAD", R"({"max_mask_id": 0, "masks": [{"name": "author_all", "table_id": 1,
       "is_preferred": true, "fields": [{"kind": "field", "column_id": 11,
       "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})");
  c.Commit();
  std::string authors;
  for (int i = 1; i <= 250; ++i) {
    authors += std::string(i > 1 ? "," : "") +
               R"({"_objecttype":"author","_mask":"author_all","author":{"_version":1,"name":"a)" +
               std::to_string(i) + "\"}}";
  }
  post("db/author", "[" + authors + "]");

  vyro::client::Datamodel dm;
  EXPECT_THROW(dm.Load(c, "current"), std::exception);
  dm.Load(c, "CURRENT");
  EXPECT_EQ(dm.String(), "1 tables");
  const vyro::datamodel::Table& author = *dm.Model->TableByName("author");
  struct Case {
    int64_t start, chunk, limit;
    std::vector<int64_t> pages;
    int64_t objects;
  } cases[] = {{0, 100, 0, {0, 100, 200}, 250}, {0, 100, 120, {0, 100}, 120},
               {200, 100, 0, {200}, 50}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.limit);
    std::vector<int64_t> pages;
    int64_t objects = 0;
    vyro::cmd::workOnBuckets(
        c, author, false, {},
        [&](vyro::client::Bucket& b, int64_t offset) {
          pages.push_back(offset);
          objects += static_cast<int64_t>(b.ObjectList.size());
          for (const auto& o : b.ObjectList) EXPECT_EQ(o.ObjecttypeName, "author");
        },
        nullptr, k.start, k.chunk, k.limit);
    EXPECT_EQ(pages, k.pages);
    EXPECT_EQ(objects, k.objects);
  }
  const vyro::client::DatamodelApi saved = dm.ObjectToApi();

  post("config", R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
  c.Purge("root-secret-1");
  c = vyro::cmd::connectClient({}, ci);
  dm.Save(c);
  c.Commit();
  vyro::client::Datamodel back;
  back.Load(c, "CURRENT");
  EXPECT_EQ(back.String(), "1 tables");
  EXPECT_EQ(::json::Encode(back.ObjectToApi().Schema.Tables),
            ::json::Encode(saved.Schema.Tables));
  int64_t pagesAfter = 0;
  vyro::cmd::workOnBuckets(
      c, *back.Model->TableByName("author"), false, {},
      [&](vyro::client::Bucket&, int64_t) { ++pagesAfter; }, nullptr, 0, 100, 0);
  EXPECT_EQ(pagesAfter, 0);
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

}  // namespace
