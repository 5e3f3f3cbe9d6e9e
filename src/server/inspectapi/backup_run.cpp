// The backup form and the runs it starts: backup and restore children of
// this program, uploads, and the restore of a database dump through psql.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <re2/re2.h>
#include <boost/url.hpp>

#include "api/baseconfig/base_config.h"
#include "api/utils/runlock.h"
#include "archive/gzip.h"
#include "archive/zip.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "core/config/config.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "db/systemconfig/systemconfig.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/answer/answer.h"
#include "server/execserver/process.h"
#include "server/inspectapi/backup_dir.h"

// Stands outside the namespaces because a declaration inside them would name a different variable
// from the C library's. ChildEnv reads it.
extern char** environ;

namespace vyro::inspectapi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The child gets its secrets in these variables and not as arguments, because a command line shows
// up in process listings and is also written to the logs here.
constexpr std::string_view kPasswordEnv = "VYROCTL_PASSWORD";
constexpr std::string_view kClientSecretEnv = "VYROCTL_CLIENT_SECRET";
constexpr std::string_view kServerPasswordEnv = "VYROCTL_SERVER_PASSWORD";
// The most console output of a child kept for its run log (its own log
// lines go to the log file directly); the newest part is kept.
constexpr size_t kMaxOutput = size_t{16} << 20;

// Headers must be set before WriteHeader sends them. With nosniff the browser keeps to text/plain,
// which matters because several messages quote form values back.
void Plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  // MaskedCommandLine passes secrets that may be empty. An empty search text would match at the
  // same position again and again, and the loop would not end.
  if (what.empty()) return s;
  std::string out;
  for (size_t at = 0;;) {
    const size_t found = s.find(what, at);
    if (found == std::string::npos) {
      out.append(s, at, std::string::npos);
      return out;
    }
    out.append(s, at, found - at);
    out += with;
    // Continues behind the match in the source text, so inserted text isn't searched again:
    // replacing "aa" by "***" in "aaa" gives "***a".
    at = found + what.size();
  }
}

// The password of the URL's user information as the URL writes it.
std::string UrlPassword(std::string_view url) {
  // Gives the percent-encoded form, "p%40ss" for the password "p@ss", since that is the text
  // masking has to find inside a URL. SplitUrlPassword gives the decoded form for the environment.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return "";
  return std::string(parsed->encoded_password());
}

// The URL without the password of its user information, and that password
// (decoded): the child gets it through its environment.
std::pair<std::string, std::string> SplitUrlPassword(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return {url, ""};
  // Copies the parsed view into an owning URL that can be edited. Only the password is taken out,
  // so the user name stays in the URL.
  boost::urls::url u = *parsed;
  std::string password(u.password());
  u.remove_password();
  return {std::string(u.buffer()), password};
}

// Owns one descriptor and closes it at the end of the scope. Copying is off because two owners
// would close the same number twice, and the second close could hit a descriptor opened in
// between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // Resetting to -1 makes a second reset, or the destructor after an early reset, do nothing.
    fd = -1;
  }
};

// The server's environment with the secrets of the run in place of any it
// holds; an empty secret is left out.
std::vector<std::string> ChildEnv(
    const std::vector<std::pair<std::string_view, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : set) {
      // The '=' right behind the name makes this an exact match: VYROCTL_PASSWORD replaces
      // "VYROCTL_PASSWORD=x" but leaves an entry such as "VYROCTL_PASSWORD_OLD=x" alone.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) {
    // An inherited entry of the same name was dropped above whatever the new value is, so an empty
    // secret leaves the variable unset in the child and doesn't let the server's own value
    // through.
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// The outcome of Spawn: either a positive pid and error 0, or pid 0 and the error number.
struct Spawned {
  pid_t pid = 0;
  int error = 0;
};

// Starts path with argv in dir; stdin, stdout and stderr as given.
Spawned Spawn(const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& dir, int in, int out,
              int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The descriptors the callers pass are opened close-on-exec. dup2 makes copies at 0, 1 and 2
  // without that flag, so the child keeps these three and loses the originals on exec.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // The folder changes in the child alone; the server's working directory is shared by its threads
  // and stays as it is. Relative names in the arguments are then resolved from dir.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // An ignored signal stays ignored across exec. The server ignores SIGPIPE, and without this
  // reset the child would start that way too.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  // The signal mask is inherited as well. If the spawning thread had SIGTERM blocked, the signal
  // from SignalChild would stay pending in the child instead of ending it.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 puts the child into a new process group of its own, so a Ctrl-C at the server's
  // terminal isn't delivered to it directly. Stopping it goes through the run's stop function.
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only with its flag here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // Both arrays hold pointers into path, args and env, so those strings must stay alive and
  // unchanged until posix_spawn returns. Each array ends with a null pointer, and argv[0] is the
  // path itself.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Spawned s;
  // The error comes back as the return value; errno isn't the place to look.
  s.error = ::posix_spawn(&s.pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The pid is unspecified after a failure, so it is cleared for the callers, which test for pid
  // <= 0.
  if (s.error != 0) s.pid = 0;
  return s;
}

// The state a run shares with its stop function.
struct RunState {
  std::mutex mu;
  // guarded by mu
  pid_t pid = 0;
  // Set before the child is reaped, or by Release when the run leaves early. Once it is true, pid
  // must not be signaled any more, because the system may reuse the number.
  bool ended = false;
  bool stopRequested = false;
};

// Signals the child once, while it has not been reaped.
void SignalChild(const global::Context& ctx, RunState& st, const std::string& logPath) {
  // The lock is held across the test and the kill, so the run can't mark the child as ended and
  // reap it between the two.
  std::lock_guard lock(st.mu);
  if (st.ended || st.pid <= 0) return;
  appendToLog(ctx, logPath,
              base::Sprintf("Signaling process %d to terminate...", static_cast<int64_t>(st.pid)));
  if (::kill(st.pid, SIGTERM) != 0) {
    appendToLog(ctx, logPath, base::Sprintf("Error signaling process %q", std::strerror(errno)));
  }
}

std::string TrimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A name ending in "-<number>" gets the number plus one, any other "-1".
std::string NextName(const std::string& name) {
  // The first group is greedy, so only the last number counts: "nightly" gives "nightly-1",
  // "nightly-9" gives "nightly-10" and "a-1-2" gives "a-1-3". Leading zeros are lost: "a-007"
  // gives "a-8".
  static const RE2 numbered(R"(^(.*-)([0-9]+)$)");
  std::string prefix, digits;
  if (RE2::FullMatch(name, numbered, &prefix, &digits)) {
    uint64_t n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number that doesn't fit 64 bits, or is the largest that does, can't be raised. The name
    // then gets "-1" appended like one without a number.
    if (ec == std::errc() && n < UINT64_MAX) return prefix + std::to_string(n + 1);
  }
  return name + "-1";
}

// The base URL without a trailing slash, for comparing.
std::string UrlKey(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Builds the line for logs only; the child is started from the argument list. Secrets are replaced
// wherever their text occurs, so a password "1000" would also hide the chunk size "1000".
std::string MaskedCommandLine(std::string_view exe, const std::vector<std::string>& args,
                              const utils::BackupOpts& opts) {
  std::string line(exe);
  for (const std::string& a : args) line += " " + a;
  for (const std::string& secret : {opts.Password, opts.ClientSecret, UrlPassword(opts.Url)}) {
    line = ReplaceAll(std::move(line), secret, "***");
  }
  return line;
}

// The folder and log names are relative to the backup root, which works because runVyroCLI starts
// the child there. LogFile must be filled in before this call.
std::vector<std::string> BackupArgs(const utils::BackupOpts& o) {
  const std::string server = SplitUrlPassword(o.Url).first + "/api/v1";
  std::vector<std::string> a = {"backup",  "--server", server,    "--login",       o.Login,
                                "--dir",   o.Name,     "--chunk", o.ChunkSize,     "--size",
                                "1000",    "--limit",  "0",       "--compression", "9",
                                "--purge", "--log",    o.LogFile};
  if (o.AllVersions) a.push_back("--all-versions");
  if (o.UseOauth2) {
    for (const std::string& s : {std::string("--client-id"), o.ClientId,
                                 std::string("--client-token-url"), o.ClientTokenUrl}) {
      a.push_back(s);
    }
  }
  return a;
}

std::vector<std::string> RestoreArgs(const utils::BackupOpts& o) {
  // The manifest is named relative to the backup root, like the log. Client id and token URL are
  // passed even when empty; the matching secret isn't among the arguments.
  std::vector<std::string> a = {"restore",
                                "--server",
                                SplitUrlPassword(o.Url).first + "/api/v1",
                                "--login",
                                o.Login,
                                "--manifest",
                                o.Name + "/manifest.json",
                                "--chunk",
                                o.ChunkSize,
                                "--client-id",
                                o.ClientId,
                                "--client-token-url",
                                o.ClientTokenUrl,
                                "--limit",
                                "0",
                                "--max-parallel-upload-files",
                                "4",
                                "--purge",
                                "--skip-constraints",
                                "--file-version",
                                o.FileVersion,
                                "--timeout-min",
                                "15",
                                "--log",
                                o.LogFile};
  // The form's choice maps to one or two options: "rput_leave_fast" becomes "--file-api uxo
  // --link-versions". An empty or unknown value adds nothing, so the child decides by its own
  // default.
  const std::string& f = o.FileAPI;
  if (f == "put" || f == "rput" || f == "rput_leave") {
    a.insert(a.end(), {"--file-api", f});
  } else if (f == "rput_leave_fast") {
    a.insert(a.end(), {"--file-api", "uxo", "--link-versions"});
  } else if (f == "rput_leave_versions") {
    a.insert(a.end(), {"--file-api", "rput_leave", "--link-versions"});
  }
  return a;
}

// With "db" and "db-1" taken, the loop goes from "db" to "db-1" and ends at "db-2". It checks the
// list the caller read and reserves nothing.
std::string FreeBackupName(std::string name, const utils::Backups& backups) {
  while (backups.ByName(name) != nullptr) name = NextName(name);
  return name;
}

void appendToLog(const global::Context& ctx, const std::string& path, std::string_view line) {
  global::Log(ctx).Debug().Str("Backup", path).Msg(line);
  // O_APPEND puts each write at the current end of the file. The child writes its own lines to the
  // same log, and a fixed offset would overwrite them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string text(line);
  text += '\n';
  bool ok = fd >= 0;
  for (size_t at = 0; ok && at < text.size();) {
    // A write may take just part of the text, or be interrupted by a signal before taking any; the
    // loop goes on from the first byte not yet written.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      at += static_cast<size_t>(n);
  }
  // Saved before close, which may change errno.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  // A failure goes to the server log and isn't thrown, so a run carries on and still reaps its
  // child when its log can't be written.
  if (!ok) {
    global::Log(ctx)
        .Error()
        .Err(base::Error(std::strerror(err)))
        .Msg(base::Sprintf("Error appending to %q", path));
  }
}

// Blocks until the child has ended, so it belongs in a background task. It throws for what goes
// wrong before the spawn: a name already running, no program path, no log folder, no pipe. A
// failed spawn and the child's own result go to the run log, and the call returns normally.
void runVyroCLI(const global::Context& ctx, const std::vector<std::string>& args,
                const utils::BackupOpts& opts, std::stop_token stop) {
  const std::string root = BackupDir();
  const std::string logPath = (fs::path(root) / opts.LogFile).string();
  // Shared because the stop function is handed to the registry and may run on another thread,
  // possibly when this call is already on its way out.
  auto st = std::make_shared<RunState>();
  // 1. One child per backup name: the test and the registration under one
  // hold of the registry's lock.
  const auto stopFn = [st, ctx, logPath] {
    {
      // The lock must be given up before SignalChild, which takes the same non-recursive mutex.
      // Later stops return here, so repeated requests don't repeat the signal.
      std::lock_guard lock(st->mu);
      if (st->ended || st->stopRequested) return;
      st->stopRequested = true;
    }
    SignalChild(ctx, *st, logPath);
  };
  // When the name is taken, the throw happens before Release exists, so the reservation of the
  // other run isn't released.
  if (!utils::ReserveRun(opts.Name, stopFn)) {
    throw base::Error(base::Sprintf(
        "Unable to start command for backup/restore %q, process already running", opts.Name));
  }
  struct Release {
    std::shared_ptr<RunState> st;
    std::string name;
    ~Release() {
      {
        std::lock_guard lock(st->mu);
        // Marked before the name is released: a stop arriving from here on finds the run ended and
        // sends no signal. This also covers the exits before a child exists.
        st->ended = true;
      }
      utils::ReleaseRun(name);
    }
  } release{st, opts.Name};

  // 2. This program.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw base::Wrap(base::Error(ec.message()),
                     base::Sprintf("Unable to start command for backup/restore %q", opts.Name));
  }
  // 4. The run log's folder.
  fs::create_directories(fs::path(logPath).parent_path(), ec);
  if (ec) {
    throw base::Wrap(base::Error(ec.message()),
                     base::Sprintf("Unable to create backup directory %q", logPath));
  }
  const std::string masked = MaskedCommandLine(exe.string(), args, opts);
  global::Log(ctx).Debug().Msg(base::Sprintf("Running cmd %q", masked));

  // 3, 7. The child: its secrets in its environment, output into a pipe.
  const std::vector<std::string> env =
      ChildEnv({{kPasswordEnv, opts.Password},
                {kClientSecretEnv, opts.ClientSecret},
                {kServerPasswordEnv, SplitUrlPassword(opts.Url).second}});
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    throw base::Error(base::Sprintf("Unable to start command for backup/restore %q: pipe: %s",
                                    opts.Name, std::strerror(errno)));
  }
  Fd outR(p[0]), outW(p[1]);
  // The child reads end of file from its standard input instead of sharing the server's.
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Spawned child;
  {
    // Spawning and storing the pid happen under one lock, so a stop sees either no child yet or
    // its real pid.
    std::lock_guard lock(st->mu);
    child = Spawn(exe.string(), args, env, root, devnull.fd, outW.fd, outW.fd);
    st->pid = child.pid;
  }
  // The server must close its own copy of the write end. While that is open, the read below would
  // not see end of file after the child exits.
  outW.reset();
  if (child.pid <= 0) {
    appendToLog(
        ctx, logPath,
        base::Sprintf("Error: %q Cmd: %q ",
                      "fork/exec " + exe.string() + ": " + std::strerror(child.error), masked));
    return;
  }
  // A stop that came before the spawn found pid 0 and signaled nothing, and later ones return
  // early because stopRequested is set. Checking the flag now passes that early stop on to the new
  // child.
  bool stopAsked = false;
  {
    std::lock_guard lock(st->mu);
    stopAsked = st->stopRequested;
  }
  if (stopAsked) SignalChild(ctx, *st, logPath);
  // 6. A stop of the task (the server's shutdown) stops the child as well.
  std::string output;
  char buf[64 << 10];
  for (;;) {
    pollfd pf{.fd = outR.fd, .events = POLLIN, .revents = 0};
    // The 200 ms limit lets the loop look at the stop token even while the child is silent.
    // Calling stopFn on each round is harmless, since it acts on the first call and returns at
    // once after that.
    const int n = ::poll(&pf, 1, 200);
    if (stop.stop_requested()) stopFn();
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    const ssize_t got = ::read(outR.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed, so output that is still in the pipe when the
    // child exits is read before the loop ends.
    if (got <= 0) break;
    output.append(buf, static_cast<size_t>(got));
    // Cuts back to the newest 16 MiB once the buffer passes 32 MiB. Waiting for twice the size
    // means the bytes are moved once per 16 MiB of new output and not on every read.
    if (output.size() > 2 * kMaxOutput) output.erase(0, output.size() - kMaxOutput);
  }
  // Waits for the end without reaping, so that a stop meanwhile never
  // signals a process id that was given to another process.
  siginfo_t info{};
  while (::waitid(P_PID, child.pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(st->mu);
    st->ended = true;  // 8.
  }
  int status = 0;
  // Reaps the child, after which its pid may be given out again. That is why ended was set first.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 9, 10.
  if (!output.empty()) {
    // appendToLog adds a newline of its own, so one at the end is dropped to avoid a blank line.
    if (output.back() == '\n') output.pop_back();
    appendToLog(ctx, logPath, output);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    appendToLog(ctx, logPath, base::Sprintf("Success: %q", masked));
  } else if (WIFEXITED(status)) {
    appendToLog(ctx, logPath,
                base::Sprintf("Error: %q Cmd: %q Exit code: %d",
                              "exit status " + std::to_string(WEXITSTATUS(status)), masked,
                              static_cast<int64_t>(WEXITSTATUS(status))));
  } else {
    // A child ended by a signal has no exit code, so -1 is logged: after SIGTERM the entry reads
    // "signal: terminated" with exit code -1.
    const char* sig = WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "unknown";
    appendToLog(ctx, logPath,
                base::Sprintf("Error: %q Cmd: %q Exit code: %d",
                              std::string("signal: ") + base::AsciiLower(sig ? sig : "unknown"),
                              masked, static_cast<int64_t>(-1)));
  }
}

void apiBackupStart(const global::Context& ctx, utils::BackupOpts opts, std::stop_token stop) {
  // Set before BackupArgs is called, since the arguments contain it, and runVyroCLI builds its own
  // path from the same value.
  opts.LogFile = opts.Name + "/backup.log";
  runVyroCLI(ctx, BackupArgs(opts), opts, stop);
}

void apiRestoreStart(const global::Context& ctx, utils::BackupOpts opts, std::stop_token stop) {
  opts.LogFile = opts.Name + "/restore.log";
  runVyroCLI(ctx, RestoreArgs(opts), opts, stop);
}

// Takes the password out of a connection string so that it can travel in PGPASSWORD and not on
// psql's command line. Handles both the URI form and the key=value form, and returns the rest with
// the decoded password, which is empty if there was none.
std::pair<std::string, std::string> SplitDSNPassword(std::string_view dsn) {
  std::string text(dsn);
  static const RE2 scheme(R"(^[A-Za-z][A-Za-z0-9+.\-]*://)");
  if (RE2::PartialMatch(text, scheme)) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return {text, ""};
    boost::urls::url u = *parsed;
    std::string password = u.has_password() ? std::string(u.password()) : std::string();
    u.remove_password();
    auto params = u.params();
    for (auto it = params.begin(); it != params.end();) {
      // A password parameter in the query overrides the one in the user information, and the last
      // of several wins. All of them are removed from the text.
      if ((*it).key == "password") {
        password = (*it).value;
        // erase returns the position after the removed parameter, so advancing as well would skip
        // one.
        it = params.erase(it);
      } else {
        ++it;
      }
    }
    return {std::string(u.buffer()), password};
  }
  // key=value: a quoted value may hold blanks and escaped quotes.
  static const RE2 quoted(R"((^|\s)password\s*=\s*'((?:[^'\\]|\\.)*)'?\s*)");
  static const RE2 plain(R"((^|\s)password\s*=\s*([^\s']\S*)\s*)");
  std::string lead, value;
  std::string password;
  if (RE2::PartialMatch(text, quoted, &lead, &value)) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash stands for the character after it: the quoted value a\'b yields a'b.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    password = unescaped;
    RE2::GlobalReplace(&text, quoted, R"(\1)");
  } else if (RE2::PartialMatch(text, plain, &lead, &value)) {
    password = value;
    RE2::GlobalReplace(&text, plain, R"(\1)");
  }
  return {std::string(base::TrimSpace(text)), password};
}

// Returns the work as a function for the purge to run. Context and backup are captured by value,
// so it doesn't depend on the caller's variables. It logs a failure and throws it on, which lets
// the caller skip the steps that follow a good restore.
std::function<void()> setupDBCallbackRestore(const global::Context& ctx,
                                             const utils::Backup& backup) {
  return [ctx, backup] {
    const auto fail = [&](const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Error running psql");
      // Rethrows the exception being handled, so this helper may be called only from within a
      // catch block.
      throw;
    };
    try {
      const auto start = std::chrono::steady_clock::now();
      std::ifstream file(backup.DBfile, std::ios::binary);
      if (!file) {
        throw base::Error(base::Sprintf("open %s: %s", backup.DBfile, std::strerror(errno)));
      }
      archive::GzipReader dump(file);
      const std::string logPath = (fs::path(backup.Dir) / "restore.log").string();
      Fd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      if (log.fd < 0) {
        throw base::Error(base::Sprintf("open %s: %s", logPath, std::strerror(errno)));
      }
      // Without the signal task: the server keeps its own orderly stop.
      utils::CreateRunLock("psql", backup.Dir, logPath, {}, false);
      // Declared after the lock is taken: the lock is removed on every way out from here, but not
      // when CreateRunLock itself throws.
      struct Unlock {
        ~Unlock() { utils::RemoveRunLock(); }
      } unlock;
      const database::ConfigDB& db = global::G().Config.Section(database::kDBSection);
      const auto [conninfo, password] = SplitDSNPassword(db.DSN);
      const std::string psql = execserver::LookPath("psql");
      const std::vector<std::string> args = {conninfo, "--set", "ON_ERROR_STOP=1"};
      // The command as it may appear in logs, built from LoggableDSN and not from conninfo.
      // ON_ERROR_STOP makes psql exit with an error at the first failing statement, where by
      // default it would go on.
      const std::string shown = "psql " + db.LoggableDSN() + " --set ON_ERROR_STOP=1";
      global::Log(ctx).Debug().Msg(base::Sprintf("Running cmd %q", shown));
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0)
        throw base::Error(std::string("pipe: ") + std::strerror(errno));
      Fd inR(p[0]), inW(p[1]);
      const Spawned child = Spawn(psql, args, ChildEnv({{"PGPASSWORD", password}}), backup.Dir,
                                  inR.fd, log.fd, log.fd);
      // With the server's copy of the read end closed, psql holds the last one. If it exits early
      // the next write fails; otherwise the feeding could block for good on a full pipe.
      inR.reset();
      if (child.pid <= 0) {
        throw base::Error("fork/exec " + psql + ": " + std::strerror(child.error));
      }
      // psql may stop reading early (ON_ERROR_STOP): a broken pipe ends the
      // feeding, and its exit status tells why.
      std::string writeError;
      char buf[64 << 10];
      try {
        // The purge keeps the instance record table for the other processes
        // of the instance; the dump brings its own rows for it.
        const std::string_view clear = "DELETE FROM \"systemconfig\";\n";
        for (size_t at = 0; at < clear.size();) {
          const ssize_t n = ::write(inW.fd, clear.data() + at, clear.size() - at);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) throw base::Error(std::string("write: ") + std::strerror(errno));
          at += static_cast<size_t>(n);
        }
        while (dump) {
          dump.read(buf, sizeof buf);
          // The last block is usually shorter than the buffer. Its bytes are counted and written
          // before the loop tests the stream again.
          const std::streamsize got = dump.gcount();
          if (got <= 0) break;
          // SIGPIPE is ignored process-wide: a closed pipe gives EPIPE.
          for (std::streamsize at = 0; at < got;) {
            const ssize_t n = ::write(inW.fd, buf + at, static_cast<size_t>(got - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw base::Error(std::string("write: ") + std::strerror(errno));
            at += n;
          }
        }
      } catch (const std::exception& e) {
        writeError = e.what();
      }
      // Closing the pipe is what tells psql that its input has ended. Without it psql would wait
      // for more and the wait below would not return.
      inW.reset();
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw base::Error(WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : std::string("signal: killed"));
      }
      // Reached when psql itself succeeded: an unreadable dump or a failed write still counts as a
      // failure, because psql may have seen just the first part of the input.
      if (!writeError.empty()) throw base::Error(writeError);
      global::Log(ctx).Info().Msg(base::Sprintf("Success running cmd %q", shown));
      const std::string done =
          base::Sprintf("Command done. Took: %s\n",
                        base::DurationString(std::chrono::steady_clock::now() - start));
      [[maybe_unused]] const ssize_t n = ::write(log.fd, done.data(), done.size());
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      fail(e);
    }
  };
}

void apiRestoreDBStart(const Hooks& h, const utils::Backup& backup) {
  base::Recover([&] {
    global::Context ctx = global::G().LogContext(global::Context(), "backup");
    // The callback, the purge and the storage choice all use this context, filled before anything
    // is deleted. The PurgeStorage setting is thus read while the old configuration is still
    // there.
    ctx = h.CacheContext(ctx);
    const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
    const bool withStorage = bc != nullptr && bc->PurgeStorage;
    try {
      h.PurgeWith(ctx, setupDBCallbackRestore(ctx, backup), withStorage);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Error running RestoreDB");
      // After a failed purge or restore neither the cache ID is raised nor the index rebuilt.
      return;
    }
    // Comes before the second CacheContext, which starts from an empty context, so the reindex
    // doesn't work with values carried over from before the restore.
    systemconfig::IncCacheID();
    ctx = h.CacheContext(global::G().LogContext(global::Context(), "backup"));
    try {
      h.Reindex(ctx, true);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Error running RestoreDB [reindex]");
    }
  });
}

// Checks the form step by step, answers a bad one with plain text, and leaves the long work to a
// background task. An upload is the exception: it is handled within the request and answered with
// JSON instead of the redirect.
void inspectBackupPOST(const Hooks& h, const global::Context& reqCtx, http::Request& req,
                       http::ResponseWriter& w) {
  // 1.
  const global::Context ctx = global::G().LogContext(reqCtx, "backup");
  // 2.
  http::Form form;
  try {
    if (!base::AsciiLower(req.Headers.Get("Content-Type")).starts_with("multipart/form-data")) {
      throw base::Error("request Content-Type isn't multipart/form-data");
    }
    form = http::ParseForm(req);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    Plain(w, 400, e.what());
    return;
  }
  const auto value = [&](std::string_view name) { return std::string(form.Value(name)); };
  const std::string action = value("action");
  std::string name = value("name");
  std::string url = TrimSpace(value("url"));
  std::string login = TrimSpace(value("login"));
  std::string password = TrimSpace(value("password"));
  std::string clientId = TrimSpace(value("clientId"));
  std::string clientSecret = TrimSpace(value("clientSecret"));
  std::string clientTokenUrl = TrimSpace(value("clientTokenUrl"));
  const std::string oauth = value("oauth");
  // 3, 4.
  const instanceInfo info = InstanceInfo(ctx, false);
  if (action == "Backup" || action == "Restore") {
    // The instance's own credentials go only to the instance itself.
    const bool own = url.empty() || UrlKey(url) == UrlKey(info.Url) ||
                     UrlKey(url) == UrlKey(global::G().Config.Vyro.ExternalURL);
    if (url.empty()) url = info.Url;
    // The stored password is used together with the stored login. If the form names another login
    // and leaves the password empty, it stays empty.
    if (own && login.empty()) {
      login = info.Login;
      if (password.empty()) password = info.Password;
    }
    if (!oauth.empty()) {
      if (own && clientId.empty()) clientId = info.ClientId;
      if (own && clientSecret.empty()) clientSecret = info.ClientSecret;
      auto parsed = boost::urls::parse_uri_reference(url);
      if (!parsed) {
        Plain(w, 400, base::Sprintf("backup url %q invalid: %s", url, parsed.error().message()));
        return;
      }
      boost::urls::url u = *parsed;
      // The token URL is derived from the backup URL and replaces any value from the form, so the
      // client secret goes to the same host as the backup request. User name and password are cut
      // out of it.
      u.remove_userinfo();
      u.set_path("/api/oauth2/token");
      clientTokenUrl = std::string(u.buffer());
    }
    if (name.empty()) name = info.Name;
  }
  // 5.
  if (name.empty()) {
    Plain(w, 400, "Name of backup required.");
    return;
  }
  // Tested before the name becomes part of a folder path, a log path and the child's arguments.
  // The renaming further down just adds "-" and digits, so the result still fits the rule.
  if (!utils::IsPlainBackupName(name)) {
    Plain(
        w, 400,
        base::Sprintf("Backup name %q invalid: use letters, digits, \".\", \"_\" and \"-\"", name));
    return;
  }
  // 6.
  const std::string root = BackupDir();
  if (root.empty()) {
    Plain(w, 400, "No backup directory configured");
    return;
  }
  utils::Backups backups;
  try {
    backups = utils::GetBackups(root);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    Plain(w, 400, e.what());
    return;
  }
  // 7, 8.
  const utils::Backup* found = nullptr;
  // These two create something new and step aside to a free name. Every other action needs an
  // existing backup, so found isn't null after the else branch.
  if (action == "Backup" || action == "Upload") {
    name = FreeBackupName(name, backups);
  } else {
    found = backups.ByName(name);
    if (found == nullptr) {
      Plain(w, 404, "404 page not found");
      return;
    }
  }
  // 9.
  utils::BackupOpts opts;
  opts.Name = name;
  opts.Url = url;
  opts.Login = login;
  opts.Password = password;
  opts.ChunkSize = value("chunk").empty() ? "1000" : value("chunk");
  opts.ClientId = clientId;
  opts.ClientSecret = clientSecret;
  opts.ClientTokenUrl = clientTokenUrl;
  if (action == "Upload") {
    const auto it = form.Files.find("zip");
    if (it == form.Files.end() || it->second.empty()) {
      Plain(w, 400, "http: no such file");
      return;
    }
    const http::FormFile& upload = *it->second.front();
    std::string base = upload.Filename;
    // Some browsers send a whole path, and either kind of slash may separate it:
    // "C:\tmp\db.sql.gz" gives "db.sql.gz", whose extension is ".gz". The comparison is
    // case-sensitive, so ".GZ" is refused.
    if (const size_t slash = base.find_last_of("/\\"); slash != std::string::npos) {
      base = base.substr(slash + 1);
    }
    const size_t dot = base.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    if (ext != ".gz" && ext != ".zip") {
      Plain(w, 400, base::Sprintf("Unsupported extension for uploads: %q", ext));
      return;
    }
    const fs::path dir = fs::path(root) / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      Plain(w, 400, base::Sprintf("mkdir %s: %s", dir.string(), ec.message()));
      return;
    }
    // A failed upload keeps nothing.
    const auto drop = [&] { fs::remove_all(dir, ec); };
    if (ext == ".gz") {
      try {
        const std::unique_ptr<std::istream> in = upload.Open();
        const fs::path target = dir / base;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out)
          throw base::Error(base::Sprintf("open %s: %s", target.string(), std::strerror(errno)));
        out << in->rdbuf();
        out.close();
        // Checked after close, because the last buffered bytes are written there. An empty upload
        // fails here too: inserting a stream buffer that yields no characters sets the failbit.
        if (!out || in->bad())
          throw base::Error(base::Sprintf("write %s: failed", target.string()));
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        drop();
        Plain(w, 500, e.what());
        return;
      }
    } else {
      try {
        const std::unique_ptr<std::istream> in = upload.Open();
        archive::UnpackZipFile(dir.string(), *in);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        drop();
        Plain(w, 400, e.what());
        return;
      }
    }
    answer::WriteJSON(w, req, 200, boost::json::value{{"status", "ok"}});
    return;
  }
  if (action == "Backup") {
    opts.AllVersions = value("allVersions") == "1";
    opts.UseOauth2 = oauth == "1";
    // The task outlives the request, so it takes copies of the context and the options. Its stop
    // token reaches runVyroCLI, which passes a stop on to the child.
    tasks::Go(ctx, "backup " + name, [ctx, opts](std::stop_token stop) {
      try {
        apiBackupStart(ctx, opts, stop);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Error().Err(e).Str("Backup", opts.Name).Msg("Backup not started");
      }
    });
  } else if (action == "Restore") {
    opts.FileAPI = value("file-api");
    opts.FileVersion = value("file-version");
    tasks::Go(ctx, "restore " + name, [ctx, opts](std::stop_token stop) {
      try {
        apiRestoreStart(ctx, opts, stop);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Error().Err(e).Str("Backup", opts.Name).Msg("Restore not started");
      }
    });
  } else if (action == "RestoreDB") {
    const std::optional<database::Dialect> dialect = database::DialectOf(info.DBdriver);
    if (dialect == database::Dialect::kSqlite) {
      Plain(w, 400, "Unable to restore into sqlite3 backend");
      return;
    }
    // Refused before the purge, which would leave an empty instance.
    if (found->Type != "DB" || found->DBfile.empty()) {
      Plain(w, 400, base::Sprintf("Backup %q holds no database dump", name));
      return;
    }
    // An unknown driver gives an empty optional, which also differs from kPostgres and is refused
    // here.
    if (dialect != database::Dialect::kPostgres) {
      Plain(w, 400, base::Sprintf("Unable to restore into %s backend", info.DBdriver));
      return;
    }
    try {
      // The path found is dropped, as the callback looks it up again. Asking now reports a missing
      // psql before the purge has deleted anything.
      execserver::LookPath("psql");
    } catch (const std::exception& e) {
      Plain(w, 400, base::Sprintf("Unable to run psql: %s", e.what()));
      return;
    }
    // found points into the local backups list, which is gone when this function returns, so the
    // task gets its own copy.
    const utils::Backup copy = *found;
    tasks::Go(ctx, "restoredb " + name, [h, copy](std::stop_token) { apiRestoreDBStart(h, copy); });
  } else {
    throw base::Panic("Unknown action");
  }
  // 10.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Replaces the last path part: "/x/backup" with the name "db-1" leads to "/x/backup/db-1/". Uses
  // the name after a possible renaming, so the page shown is that of the new run. Without any
  // slash, npos + 1 wraps to 0 and the prefix is empty.
  const size_t slash = req.Path.rfind('/');
  w.Header().Set("Location", req.Path.substr(0, slash + 1) + "backup/" + name + "/");
  w.WriteHeader(302);
}

}  // namespace vyro::inspectapi
