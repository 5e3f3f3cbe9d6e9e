#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/sprintf.h"

extern char** environ;

namespace vyro::utils {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGPIPE:
      return "broken pipe";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    default: {
      const char* d = strsignal(sig);
      return d != nullptr ? d : base::Sprintf("signal %d", sig);
    }
  }
}

// Ignoring SIGPIPE once makes a write to a reader that went away an EPIPE
// error instead of the end of this process.
void ignoreSigpipe() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

std::string CommandLine(const std::string& prog, const std::vector<std::string>& args) {
  std::string s = prog;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

Child::~Child() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Start(const ChildSpec& spec) {
  ignoreSigpipe();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Pipe ends of the child (closed here after the start) and of this side.
  int childEnds[3] = {-1, -1, -1};
  int* ours[3] = {&in_, &out_, &err_};
  const StreamSpec* streams[3] = {&spec.In, &spec.Out, &spec.Err};
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    if (i == 2 && spec.ErrToOut) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      continue;
    }
    switch (streams[i]->Mode) {
      case StreamMode::kNull:
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamMode::kInherit:
        break;
      case StreamMode::kFd:
        posix_spawn_file_actions_adddup2(&fa, streams[i]->Fd, i);
        break;
      case StreamMode::kPipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
          ok = false;
          break;
        }
        childEnds[i] = i == 0 ? p[0] : p[1];
        *ours[i] = i == 0 ? p[1] : p[0];
        posix_spawn_file_actions_adddup2(&fa, childEnds[i], i);
        break;
      }
    }
  }
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.Dir.c_str());

  std::vector<std::string> argStore;
  argStore.push_back(spec.Prog);
  argStore.insert(argStore.end(), spec.Args.begin(), spec.Args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // An added entry replaces the inherited one of its name.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : spec.Env) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) envStore.emplace_back(entry);
  }
  envStore.insert(envStore.end(), spec.Env.begin(), spec.Env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ok ? 0 : errno;
  pid_t pid = -1;
  if (ok) rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  for (int& fd : childEnds) closeFd(fd);
  if (rc != 0) {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    if (spec.Prog.find('/') == std::string::npos && rc == ENOENT) {
      throw base::Error(base::Sprintf("exec: %q: executable file not found in $PATH", spec.Prog));
    }
    throw base::Error(base::Sprintf("fork/exec %s: %s", spec.Prog, std::strerror(rc)));
  }
  pid_ = pid;
}

int Child::TakeStdin() { return std::exchange(in_, -1); }
int Child::TakeStdout() { return std::exchange(out_, -1); }
int Child::TakeStderr() { return std::exchange(err_, -1); }

ExitState Child::Wait() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  ExitState st;
  if (pid_ <= 0) {
    st.Error = "exec: not started";
    return st;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    st.Exited = true;
    st.Code = WEXITSTATUS(status);
    if (st.Code != 0) st.Error = base::Sprintf("exit status %d", st.Code);
  } else if (WIFSIGNALED(status)) {
    st.Error = "signal: " + signalName(WTERMSIG(status));
  }
  return st;
}

Collected RunCollect(ChildSpec spec) {
  spec.In.Mode = StreamMode::kNull;
  spec.Out.Mode = StreamMode::kPipe;
  if (!spec.ErrToOut) spec.Err.Mode = StreamMode::kPipe;
  Child c;
  c.Start(spec);
  Collected r;
  const int outFd = c.TakeStdout();
  const int errFd = c.TakeStderr();
  std::thread errReader;
  if (errFd >= 0) {
    errReader = std::thread([&r, errFd] {
      ReadAll(errFd, r.Stderr);
      close(errFd);
    });
  }
  ReadAll(outFd, r.Stdout);
  close(outFd);
  if (errReader.joinable()) errReader.join();
  r.State = c.Wait();
  return r;
}

}  // namespace vyro::utils
