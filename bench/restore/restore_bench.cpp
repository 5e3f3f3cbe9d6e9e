// bench/restore: `vyro restore --purge` of a backup of --objects books of
// the book fixture (with its authors, pools, tags, groups and users) into
// the emptied server, on SQLite and on PostgreSQL, at --chunk 100 and
// 1,000. The server that was backed up is the target: the purge empties it
// first.
//
// Baseline: the same object chunks (the objects of every object payload
// of the backup, in the manifest's order, in chunks of the same size)
// posted by libcurl alone to POST "/api/v1/db/{type}" with the restore's
// query (skipIndex=true, confirmTransition=SKIP, skipConstraints=) into
// the same server, emptied and given the backup's base types and data
// model by a restore of the manifest without its object payloads
// (untimed). Ours and the baseline alternate, VYRO_BENCH_ROUNDS pairs (3),
// medians; "of bare" is the restore's rate of objects (over its whole run:
// purge, base configuration, data model and base types included) as a
// share of the baseline's, the target 0.6. The restore's peak resident
// memory (its maximum resident set) is reported beside it. The server
// indexes while it is filled and backed up, and runs the restores with its
// index workers off ("parallel: 0"), so that the reindex every restore
// asks for leaves the runs after it unloaded.
//
// Settings (environment): VYRO_BENCH_SERVER_CORES (13), VYRO_BENCH_CLIENT_CORES
// (14, the restore and the baseline), VYRO_BENCH_ROUNDS (3), VYRO_BENCH_BINARY,
// VYRO_TEST_PG_DSN (scripts/test-servers). Command line: --objects=N
// (100,000), --db=sqlite3,postgres.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace restore_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 0.6;

struct Run {
  double seconds = 0;
  double peakMiB = 0;
};

// One run of the program on the client cores: wall time and maximum
// resident set; throws with its log when it fails.
Run Program(std::vector<std::string> args, const fs::path& log) {
  args.insert(args.begin(), {"taskset", "-c", Env("VYRO_BENCH_CLIENT_CORES", std::string("14")),
                             Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY))});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "taskset", &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start vyro");
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[4] + " failed; its log:\n" + bench::ReadFile(log));
  }
  return r;
}

std::vector<std::string> Login(bench::VyroProcess& vyro) {
  return {"--server",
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
          vyro.Url("/api/oauth2/token")};
}

Run Restore(bench::VyroProcess& vyro, const fs::path& manifest, int chunk) {
  fs::remove(manifest.parent_path() / "progress.json");
  std::vector<std::string> args{"restore", "--manifest", manifest.string(),
                                "--purge", "--chunk",    std::to_string(chunk)};
  const std::vector<std::string> login = Login(vyro);
  args.insert(args.end(), login.begin(), login.end());
  return Program(args, manifest.parent_path().parent_path() / "restore.log");
}

// The object payloads of the backup: object type and the JSON text of each
// chunk of the given size, in the manifest's order.
struct Chunk {
  std::string type, body;
};
std::vector<Chunk> ObjectChunks(const fs::path& dir, int chunk, int64_t* objects) {
  const bj::value manifest = bj::parse(bench::ReadFile(dir / "manifest.json"));
  std::vector<Chunk> out;
  *objects = 0;
  for (const bj::value& name : manifest.at("payloads").as_array()) {
    const std::string file = std::string(name.as_string());
    if (file.rfind("user_", 0) != 0) continue;
    const bj::value p = bj::parse(bench::ReadFile(dir / file));
    const bj::array& list = p.at("objects").as_array();
    *objects += static_cast<int64_t>(list.size());
    for (size_t at = 0; at < list.size(); at += chunk) {
      bj::array part(list.begin() + static_cast<std::ptrdiff_t>(at),
                     list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + chunk)));
      out.push_back({std::string(p.at("objecttype").as_string()), bj::serialize(part)});
    }
  }
  return out;
}

// The chunks posted one after the other, each on a new connection, from a
// thread on the client cores.
double Bare(bench::VyroProcess& vyro, const std::vector<Chunk>& chunks) {
  const std::string token = vyro.Login();
  double seconds = 0;
  std::string failure;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : bench::Cores::Parse(Env("VYRO_BENCH_CLIENT_CORES", std::string("14")))) {
      CPU_SET(c, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
    const http::client::Client client(http::client::Options{
        .Timeout = std::chrono::seconds(600), .StallTimeout = std::chrono::milliseconds(0)});
    const auto start = Clock::now();
    for (const Chunk& c : chunks) {
      http::client::Request r;
      r.Method = "POST";
      r.Url = vyro.Url("/api/v1/db/" + c.type +
                       "?confirmTransition=SKIP&skipConstraints=&skipIndex=true");
      r.Headers = {{"Connection", "close"},
                   {"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"}};
      r.Body = c.body;
      const http::client::Response resp = client.Do(r);
      if (resp.Status != 200) {
        failure = "baseline chunk: " + std::to_string(resp.Status) + " " + resp.Body.substr(0, 300);
        return;
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return seconds;
}

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 int objects) {
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = dsn,
                           .cores = Env("VYRO_BENCH_SERVER_CORES", std::string("13")),
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit =
                               [](std::string& text) {
                                 bench::ReplaceAll(text, "vyro:\n", "vyro:\n  allowpurge: true\n");
                               },
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  Api root(vyro.Url(""), token);
  root.Must("POST", "/api/v1/config",
            R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
  const Fixture f = MakeFixture(vyro, root);
  for (int from = 0; from < objects; from += kBatch) {
    root.Must("POST", "/api/v1/db/book", Books(f, from, std::min(kBatch, objects - from)));
  }
  // The backup, and a manifest without its object payloads beside it.
  const fs::path backup = dir / "backup";
  fs::remove_all(backup);
  std::vector<std::string> args{"backup", "--dir", backup.string(), "--size", "1000"};
  const std::vector<std::string> login = Login(vyro);
  args.insert(args.end(), login.begin(), login.end());
  Program(args, dir / "backup.log");
  {
    bj::value m = bj::parse(bench::ReadFile(backup / "manifest.json"));
    bj::array kept;
    for (const bj::value& p : m.at("payloads").as_array()) {
      if (std::string(p.as_string()).rfind("user_", 0) != 0) kept.push_back(p);
    }
    m.as_object()["payloads"] = std::move(kept);
    fs::create_directories(dir / "base");
    for (const auto& e : fs::directory_iterator(backup)) {
      if (e.path().filename().string().rfind("user_", 0) != 0) {
        fs::copy_file(e.path(), dir / "base" / e.path().filename(),
                      fs::copy_options::overwrite_existing);
      }
    }
    std::ofstream(dir / "base" / "manifest.json") << bj::serialize(m);
  }
  vyro.Stop();
  vyro.Rewrite([](std::string& text) { bench::ReplaceAll(text, "parallel: 2", "parallel: 0"); });
  vyro.Start();
  if (vyro.Login().empty()) throw std::runtime_error("the server did not start again");
  const int rounds = Env("VYRO_BENCH_ROUNDS", 3);
  bool ok = true;
  for (const int chunk : {100, 1000}) {
    int64_t total = 0;
    const std::vector<Chunk> chunks = ObjectChunks(backup, chunk, &total);
    std::vector<double> ours, bare, pairs, peak;
    for (int i = 0; i < rounds; ++i) {
      const bool oursFirst = i % 2 == 0;
      Run a;
      double b = 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == oursFirst) {
          a = Restore(vyro, backup / "manifest.json", chunk);
        } else {
          Restore(vyro, dir / "base" / "manifest.json", chunk);
          b = Bare(vyro, chunks);
        }
      }
      ours.push_back(a.seconds);
      peak.push_back(a.peakMiB);
      bare.push_back(b);
      pairs.push_back(b / a.seconds);
    }
    const double share = bench::Median(pairs);
    const bool meets = share >= kTarget;
    std::printf(
        "%s chunk %4d: restore %7.0f objects/s, bare %7.0f objects/s, of bare %.2f (median of "
        "pairs; target >= %.1f); %lld objects; restore peak RSS %.0f MiB: %s\n",
        driver.c_str(), chunk, total / bench::Median(ours), total / bench::Median(bare), share,
        kTarget, static_cast<long long>(total), bench::Median(peak), meets ? "MEETS" : "MISSES");
    std::fflush(stdout);
    ok = ok && meets;
  }
  vyro.Stop();
  return ok;
}

}  // namespace restore_bench

int main(int argc, char** argv) {
  using namespace restore_bench;
  return vyro::bench::EachDatabaseMain(argc, argv, "vyro_bench_restore", RunDatabase);
}
