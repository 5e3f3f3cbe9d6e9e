#include "server/execserver/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/error.h"

namespace vyro::execserver {

namespace {

constexpr size_t kMaxStderr = size_t{16} << 20;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw base::Error(std::string("pipe: ") + std::strerror(errno));
  r.fd = p[0];
  w.fd = p[1];
}

std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string s = name ? name : "unknown";
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + s;
}

}  // namespace

std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) -> int {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
    return 0;
  };
  if (name.find('/') != std::string::npos) {
    if (int err = executable(name)) {
      throw base::Error("stat " + name + ": " + std::strerror(err));
    }
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (executable(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw base::Error("exec: \"" + name + "\": executable file not found in $PATH");
}

ProcessResult RunProcess(const ProcessSpec& spec) {
  ProcessResult res;
  Fd inR, inW, outR, outW, errR, errW, devnull;
  if (spec.Stdin) {
    makePipe(inR, inW);
  } else {
    devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  makePipe(outR, outW);
  makePipe(errR, errW);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, spec.Stdin ? inR.fd : devnull.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  // Nothing else of the server reaches the program: descriptors opened
  // without close-on-exec (the listeners' sockets among them) would keep
  // the server's ports bound while a job outlives a stopped server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that a kill at the deadline reaches what the
  // program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv, envp;
  for (const auto& a : spec.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, spec.Path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.Error = "fork/exec " + spec.Path + ": " + std::strerror(rc);
    return res;
  }
  res.Started = true;
  inR.reset();
  outW.reset();
  errW.reset();
  devnull.reset();

  std::jthread feeder;
  if (spec.Stdin) {
    feeder = std::jthread([&spec, fd = std::exchange(inW.fd, -1)] {
      std::string buf(64 * 1024, '\0');
      try {
        while (true) {
          const size_t n = spec.Stdin(buf.data(), buf.size());
          if (n == 0) break;
          size_t off = 0;
          while (off < n) {
            const ssize_t w = ::write(fd, buf.data() + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              off = n + 1;
              break;
            }
            off += size_t(w);
          }
          if (off > n) break;  // the program no longer reads
        }
      } catch (const std::exception&) {
        // An input that breaks off ends the program's input there.
      }
      ::close(fd);
    });
  }

  bool killed = false;
  auto kill = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };
  std::string buf(64 * 1024, '\0');
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    int timeout = -1;
    if (spec.Deadline && !killed) {
      const auto left = *spec.Deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        res.TimedOut = true;
        kill();
        continue;
      }
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    }
    pollfd fds[2];
    int nfds = 0;
    if (outOpen) fds[nfds++] = {outR.fd, POLLIN, 0};
    if (errOpen) fds[nfds++] = {errR.fd, POLLIN, 0};
    const int pr = ::poll(fds, nfds, timeout);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      const bool isOut = fds[i].fd == outR.fd;
      if (n <= 0) {
        (isOut ? outOpen : errOpen) = false;
        continue;
      }
      if (!isOut) {
        // Standard error is held in memory: what comes beyond the bound is
        // read and dropped.
        if (res.Stderr.size() < kMaxStderr) {
          res.Stderr.append(buf.data(), std::min(size_t(n), kMaxStderr - res.Stderr.size()));
        }
        continue;
      }
      if (!spec.Stdout || !res.Error.empty()) continue;
      try {
        spec.Stdout(std::string_view(buf.data(), size_t(n)));
      } catch (const std::exception& e) {
        res.Error = e.what();
        kill();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that ended leaves the input thread's writes failing, so the
  // join waits at most for the source's next piece.
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(status)) {
    res.Exited = true;
    res.ExitCode = WEXITSTATUS(status);
    if (res.ExitCode != 0 && res.Error.empty())
      res.Error = "exit status " + std::to_string(res.ExitCode);
  } else if (WIFSIGNALED(status)) {
    res.Exited = true;
    res.ExitCode = -1;
    if (res.Error.empty()) res.Error = signalText(WTERMSIG(status));
  }
  if (res.TimedOut && res.Error.empty()) res.Error = "signal: killed";
  return res;
}

}  // namespace vyro::execserver
