// utils test runs: a helper program run to its end as the exec server runs
// it, with its own environment changes, working directory and standard
// input, standard output and standard error kept apart. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyro::utils::test {

struct RunResult {
  int exit = -1;
  std::string out;
  std::string err;
};

struct RunSpec {
  std::vector<std::string> argv;
  // NAME=value to set, or NAME alone to remove from the environment.
  std::vector<std::string> env = {};
  std::string input = {};
  std::string dir = {};
};

inline RunResult RunProgram(const RunSpec& spec) {
  signal(SIGPIPE, SIG_IGN);  // a program that stops reading its input
  RunResult r;
  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : spec.env) replaced |= x.substr(0, x.find('=')) == name;
    // The helpers read no VYRO_ variable but their own; the test harness's
    // must not reach them by chance.
    if (!replaced && !name.starts_with("VYRO_CMD_") && name != "VYRO_METADATA_BLURHASH") {
      envStore.push_back(entry);
    }
  }
  for (const auto& x : spec.env) {
    if (x.find('=') != std::string::npos) envStore.push_back(x);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = "cannot start " + spec.argv[0];
    return r;
  }
  auto drain = [](int fd, std::string& s) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  std::thread errReader(drain, err[0], std::ref(r.err));
  std::thread writer([&] {
    size_t done = 0;
    while (done < spec.input.size()) {
      const ssize_t w = write(in[1], spec.input.data() + done, spec.input.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(in[1]);
  });
  drain(out[0], r.out);
  errReader.join();
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vyro::utils::test
