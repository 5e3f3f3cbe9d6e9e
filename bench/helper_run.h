// Benchmark support for the helper programs: one program run to its end as
// its own process, with standard input and output from and to files, timed
// on the wall clock, with the peak resident memory of that process alone
// (its VmHWM, sampled until it ends, so that the outside programs it starts
// do not count). Also percentiles of a list of times.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyro::bench {

struct HelperRun {
  double seconds = 0;
  long peakKb = 0;  // VmHWM of the process itself
  int exit = -1;
};

struct HelperSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env = {};  // added NAME=value entries
  std::string stdinPath = "/dev/null";
  std::string stdoutPath = "/dev/null";
};

inline long VmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

inline HelperRun RunHelper(const HelperSpec& spec) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, spec.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, spec.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  HelperRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  for (;;) {
    // Sampled while it runs: VmHWM only grows, and a zombie has none.
    r.peakKb = std::max(r.peakKb, VmHwmKb(pid));
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace vyro::bench
