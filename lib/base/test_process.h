// base test process support: outside programs started with an argument
// vector, run to their end or kept in the background, and a free loopback
// port. Test code only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace base::test {

// The environment for a child: this process's without its VYRO_ variables
// (the program refuses those that name no setting, such as the test
// harness's VYRO_TEST_*), and the extra NAME=value entries.
class ChildEnv {
 public:
  explicit ChildEnv(std::vector<std::string> extra = {}) : entries_(std::move(extra)) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VYRO_")) entries_.emplace_back(*e);
    }
    for (std::string& e : entries_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

struct Result {
  int exit = -1;
  std::string out;  // standard output and error
};

// Runs the program to its end; stdin is empty.
inline Result Run(const std::vector<std::string>& argv, const std::string& input = {}) {
  Result r;
  int outPipe[2], inPipe[2];
  if (pipe(outPipe) != 0 || pipe(inPipe) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, inPipe[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(inPipe[1]);
    r.out = "cannot start " + argv[0];
    return r;
  }
  if (!input.empty()) {
    ssize_t ignored = write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(inPipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A program running in the background until the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// What op (bind or connect) does with a new TCP socket and the loopback
// address of the port; the socket is closed again.
template <class Op>
bool LoopbackSocketTo(uint16_t port, Op op) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool done = op(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  return done;
}

// Whether the loopback port can be bound now.
inline bool PortIsFree(uint16_t port) {
  return LoopbackSocketTo(
      port, [](int fd, const sockaddr* a, socklen_t n) { return bind(fd, a, n) == 0; });
}

// Whether a connection to the loopback port is accepted: a server is
// ready once it listens, which comes after it has bound the port (a port
// that is no longer free may still refuse connections for a moment).
inline bool PortAccepts(uint16_t port) {
  return LoopbackSocketTo(
      port, [](int fd, const sockaddr* a, socklen_t n) { return connect(fd, a, n) == 0; });
}

// A loopback port that was free a moment ago together with the port after
// it, for a program that listens on both, possibly long after the pick. The
// pair lies below the kernel's ephemeral range, so the many sockets of
// parallel tests that bind port 0 cannot take it meanwhile.
inline uint16_t FreePortPair() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  constexpr int kFirst = 10000;
  const int span = low - 2 - kFirst;
  if (span <= 0) {
    for (;;) {
      const uint16_t port = FreePort();
      if (port != 65535 && PortIsFree(static_cast<uint16_t>(port + 1))) return port;
    }
  }
  unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
  for (;;) {
    seed = seed * 1103515245u + 12345u;
    const auto port = static_cast<uint16_t>(kFirst + static_cast<int>((seed >> 8) % span));
    if (PortIsFree(port) && PortIsFree(static_cast<uint16_t>(port + 1))) return port;
  }
}

}  // namespace base::test
