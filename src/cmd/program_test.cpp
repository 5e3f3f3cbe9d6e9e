// The vyro program run as a user runs it: configuration dump, set-up of a
// database on both drivers, a server started, pinged, logged in to and
// stopped, and started again on the same data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_process.h"
#include "base/test_support.h"
#include "rowsmith/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using base::test::FreePort;
using base::test::ReadFile;

// One run of the program with its output in files of the directory.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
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
    EXPECT_EQ(posix_spawn(&pid_, VYRO_BINARY, &fa, nullptr, argv.data(), environ), 0);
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

// curl -s with the arguments; its standard output.
std::string Curl(const std::string& args) {
  FILE* p = popen(("curl -s " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class ProgramTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyro_program_" + std::to_string(getpid()) + "_" +
                                         std::to_string(counter_++));
    fs::create_directories(dir_);
    if (GetParam() == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>(GetParam());
      dsn_ = db_->dsn();
    } else {
      dsn_ = (dir_ / "vyro.sqlite").string();
    }
    port_ = FreePort();
    backendPort_ = FreePort();
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  // A configuration in the directory; extra lines go below "vyro:".
  fs::path WriteConfig(const std::string& extra = "") {
    const fs::path cfg = dir_ / "vyro.yml";
    std::ofstream(cfg) << "vyro:\n"
                          "  name: programtest\n"
                          "  externalURL: http://127.0.0.1:" << port_ << "\n"
                          "  resources: " VYRO_SOURCE_DIR "/resources\n"
                          "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
                          "  db:\n"
                          "    driver: " << GetParam() << "\n    dsn: '" << dsn_ << "'\n"
                          "    init:\n"
                          "      rootPassword: root-secret-1\n"
                          "  elastic:\n"
                          "    addresses: ['embedded:" << (dir_ / "search").string() << "']\n"
                          "  execserver:\n"
                          "    callbackApiInternalURL: http://127.0.0.1:" << port_ << "/api/v1\n"
                          "    callbackBackendInternalURL: http://127.0.0.1:" << backendPort_ << "\n"
                          "  services:\n"
                          "    api:\n"
                          "      addr: 127.0.0.1:" << port_ << "\n"
                          "      oauth2Server:\n"
                          "        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
                          "        clients:\n"
                          "          cli:\n"
                          "            secret: $2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
                          "    backend:\n"
                          "      addr: 127.0.0.1:" << backendPort_ << "\n"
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

TEST_P(ProgramTest, InitCreatesTheDatabase) {
  const fs::path cfg = WriteConfig();
  Program p(dir_, {"init", "-c", cfg.string()});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  int64_t version = 0;
  const std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam(), dsn_);
  db->Query(rowsmith::Context{}, version,
                  R"(SELECT CAST("value" AS INTEGER) FROM "systemconfig" WHERE "key" = 'DB_SCHEMA_VERSION')");
  // The system pools are named by the shipped localization table.
  std::vector<std::string> names;
  db->Query(rowsmith::Context{}, names, R"(SELECT "name" FROM "pool" ORDER BY "id")");
  // So are the twelve system groups: no name shows a missing key.
  int64_t groups = 0, unnamed = -1;
  db->Query(rowsmith::Context{}, groups,
            R"(SELECT COUNT(*) FROM "group" WHERE "type" = 'system')");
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
    EXPECT_NE(out.find("Authenticated : "), std::string::npos) << out;
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_NE(server.Err().find("VYRO server stopped."), std::string::npos) << server.Err();
  }
}

TEST_P(ProgramTest, StartsTheWebApplicationListenerLast) {
  const uint16_t web = FreePort();
  const fs::path cfg = WriteConfig(
      "    webapp:\n"
      "      addr: 127.0.0.1:" +
      std::to_string(web) +
      "\n"
      "      path: " VYRO_SOURCE_DIR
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
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ProgramTest, testing::Values("sqlite3", "postgres"));

// The value after "<label>: " on a line of the text.
std::string After(const std::string& text, const std::string& label) {
  const size_t at = text.find(label + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + label.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// The README's run command on a fresh data folder, then once more on the
// same folder: the root logs in with the printed credentials both times.
TEST(RunScript, StartsAServerThatLogsRootInAndKeepsItsData) {
  const fs::path data =
      fs::temp_directory_path() / ("vyro_run_" + std::to_string(getpid()));
  fs::remove_all(data);
  setenv("VYRO_DATA", data.c_str(), 1);
  std::string root, client;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const fs::path out = data.parent_path() / ("vyro_run_out_" + std::to_string(getpid()));
    pid_t pid = 0;
    std::string script = VYRO_SOURCE_DIR "/scripts/run";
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
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(out).find("VYRO started") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string text = ReadFile(out);
    ASSERT_NE(text.find("VYRO started [ api@127.0.0.1:8080"), std::string::npos) << text;
    if (round == 0) {
      root = After(text, "root password (shown once, kept in " + (data / "credentials").string() + ")");
      client = After(text, "OAuth2 client \"vyro-cli\" secret (shown once, kept in " +
                               (data / "credentials").string() + ")");
      ASSERT_FALSE(root.empty()) << text;
      ASSERT_FALSE(client.empty()) << text;
      EXPECT_EQ(fs::status(data / "vyro.yml").permissions() & fs::perms::group_read, fs::perms::none);
      // Database, storage and search engine live in the data folder.
      EXPECT_TRUE(fs::exists(data / "vyro.sqlite"));
      EXPECT_TRUE(fs::exists(data / "search"));
    } else {
      EXPECT_EQ(text.find("shown once"), std::string::npos) << text;
    }
    const std::string token = Curl("-u vyro-cli:" + client + " -d grant_type=password -d username=root "
                                   "--data-urlencode password=" + root +
                                   " http://127.0.0.1:8080/api/oauth2/token");
    EXPECT_NE(token.find("\"access_token\""), std::string::npos) << token;
    kill(-pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out);
  }
  unsetenv("VYRO_DATA");
  fs::remove_all(data);
}

}  // namespace
