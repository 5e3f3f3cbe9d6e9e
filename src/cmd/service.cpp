/*
 * Turns a service description into a systemd unit file, manages that unit through systemctl, and
 * runs the program's start and stop functions around a wait for a signal. Control writes or
 * removes the unit file and leaves the rest to a systemctl child process, whose output becomes the
 * error text when it fails. Run blocks the stop signals, calls start, sleeps in sigwait and then
 * calls stop. The block has to come before other threads exist, so a caller that starts threads
 * earlier must call BlockStopSignals itself.
 */
#include "cmd/service.h"

#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/sprintf.h"

extern char** environ;

namespace vyro::cmd {
namespace {

// systemd splits ExecStart= at blanks and reads quotes and backslashes;
// every argument is quoted so that paths with blanks stay whole.
std::string QuoteArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    // A percent sign starts a specifier in a unit file, so it is doubled: /data/100% a becomes
    // "/data/100%% a".
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// Runs systemctl with the arguments (no shell between); throws with its
// output on failure.
void Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer to argv's own strings, so argv must not change until the spawn has
  // returned.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) throw base::Error("Unable to run systemctl: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the read loop: while it is open, read
  // would never report the end of the output.
  close(fds[1]);
  std::string out;
  std::array<char, 512> buf{};
  ssize_t n = 0;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), size_t(n));
  close(fds[0]);
  std::string what;
  for (size_t i = 1; i < argv.size(); ++i) what += (i > 1 ? " " : "") + argv[i];
  // posix_spawnp returns the error number itself. No child exists in this case, so the throw comes
  // before waitpid.
  if (rc != 0) {
    throw base::Error(base::Sprintf("systemctl %s failed: %s", what, std::strerror(rc)));
  }
  int status = 0;
  // The wait follows the reading: a child that filled the pipe while nobody read it would block
  // and never exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    throw base::Error(base::Sprintf("systemctl %s failed: %s", what, out));
  }
}

std::string UnitPath(const ServiceConfig& cfg) {
  return (std::filesystem::path(Service::UnitDirectory()) / (cfg.Name + ".service")).string();
}

}  // namespace

std::string UnitFile(const ServiceConfig& cfg) {
  std::string exec = QuoteArg(cfg.Executable);
  for (const std::string& a : cfg.Arguments) exec += " " + QuoteArg(a);
  // A missing key reads as an empty text, which selects Restart=no and leaves out the install
  // section.
  const auto option = [&](const std::string& key) {
    auto it = cfg.Option.find(key);
    return it == cfg.Option.end() ? std::string() : it->second;
  };
  std::string unit;
  unit += "# " + cfg.Description + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + cfg.DisplayName + "\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + exec + "\n";
  unit += "WorkingDirectory=" + std::filesystem::path(cfg.Executable).parent_path().string() + "\n";
  unit += std::string("Restart=") + (option("OnFailure") == "restart" ? "on-failure" : "no") + "\n";
  unit += "KillSignal=SIGTERM\n";
  unit += "TimeoutStopSec=30\n";
  // systemctl enable works from this section, so Control enables the unit under the same
  // condition.
  if (option("StartType") == "automatic") {
    unit += "\n[Install]\n";
    unit += "WantedBy=multi-user.target\n";
  }
  return unit;
}

SystemLogger::SystemLogger(const std::string& name) {
  // openlog keeps the pointer: the name lives as long as the process.
  static const std::string ident = name;
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
}
void SystemLogger::Info(std::string_view line) const {
  // The length is passed because a string_view need not end in a null byte; the fixed format keeps
  // percent signs in the line from being read as directives.
  syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
}
void SystemLogger::Warning(std::string_view line) const {
  syslog(LOG_WARNING, "%.*s", static_cast<int>(line.size()), line.data());
}
void SystemLogger::Error(std::string_view line) const {
  syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
}

Service::Service(ServiceConfig cfg, std::function<void()> start, std::function<void()> stop)
    : cfg_(std::move(cfg)), start_(std::move(start)), stop_(std::move(stop)) {}

std::string Service::UnitDirectory() { return "/etc/systemd/system"; }

bool Service::Interactive() {
  // systemd gives every unit it starts an invocation id; a console has a
  // terminal on standard input.
  return std::getenv("INVOCATION_ID") == nullptr || isatty(STDIN_FILENO) != 0;
}

void Service::Control(std::string_view action) const {
  const std::string unit = cfg_.Name + ".service";
  if (action == "install") {
    const std::string path = UnitPath(cfg_);
    if (std::filesystem::exists(path)) {
      throw base::Error(base::Sprintf("Init already exists: %s", path));
    }
    std::ofstream out(path);
    out << UnitFile(cfg_);
    // Closing flushes the buffer, so a write that fails only now still shows in the stream state
    // tested next.
    out.close();
    if (!out) throw base::Error(base::Sprintf("Unable to write %q", path));
    Systemctl({"daemon-reload"});
    if (cfg_.Option.contains("StartType") && cfg_.Option.at("StartType") == "automatic") {
      Systemctl({"enable", unit});
    }
    return;
  }
  if (action == "uninstall") {
    const std::string path = UnitPath(cfg_);
    if (!std::filesystem::exists(path)) {
      throw base::Error(base::Sprintf("Service %q is not installed", cfg_.Name));
    }
    // The unit is disabled while its file is still there; if that fails, the exception leaves the
    // file in place and uninstall can be repeated.
    Systemctl({"disable", unit});
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) throw base::Error(base::Sprintf("Unable to remove %q: %s", path, ec.message()));
    Systemctl({"daemon-reload"});
    return;
  }
  if (action == "start" || action == "stop" || action == "restart") {
    Systemctl({std::string(action), unit});
    return;
  }
  throw base::Error(
      base::Sprintf("Unknown action %q. Valid actions: [\"start\" \"stop\" \"restart\" \"install\" "
                    "\"uninstall\"]",
                    action));
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void Service::BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Service::Run() {
  // The signals are taken before any thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  BlockStopSignals();
  const sigset_t set = StopSignals();
  start_();
  int sig = 0;
  // A signal that arrived during start_ is blocked and stays pending, so sigwait returns at once
  // and stop_ still runs. The wait is reached only when start_ returns.
  sigwait(&set, &sig);
  stop_();
}

}  // namespace vyro::cmd
