// Benchmark support: a PostgreSQL cluster confined to cores of its own. A
// figure of a server that waits on PostgreSQL is set as much by the
// cluster's cores as by its own; unpinned, the cluster takes whatever
// cores the scheduler gives it, and the figure does not reproduce.
//
// PinPostgres binds the cluster of a data source to the cores: the
// postmaster (whose children fork from it and inherit its cores from then
// on) and every process it has started already (backends, writers,
// launchers). Needs the right to set those processes' affinity: the same
// user, or root.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rowsmith/rowsmith.h"

#include "wrk.h"

namespace vyro::bench {

// The parent of process pid (0 when unknown).
inline pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command: state, then the parent's id.
  char state = 0;
  int parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// Binds the cluster of the data source to the cores; the number of its
// processes bound, 0 when none could be (the reason on stderr).
inline int PinPostgres(const std::string& dsn, const std::string& cores) {
  auto db = rowsmith::Open("postgres", dsn);
  std::vector<int64_t> backend;
  db->Query(rowsmith::Context{}, backend, "SELECT pg_backend_pid()");
  db->Close();
  if (backend.empty()) return 0;
  const pid_t postmaster = ParentOf(static_cast<pid_t>(backend[0]));
  if (postmaster <= 1) {
    std::fprintf(stderr, "PostgreSQL: no postmaster found above backend %lld\n",
                 static_cast<long long>(backend[0]));
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : Cores::Parse(cores)) CPU_SET(c, &set);
  std::vector<pid_t> pids{postmaster};
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0 && ParentOf(pid) == postmaster) pids.push_back(pid);
    }
    closedir(d);
  }
  int bound = 0;
  for (pid_t pid : pids) {
    if (sched_setaffinity(pid, sizeof set, &set) == 0) {
      ++bound;
    } else {
      std::perror(("PostgreSQL: binding process " + std::to_string(pid)).c_str());
    }
  }
  return bound;
}

}  // namespace vyro::bench
