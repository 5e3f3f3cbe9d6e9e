// bench/backup: `vyro backup` of --objects books of the book fixture (six
// values, one link, one or two tags, in the fixture's pools; the fixture's
// authors are written and counted too) and 100 collections from the real `vyro server` on SQLite
// and on PostgreSQL, without and with --compression 1, page size 100 (the default --chunk).
//
// Baseline: the same object pages (same object type, page size, "format"
// "long", one connection per request) fetched by libcurl alone on the
// client cores and written unchanged to a file. The backup process and the
// baseline alternate, VYRO_BENCH_ROUNDS pairs (3), medians; "of bare" is
// the backup's rate of objects as a share of the baseline's, the target
// 0.5. The backup's rate counts its whole run (base types, pools and
// collections included). Its peak resident memory (the process's maximum
// resident set) is measured by a backup cut at 10,000 objects per object
// type (--limit) and by the whole ones of the rounds (their largest); the
// whole may hold at most 64 MB more.
//
// After the fill the server is restarted with its index workers off, so
// that the fill's index backlog does not load the timed runs. With
// VYRO_BENCH_LOCK set, the fill runs on VYRO_BENCH_FILL_CORES and only the
// timed runs of each compression hold that lock file (flock) and the
// benchmark cores, as with VYRO_BENCH_LOCK=/tmp/benchcores.lock
// VYRO_BENCH_FILL_CORES=0-6 VYRO_BENCH_SERVER_CORES=12-13
// VYRO_BENCH_CLIENT_CORES=14 backup_bench.
//
// Settings (environment): VYRO_BENCH_SERVER_CORES (13), VYRO_BENCH_CLIENT_CORES
// (14, the backup process and the baseline), VYRO_BENCH_FILL_CORES (the
// server cores), VYRO_BENCH_LOCK (none), VYRO_BENCH_COMPRESSION ("0,1"),
// VYRO_BENCH_AUTHORS (10,000), VYRO_BENCH_ROUNDS (3), VYRO_BENCH_BINARY,
// VYRO_TEST_PG_DSN (scripts/test-servers). Command line: --objects=N
// (100,000), --db=sqlite3,postgres.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace backup_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 0.5;
constexpr double kMemoryLimitMiB = 64;
constexpr int kCollections = 100;
constexpr int kPageSize = 100;

struct Run {
  double seconds = 0;
  double peakMiB = 0;
};

// One `vyro backup` process into a fresh directory: wall time and the
// maximum resident set the kernel reports for it.
Run Backup(bench::VyroProcess& vyro, const fs::path& out, int compression, int64_t limit) {
  fs::remove_all(out);
  std::vector<std::string> args{"taskset",
                                "-c",
                                Env("VYRO_BENCH_CLIENT_CORES", std::string("14")),
                                Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                                "backup",
                                "--server",
                                vyro.Url("/api/v1"),
                                "-l",
                                "root",
                                "-p",
                                vyro.RootPassword(),
                                "--client-id",
                                "vyro-cli",
                                "--client-secret",
                                vyro.ClientSecret(),
                                "--client-token-url",
                                vyro.Url("/api/oauth2/token"),
                                "--dir",
                                out.string(),
                                "--chunk",
                                std::to_string(kPageSize),
                                "--compression",
                                std::to_string(compression),
                                "--limit",
                                std::to_string(limit)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (out.parent_path() / "backup.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "taskset", &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start vyro backup");
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("vyro backup failed; its log:\n" + bench::ReadFile(log));
  }
  return r;
}

// The same pages of each object type (the authors and the books the
// backup writes) fetched and written unchanged to one file.
double Bare(const std::string& base, const std::string& token,
            const std::vector<std::pair<std::string, int64_t>>& types, const fs::path& file) {
  const http::client::Client client(http::client::Options{
      .Timeout = std::chrono::seconds(600), .StallTimeout = std::chrono::milliseconds(0)});
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const auto start = Clock::now();
  // The backup ends on the first page shorter than asked, an empty one
  // when the count is a multiple of the page size: the same pages here.
  for (const auto& [type, objects] : types) {
    for (int64_t offset = 0; offset <= objects; offset += kPageSize) {
      http::client::Request r;
      r.Url = base + "/db/" + type +
              "/_all_fields/list?format=long&limit=" + std::to_string(kPageSize) +
              "&offset=" + std::to_string(offset);
      r.Headers = {{"Connection", "close"}, {"Authorization", "Bearer " + token}};
      const http::client::Response resp = client.Stream(
          r, nullptr, [&](std::string_view piece) { out.write(piece.data(), piece.size()); });
      if (resp.Status != 200)
        throw std::runtime_error("baseline page: " + std::to_string(resp.Status));
    }
  }
  out.close();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lock file of the benchmark cores, held while it lives (none when
// the name is empty).
class CoresLock {
 public:
  explicit CoresLock(const std::string& file) {
    if (file.empty()) return;
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + file);
  }
  CoresLock(const CoresLock&) = delete;
  CoresLock& operator=(const CoresLock&) = delete;
  ~CoresLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

// The calling thread's cores, given back when it ends.
class KeepCores {
 public:
  KeepCores() { sched_getaffinity(0, sizeof set_, &set_); }
  KeepCores(const KeepCores&) = delete;
  KeepCores& operator=(const KeepCores&) = delete;
  ~KeepCores() { sched_setaffinity(0, sizeof set_, &set_); }

 private:
  cpu_set_t set_{};
};

// Moves every thread of the process and of its children to the cores.
void MoveProcess(pid_t pid, const std::string& cores) {
  const std::string p = std::to_string(pid);
  const std::string cmd = "for p in " + p + " $(pgrep -P " + p + "); do taskset -a -p -c " + cores +
                          " $p >/dev/null || exit 1; done";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot move the server");
}

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 int objects) {
  const std::string serverCores = Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
  const std::string lockFile = Env("VYRO_BENCH_LOCK", std::string());
  bench::VyroProcess vyro({.dir = dir,
                           .pgDsn = dsn,
                           .cores = Env("VYRO_BENCH_FILL_CORES", serverCores),
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = {},
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  Api root(vyro.Url(""), token);
  const Fixture f = MakeFixture(vyro, root);
  const auto saveStart = Clock::now();
  // Smaller saves than the fixture's: each answers within the client's
  // stall time also on busy cores.
  constexpr int kSave = 250;
  for (int from = 0; from < objects; from += kSave) {
    root.Must("POST", "/api/v1/db/book", Books(f, from, std::min(kSave, objects - from)));
  }
  // Collections below root's own collection, ten books in each.
  const bj::value first = root.Must("GET", "/api/v1/db/book/_all_fields/list?format=short&limit=" +
                                               std::to_string(kCollections * 10));
  for (int i = 0; i < kCollections; ++i) {
    const bj::value c =
        root.Must("POST", "/api/v1/collection",
                  R"({"collection":{"_version":1,"_id_parent":2,"displayname":{"en-US":"c)" +
                      std::to_string(i) + R"("}}})");
    std::string entries = R"({"objects":[)";
    for (int j = 0; j < 10 && i * 10 + j < static_cast<int>(first.as_array().size()); ++j) {
      entries += std::string(j ? "," : "") + R"({"_global_object_id":")" +
                 std::string(first.as_array()[i * 10 + j].at("_global_object_id").as_string()) +
                 "\"}";
    }
    root.Must("POST",
              "/api/v1/collection/push/" + std::to_string(Int(c.at("collection").at("_id"))),
              entries + "]}");
  }
  std::printf("%s: %d books and %d collections saved in %.0f s\n", driver.c_str(), objects,
              kCollections, std::chrono::duration<double>(Clock::now() - saveStart).count());
  std::fflush(stdout);

  // The backup writes the fixture's authors too: the rates count both.
  const std::vector<std::pair<std::string, int64_t>> types{
      {"author", static_cast<int64_t>(f.authors.size())}, {"book", objects}};
  const int64_t total = static_cast<int64_t>(f.authors.size()) + objects;
  const int rounds = Env("VYRO_BENCH_ROUNDS", 3);
  const std::string compressions = Env("VYRO_BENCH_COMPRESSION", std::string("0,1"));
  vyro.Stop();
  vyro.Rewrite(bench::NoIndexWorkers);
  bool ok = true;
  for (const int compression : {0, 1}) {
    if (compressions.find(std::to_string(compression)) == std::string::npos) continue;
    // The timed part of one compression: the server again (without index
    // workers) on its cores, the baseline's client on the backup's cores.
    const CoresLock lock(lockFile);
    const KeepCores keep;
    vyro.Stop();
    vyro.Start();
    MoveProcess(vyro.Pid(), serverCores);
    token = vyro.Login();
    if (token.empty()) throw std::runtime_error("the server did not start again");
    bench::Cores::Bind(Env("VYRO_BENCH_CLIENT_CORES", std::string("14")));
    std::printf("%s compression %d: timed runs from load %s\n", driver.c_str(), compression,
                bench::LoadAverage().c_str());
    std::vector<double> ours, bare, pairs;
    double wholePeak = 0;
    for (int i = 0; i < rounds; ++i) {
      const bool oursFirst = i % 2 == 0;
      Run a;
      double b = 0;
      if (oursFirst) a = Backup(vyro, dir / "out", compression, 0);
      b = Bare(vyro.Url("/api/v1"), token, types, dir / "bare.json");
      if (!oursFirst) a = Backup(vyro, dir / "out", compression, 0);
      ours.push_back(a.seconds);
      bare.push_back(b);
      pairs.push_back(b / a.seconds);
      wholePeak = std::max(wholePeak, a.peakMiB);
      std::printf("%s compression %d round %d: backup %.1f s, bare %.1f s, peak RSS %.0f MiB\n",
                  driver.c_str(), compression, i + 1, a.seconds, b, a.peakMiB);
      std::fflush(stdout);
    }
    // The cut backup against the same 10,000 objects per object type.
    const Run small = Backup(vyro, dir / "out", compression, 10000);
    std::vector<std::pair<std::string, int64_t>> cut;
    int64_t cutTotal = 0;
    for (const auto& [type, n] : types) {
      cut.emplace_back(type, std::min<int64_t>(n, 10000 - kPageSize));
      cutTotal += std::min<int64_t>(n, 10000);
    }
    const double smallBare = Bare(vyro.Url("/api/v1"), token, cut, dir / "bare.json");
    std::printf(
        "%s compression %d at 10,000 objects per type: backup %.0f objects/s, bare %.0f "
        "objects/s, of bare %.2f (one pair)\n",
        driver.c_str(), compression, cutTotal / small.seconds, cutTotal / smallBare,
        smallBare / small.seconds);
    const double share = bench::Median(pairs);
    const double grown = wholePeak - small.peakMiB;
    const bool meets = share >= kTarget && grown <= kMemoryLimitMiB;
    std::printf(
        "%s compression %d: backup %8.0f objects/s, bare %8.0f objects/s, of bare %.2f (median "
        "of pairs; target >= %.1f); peak RSS %.0f MiB at 10,000 objects, %.0f MiB at %d (%+.0f, "
        "limit +%.0f): %s\n",
        driver.c_str(), compression, total / bench::Median(ours), total / bench::Median(bare),
        share, kTarget, small.peakMiB, wholePeak, objects, grown, kMemoryLimitMiB,
        meets ? "MEETS" : "MISSES");
    std::fflush(stdout);
    ok = ok && meets;
    vyro.Stop();
  }
  fs::remove_all(dir / "out");
  fs::remove(dir / "bare.json");
  vyro.Stop();
  return ok;
}

}  // namespace backup_bench

int main(int argc, char** argv) {
  using namespace backup_bench;
  return vyro::bench::EachDatabaseMain(argc, argv, "vyro_bench_backup", RunDatabase);
}
