// Benchmark support: the real vyro program as its own process, started as
// an operator starts it: the configuration of vyro.example.yml written into
// a folder (fresh secrets, the data folder there, SQLite or a PostgreSQL
// data source, edits of the caller), `vyro init`, then `vyro server` on the
// server cores; root logs in through the password grant. Also the process
// figures of the server: CPU time and resident memory.
#pragma once

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "http/client/httpclient.h"
#include "json/json.h"

#include "wrk.h"

extern char** environ;

namespace vyro::bench {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

inline std::string Bcrypt(const std::string& secret, int cost = 10) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  crypt_data data{};
  return crypt_r(secret.c_str(), salt, &data);
}

// The CPU time (user and system) that process pid has used, in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is field 3,
  // utime and stime fields 14 and 15.
  std::istringstream rest(text.substr(std::min(text.size(), text.rfind(')') + 1)));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident memory of process pid in bytes; 0 when it is gone.
inline double RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// The resident memory of process pid, sampled every period on a thread of
// its own while the object lives; Max is the highest sample so far.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(50))
      : pid_(pid), period_(period), t_([this](std::stop_token st) { run(st); }) {}
  double Max() const { return max_.load(); }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      const double rss = RssBytes(pid_);
      if (rss > max_.load()) max_ = rss;
      std::this_thread::sleep_for(period_);
    }
  }
  pid_t pid_;
  std::chrono::milliseconds period_;
  std::atomic<double> max_{0};
  std::jthread t_;  // last
};

// The exec server's part of the example configuration: its own port and
// secret, one process per server core, its helper programs beside the
// server's binary.
inline void FillExecServer(std::string& text, const std::string& cores, const std::string& binary) {
  ReplaceAll(text, "@EXECSERVER_PORT@", std::to_string(FreePort()));
  ReplaceAll(text, "@EXECSERVER_SECRET@", crypto::RandStr(32));
  ReplaceAll(text, "@CORES@", std::to_string(std::max<std::size_t>(1, Cores::Parse(cores).size())));
  ReplaceAll(text, "@BIN@", std::filesystem::path(binary).parent_path().string());
}

// Edits of the example configuration (VyroProcess's edit) that keep the
// background workers out of a benchmark's figures: no index workers
// (nothing is indexed) and no file workers (new files stay "processing").
inline void NoIndexWorkers(std::string& text) {
  ReplaceAll(text, "    parallel: 2\n  execserver:", "    parallel: 0\n  execserver:");
}
inline void NoFileWorkers(std::string& text) {
  ReplaceAll(text, "    parallel: 2\n    callbackApiInternalURL:",
             "    parallel: 0\n    callbackApiInternalURL:");
}

// The program with the example configuration on the given cores.
class VyroProcess {
 public:
  struct Options {
    std::filesystem::path dir;  // the data folder, made when missing
    std::string pgDsn;          // empty: SQLite in the data folder
    std::string cores;          // taskset list for the server
    std::string binary;
    // Edits the configuration text before it is written.
    std::function<void(std::string&)> edit;
    // Further environment entries of the program ("NAME=value").
    std::vector<std::string> env;
  };

  explicit VyroProcess(Options o) : o_(std::move(o)) {
    std::filesystem::create_directories(o_.dir);
    port_ = FreePort();
    const uint16_t backend = FreePort();
    rootPassword_ = crypto::RandStr(20);
    clientSecret_ = crypto::RandStr(32);
    std::string text = ReadFile(std::string(VYRO_SOURCE_DIR) + "/vyro.example.yml");
    ReplaceAll(text, "@BACKEND_PORT@", std::to_string(backend));
    FillExecServer(text, o_.cores, o_.binary);
    ReplaceAll(text, "@PORT@", std::to_string(port_));
    ReplaceAll(text, "@RESOURCES@", std::string(VYRO_SOURCE_DIR) + "/resources");
    ReplaceAll(text, "@DATA@", o_.dir.string());
    ReplaceAll(text, "@ENCRYPTION_KEY@", crypto::RandStr(32));
    ReplaceAll(text, "@URL_SIGNING_KEY@", crypto::RandStr(32));
    ReplaceAll(text, "@SIGNING_SECRET@", crypto::RandStr(32));
    ReplaceAll(text, "@CLIENT_SECRET@", Bcrypt(clientSecret_));
    ReplaceAll(text, "@ROOT_PASSWORD@", rootPassword_);
    if (!o_.pgDsn.empty()) {
      ReplaceAll(text, "driver: sqlite3", "driver: postgres");
      ReplaceAll(text, "dsn: vyro.sqlite", "dsn: '" + o_.pgDsn + "'");
    }
    if (o_.edit) o_.edit(text);
    config_ = text;
    write();
  }
  VyroProcess(const VyroProcess&) = delete;
  VyroProcess& operator=(const VyroProcess&) = delete;
  ~VyroProcess() { Stop(); }

  // `vyro init`, waited for; false (with its log on stderr) when it failed.
  bool Init() {
    const pid_t pid = spawn("init", "init.log");
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "vyro init failed; its log:\n%s\n",
                   ReadFile(o_.dir / "init.log").c_str());
      return false;
    }
    return true;
  }
  // `vyro server --no-init` in the background.
  void Start() { pid_ = spawn("server", "server.log"); }
  // Ends the server (SIGTERM) and waits for it.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

  // Edits the written configuration (same secrets and ports); takes effect
  // at the next Init or Start.
  void Rewrite(const std::function<void(std::string&)>& edit) {
    edit(config_);
    write();
  }

  // The program run by the next Init or Start.
  void UseBinary(std::string binary) { o_.binary = std::move(binary); }
  const std::string& Binary() const { return o_.binary; }

  pid_t Pid() const { return pid_; }
  const std::filesystem::path& Dir() const { return o_.dir; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string ClientSecret() const { return clientSecret_; }
  std::string RootPassword() const { return rootPassword_; }

  // Waits until the API answers and logs root in; the access token, empty
  // on failure.
  std::string Login() {
    http::client::Client client;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
      if (pid_ == 0 || waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = 0;
        std::fprintf(stderr, "vyro ended; its log:\n%s\n", ReadFile(o_.dir / "server.log").c_str());
        return {};
      }
      try {
        http::client::Request r;
        r.Url = Url("/api/v1/settings");
        if (client.Do(r).Status == 200) break;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > until) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return PasswordGrant("root", rootPassword_);
  }

  // The access token of the user from the password grant; empty on failure.
  std::string PasswordGrant(const std::string& login, const std::string& password) const {
    http::client::Client client;
    http::client::Request r;
    r.Method = "POST";
    r.Url = Url("/api/oauth2/token");
    r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Basic " + crypto::Base64Std("vyro-cli:" + clientSecret_)}};
    r.Body =
        "grant_type=password&username=" + login + "&password=" + password + "&scope=read+write";
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      std::fprintf(stderr, "password grant of %s failed: %d %s\n", login.c_str(), resp.Status,
                   resp.Body.c_str());
      return {};
    }
    return std::string(json::ParseStrict(resp.Body).as_object().at("access_token").as_string());
  }

 private:
  // The configuration holds the secrets: readable by the owner only.
  void write() {
    const std::filesystem::path file = o_.dir / "vyro.yml";
    { std::ofstream(file, std::ios::trunc) << ""; }
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(file, std::ios::trunc) << config_;
  }

  pid_t spawn(const char* command, const char* logName) {
    const std::string cfg = (o_.dir / "vyro.yml").string();
    const std::string log = (o_.dir / logName).string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::vector<const char*> argv = {"taskset", "-c", o_.cores.c_str(), o_.binary.c_str(),
                                     command,   "-c", cfg.c_str()};
    if (std::string_view(command) == "server") argv.push_back("--no-init");
    argv.push_back(nullptr);
    // The program reads VYRO_ variables as settings and refuses those that
    // name none: the bench's own settings and the test servers' stay out.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VYRO_")) env.push_back(*e);
    }
    for (const std::string& e : o_.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "taskset", &files, nullptr, const_cast<char**>(argv.data()),
                     env.data()) != 0) {
      pid = 0;
    }
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }

  Options o_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
  std::string rootPassword_, clientSecret_;
  std::string config_;
};

}  // namespace vyro::bench
