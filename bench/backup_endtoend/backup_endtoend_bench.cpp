// bench/backup_endtoend: an instance backed up over its API and restored
// into an empty second instance, both the real `vyro server` started as an
// operator starts it, on SQLite and on PostgreSQL, each step against the
// same work done without the tools.
//
// Source A: the book fixture (book_fixture.h: VYRO_BENCH_AUTHORS authors,
// VYRO_BENCH_OBJECTS books of six values, one link and one or two tags;
// no files), filled over the API and then restarted with its index
// workers off, so that its index backlog does not load the runs. Target B:
// a fresh instance that allows purges. Each object figure counts authors
// and books.
//
// Figures, each against its limit:
// - backup: objects/s of `vyro backup` of A (page size 100, the default
//   --chunk) against the same pages of the list endpoint (same object
//   types, page size and "format" "long") read by libcurl alone and
//   written to a file; target >= 0.5;
// - restore: objects/s of `vyro restore --purge` of that backup into B
//   against the same objects in the same chunks posted by libcurl alone to
//   POST "/api/v1/db/{type}" with the restore's query into B, emptied and
//   given the backup's base types by a restore of the manifest without its
//   object payloads (untimed); target >= 0.6; B's index workers are off
//   for these runs (each restore's reindex only queues);
// - memory: the peak resident memory (maximum resident set) of the backup
//   process and of the restore process at VYRO_BENCH_SMALL_OBJECTS (10,000)
//   objects per object type (a backup cut by --limit, and its restore) and
//   at the whole count; the whole may hold at most 64 MB more;
// - SQL dump: MB/s of uncompressed SQL of A's database backup through PUT
//   "/api/v1/system/backup/new" (format "postgres" on PostgreSQL, "sqlite3"
//   on SQLite; the backup's own time, from its record) against
//   `pg_dump --format=plain --compress=9` of the same database, and against
//   `sqlite3 <file> .dump | gzip -9`; target >= 0.5;
// - round trip: the time of a backup of A, its restore into B and B's
//   reindex to an empty queue (index workers on), per 10,000 objects; no
//   limit, shown beside the baselines' list and save time of the same
//   objects.
// Ours and the baseline alternate, VYRO_BENCH_ROUNDS pairs (3); the
// figure is the median of the pairs' ratios.
//
// Settings (environment): VYRO_BENCH_OBJECTS (100,000 books),
// VYRO_BENCH_SMALL_OBJECTS (10,000), VYRO_BENCH_AUTHORS (10,000),
// VYRO_BENCH_ROUNDS (3), VYRO_BENCH_SERVER_CORES (13: both servers),
// VYRO_BENCH_CLIENT_CORES (14: the backup and restore processes, the
// baselines' clients and the dump programs), VYRO_BENCH_BINARY,
// VYRO_TEST_PG_DSN (scripts/test-servers). Command line: --db=sqlite3,postgres.
// Needs postgresql-client-15 (pg_dump), sqlite3 and gzip.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "vyro_process.h"
#include "wrk.h"

namespace backup_endtoend_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;

constexpr double kBackupTarget = 0.5;
constexpr double kRestoreTarget = 0.6;
constexpr double kDumpTarget = 0.5;
constexpr double kMemoryLimitMiB = 64;
constexpr int kPageSize = 100;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("14"));
const std::string kBinary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));

struct Run {
  double seconds = 0;
  double peakMiB = 0;
};

// The environment of a child: the bench's and the test servers' VYRO_
// variables stay out, as the program refuses settings that name none.
std::vector<char*> ChildEnv() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("VYRO_")) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// One run of the argument list on the client cores, its output into log:
// wall time and maximum resident set; throws with the log when it fails.
Run Program(std::vector<std::string> args, const fs::path& log) {
  args.insert(args.begin(), {"taskset", "-c", kClientCores});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env = ChildEnv();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "taskset", &fa, nullptr, argv.data(), env.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot start " + args[3]);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = Seconds(start, Clock::now());
  r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[3] + " " + args[4] + " failed; its log:\n" +
                             bench::ReadFile(log).substr(0, 4000));
  }
  return r;
}

// A shell command line on the client cores; its wall time.
double Shell(const std::string& cmd) {
  const auto start = Clock::now();
  const int rc = std::system(
      ("taskset -c " + kClientCores + " bash -o pipefail -c " + bench::ShellQuoted(cmd)).c_str());
  if (rc != 0) throw std::runtime_error("failed: " + cmd);
  return Seconds(start, Clock::now());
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

Run Backup(bench::VyroProcess& a, const fs::path& out, int64_t limit) {
  fs::remove_all(out);
  std::vector<std::string> args{kBinary,   "backup",
                                "--dir",   out.string(),
                                "--chunk", std::to_string(kPageSize),
                                "--limit", std::to_string(limit)};
  const std::vector<std::string> login = Login(a);
  args.insert(args.end(), login.begin(), login.end());
  return Program(args, out.parent_path() / "backup.log");
}

Run Restore(bench::VyroProcess& b, const fs::path& manifest) {
  fs::remove(manifest.parent_path() / "progress.json");
  std::vector<std::string> args{kBinary,
                                "restore",
                                "--manifest",
                                manifest.string(),
                                "--purge",
                                "--chunk",
                                std::to_string(kPageSize)};
  const std::vector<std::string> login = Login(b);
  args.insert(args.end(), login.begin(), login.end());
  return Program(args, manifest.parent_path().parent_path() / "restore.log");
}

// The user payloads of a backup: object type and count, in the manifest's
// order; their objects in chunks of the page size when chunks is given.
struct Chunk {
  std::string type, body;
};
std::vector<std::pair<std::string, int64_t>> Payloads(const fs::path& dir,
                                                      std::vector<Chunk>* chunks) {
  const bj::value manifest = bj::parse(bench::ReadFile(dir / "manifest.json"));
  std::vector<std::pair<std::string, int64_t>> types;
  for (const bj::value& name : manifest.at("payloads").as_array()) {
    const std::string file(name.as_string());
    if (file.rfind("user_", 0) != 0) continue;
    const bj::value p = bj::parse(bench::ReadFile(dir / file));
    const std::string type(p.at("objecttype").as_string());
    const bj::array& list = p.at("objects").as_array();
    if (types.empty() || types.back().first != type) types.emplace_back(type, 0);
    types.back().second += static_cast<int64_t>(list.size());
    if (chunks == nullptr) continue;
    for (size_t at = 0; at < list.size(); at += kPageSize) {
      bj::array part(list.begin() + static_cast<std::ptrdiff_t>(at),
                     list.begin() + static_cast<std::ptrdiff_t>(
                                        std::min(list.size(), at + size_t{kPageSize})));
      chunks->push_back({type, bj::serialize(part)});
    }
  }
  return types;
}

int64_t Total(const std::vector<std::pair<std::string, int64_t>>& types) {
  int64_t n = 0;
  for (const auto& t : types) n += t.second;
  return n;
}

// Runs fn on a thread bound to the client cores; its wall time.
double OnClientCores(const std::function<void()>& fn) {
  double seconds = 0;
  std::exception_ptr failure;
  std::thread t([&] {
    bench::Cores::Bind(kClientCores);
    try {
      seconds = bench::SecondsOfCall(fn);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
  return seconds;
}

const http::client::Client& Plain() {
  static const http::client::Client client(http::client::Options{
      .Timeout = std::chrono::seconds(600), .StallTimeout = std::chrono::milliseconds(0)});
  return client;
}

// The backup's pages of each object type read and written unchanged to a
// file; the backup ends on the first page shorter than asked, an empty one
// when the count is a multiple of the page size: the same pages here.
double BareList(bench::VyroProcess& a, const std::string& token,
                const std::vector<std::pair<std::string, int64_t>>& types, const fs::path& file) {
  return OnClientCores([&] {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& [type, objects] : types) {
      for (int64_t offset = 0; offset <= objects; offset += kPageSize) {
        http::client::Request r;
        r.Url = a.Url("/api/v1/db/" + type + "/_all_fields/list?format=long&limit=" +
                      std::to_string(kPageSize) + "&offset=" + std::to_string(offset));
        r.Headers = {{"Connection", "close"}, {"Authorization", "Bearer " + token}};
        const http::client::Response resp = Plain().Stream(
            r, nullptr, [&](std::string_view piece) { out.write(piece.data(), piece.size()); });
        if (resp.Status != 200) {
          throw std::runtime_error("baseline page: " + std::to_string(resp.Status));
        }
      }
    }
  });
}

// The chunks posted one after the other, each on a new connection.
double BareSave(bench::VyroProcess& b, const std::vector<Chunk>& chunks) {
  const std::string token = b.Login();
  return OnClientCores([&] {
    for (const Chunk& c : chunks) {
      http::client::Request r;
      r.Method = "POST";
      r.Url =
          b.Url("/api/v1/db/" + c.type + "?confirmTransition=SKIP&skipConstraints=&skipIndex=true");
      r.Headers = {{"Connection", "close"},
                   {"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"}};
      r.Body = c.body;
      const http::client::Response resp = Plain().Do(r);
      if (resp.Status != 200) {
        throw std::runtime_error("baseline chunk: " + std::to_string(resp.Status) + " " +
                                 resp.Body.substr(0, 300));
      }
    }
  });
}

// How often the server's log holds the text.
int LogCount(const bench::VyroProcess& vyro, const std::string& text) {
  const std::string log = bench::ReadFile(vyro.Dir() / "server.log");
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Waits until every reindex that B's log shows started (each starts within
// the request that asks for it) has queued its objects or failed; with
// `switched`, also until each has switched and the backlog is empty.
void WaitReindex(const bench::VyroProcess& b, const Db& db, bool switched) {
  const auto start = Clock::now();
  for (;;) {
    const int queued = LogCount(b, "Waiting for index switch");
    if (LogCount(b, "Reindex start") <= queued + LogCount(b, "Re-Index error") &&
        (!switched ||
         (LogCount(b, "Reindex done, index was switched") >= queued && Backlog(db) == 0))) {
      return;
    }
    if (Seconds(start, Clock::now()) > 3600) throw std::runtime_error("the reindex did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- the database backup --------------------------------------------------------

double DaySeconds(const std::string& rfc3339) {
  std::smatch m;
  if (!std::regex_search(rfc3339, m, std::regex(R"(T(\d\d):(\d\d):(\d\d(?:\.\d+)?))"))) return 0;
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

double GunzippedBytes(const fs::path& gz) {
  return std::stod("0" +
                   bench::CommandOutput("zcat " + bench::ShellQuoted(gz.string()) + " | wc -c"));
}

// One database backup of the format through the API, polled to its end,
// downloaded and removed again: its own time (created to finished) and the
// bytes of its SQL.
std::pair<double, double> DatabaseBackup(bench::VyroProcess& a, Api& root,
                                         const std::string& format) {
  const bj::value started =
      root.Must("PUT", "/api/v1/system/backup/new", R"({"format": ")" + format + R"("})");
  const std::string id = std::to_string(Int(started.at("id")));
  bj::value rec;
  for (;;) {
    rec = root.Must("GET", "/api/v1/system/backup/" + id);
    if (rec.at("status").as_string() != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rec.at("status").as_string() != "done") {
    throw std::runtime_error("database backup: " + bj::serialize(rec).substr(0, 2000));
  }
  double seconds = DaySeconds(std::string(rec.at("finished_at").as_string())) -
                   DaySeconds(std::string(rec.at("created_at").as_string()));
  if (seconds < 0) seconds += 86400;
  const fs::path file = a.Dir() / "dump.sql.gz";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    http::client::Request r;
    r.Url = a.Url("/api/v1/system/backup/" + id + "/download");
    r.Headers = {{"Authorization", "Bearer " + root.Token()}};
    const http::client::Response resp = Plain().Stream(
        r, nullptr, [&](std::string_view piece) { out.write(piece.data(), piece.size()); });
    if (resp.Status != 200) throw std::runtime_error("download: " + std::to_string(resp.Status));
  }
  const double bytes = GunzippedBytes(file);
  fs::remove(file);
  root.Must("DELETE", "/api/v1/system/backup/" + id);
  return {seconds, bytes};
}

// ---- one database ---------------------------------------------------------------

std::string Verdict(bool meets) { return meets ? "MEETS" : "MISSES"; }

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir) {
  const int objects = Env("VYRO_BENCH_OBJECTS", 100000);
  const int small = Env("VYRO_BENCH_SMALL_OBJECTS", 10000);
  const int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 3));
  auto allowPurge = [](std::string& text) {
    bench::ReplaceAll(text, "vyro:\n", "vyro:\n  allowpurge: true\n");
  };
  // B's database: a second one in the cluster on PostgreSQL.
  std::string dsnB;
  std::shared_ptr<rowsmith::DB> admin;
  const std::string nameB = "vyro_bench_backup_endtoend_b_" + std::to_string(getpid());
  if (driver == "postgres") {
    admin = rowsmith::Open("postgres", Env("VYRO_TEST_PG_DSN", std::string()));
    admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(nameB));
    dsnB = Env("VYRO_TEST_PG_DSN", std::string()) + " dbname=" + nameB;
  }
  struct DropB {
    std::shared_ptr<rowsmith::DB>& admin;
    const std::string& name;
    ~DropB() {
      if (admin) {
        admin->Exec(rowsmith::Context{},
                    "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(name) + " WITH (FORCE)");
      }
    }
  } dropB{admin, nameB};

  bench::VyroProcess a({.dir = dir / "a",
                        .pgDsn = dsn,
                        .cores = kServerCores,
                        .binary = kBinary,
                        .edit = allowPurge,
                        .env = {}});
  if (!a.Init()) throw std::runtime_error("vyro init of A failed");
  a.Start();
  std::string token = a.Login();
  if (token.empty()) throw std::runtime_error("A did not start");
  Api root(a.Url(""), token);
  // A's base configuration travels with its backup: B keeps allowing purges.
  root.Must("POST", "/api/v1/config",
            R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
  const auto fillStart = Clock::now();
  const Fixture f = MakeFixture(a, root);
  for (int from = 0; from < objects; from += kBatch) {
    root.Must("POST", "/api/v1/db/book", Books(f, from, std::min(kBatch, objects - from)));
  }
  std::printf("%s: %zu authors and %d books saved on A in %.0f s\n", driver.c_str(),
              f.authors.size(), objects, Seconds(fillStart, Clock::now()));
  std::fflush(stdout);
  a.Stop();
  a.Rewrite([](std::string& text) { bench::ReplaceAll(text, "parallel: 2", "parallel: 0"); });
  a.Start();
  token = a.Login();
  if (token.empty()) throw std::runtime_error("A did not start again");
  root = Api(a.Url(""), token);
  bool ok = true;

  // Backup.
  const fs::path whole = dir / "backup", cut = dir / "small";
  Run smallBackup = Backup(a, cut, small);
  std::vector<std::pair<std::string, int64_t>> types;
  std::vector<double> ours, bare, pairs, peaks;
  for (int i = 0; i < rounds; ++i) {
    Run r;
    double b = 0;
    if (i % 2 == 0) r = Backup(a, whole, 0);
    if (i == 0) types = Payloads(whole, nullptr);
    b = BareList(a, token, types, dir / "bare.json");
    if (i % 2 == 1) r = Backup(a, whole, 0);
    ours.push_back(r.seconds);
    bare.push_back(b);
    pairs.push_back(b / r.seconds);
    peaks.push_back(r.peakMiB);
  }
  fs::remove(dir / "bare.json");
  const int64_t total = Total(types);
  const double backupShare = bench::Median(pairs);
  const double bareListSeconds = bench::Median(bare);
  ok = ok && backupShare >= kBackupTarget;
  std::printf(
      "%s backup: %lld objects, %.0f objects/s, bare list %.0f objects/s, of bare %.2f "
      "(target >= %.1f, %.2f of it): %s\n",
      driver.c_str(), static_cast<long long>(total), total / bench::Median(ours),
      total / bareListSeconds, backupShare, kBackupTarget, backupShare / kBackupTarget,
      Verdict(backupShare >= kBackupTarget).c_str());
  const double backupGrowth = bench::Median(peaks) - smallBackup.peakMiB;
  ok = ok && backupGrowth <= kMemoryLimitMiB;
  std::printf(
      "%s backup memory: peak RSS %.0f MiB at %d objects per type, %.0f MiB at %lld objects "
      "(%+.0f MiB, limit +%.0f, %.2f of it): %s\n",
      driver.c_str(), smallBackup.peakMiB, small, bench::Median(peaks),
      static_cast<long long>(total), backupGrowth, kMemoryLimitMiB, backupGrowth / kMemoryLimitMiB,
      Verdict(backupGrowth <= kMemoryLimitMiB).c_str());
  std::fflush(stdout);

  // SQL dump of A's database.
  {
    const bool pg = driver == "postgres";
    const std::string format = pg ? "postgres" : "sqlite3";
    const fs::path out = dir / "baseline.sql.gz";
    const std::string baseline =
        pg ? "pg_dump --format=plain --compress=9 -f " + bench::ShellQuoted(out.string()) + " " +
                 bench::ShellQuoted(dsn)
           : "sqlite3 " + bench::ShellQuoted((a.Dir() / "vyro.sqlite").string()) +
                 " .dump | gzip -9 > " + bench::ShellQuoted(out.string());
    std::vector<double> oursRate, bareRate, ratio;
    for (int i = 0; i < rounds; ++i) {
      std::pair<double, double> o;
      double bs = 0, bb = 0;
      auto theirs = [&] {
        bs = Shell(baseline);
        bb = GunzippedBytes(out);
        fs::remove(out);
      };
      if (i % 2 == 1) theirs();
      o = DatabaseBackup(a, root, format);
      if (i % 2 == 0) theirs();
      oursRate.push_back(o.second / 1e6 / o.first);
      bareRate.push_back(bb / 1e6 / bs);
      ratio.push_back(oursRate.back() / bareRate.back());
    }
    const double share = bench::Median(ratio);
    ok = ok && share >= kDumpTarget;
    std::printf(
        "%s SQL dump \"%s\": %.2f MB/s, %s %.2f MB/s, of bare %.2f (target >= %.1f, %.2f of "
        "it): %s\n",
        driver.c_str(), format.c_str(), bench::Median(oursRate),
        pg ? "pg_dump --format=plain --compress=9" : "sqlite3 .dump | gzip -9",
        bench::Median(bareRate), share, kDumpTarget, share / kDumpTarget,
        Verdict(share >= kDumpTarget).c_str());
    std::fflush(stdout);
  }

  bench::VyroProcess b({.dir = dir / "b",
                        .pgDsn = dsnB,
                        .cores = kServerCores,
                        .binary = kBinary,
                        .edit = allowPurge,
                        .env = {}});
  if (!b.Init()) throw std::runtime_error("vyro init of B failed");
  b.Start();
  if (b.Login().empty()) throw std::runtime_error("B did not start");
  const Db dbB{driver, driver == "postgres" ? dsnB : (b.Dir() / "vyro.sqlite").string(), {}};
  {
    Api rootB(b.Url(""), b.Login());
    rootB.Must("POST", "/api/v1/config",
               R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
  }
  // The round trip, into the empty B with its index workers on.
  {
    WaitReindex(b, dbB, true);
    const fs::path trip = dir / "trip";
    const Run up = Backup(a, trip, 0);
    const Run down = Restore(b, trip / "manifest.json");
    const double reindex = bench::SecondsOfCall([&] { WaitReindex(b, dbB, true); });
    const double sum = up.seconds + down.seconds + reindex;
    fs::remove_all(trip);
    std::printf(
        "%s round trip: %.1f s per 10,000 objects (backup %.1f s, restore %.1f s, reindex to an "
        "empty queue %.1f s for %lld objects; no limit)\n",
        driver.c_str(), sum * 10000 / total, up.seconds, down.seconds, reindex,
        static_cast<long long>(total));
    std::fflush(stdout);
  }
  b.Stop();
  b.Rewrite([](std::string& text) { bench::ReplaceAll(text, "parallel: 2", "parallel: 0"); });
  b.Start();
  if (b.Login().empty()) throw std::runtime_error("B did not start again");

  // The manifest without its object payloads, for the baseline's target.
  const fs::path base = dir / "base";
  {
    bj::value m = bj::parse(bench::ReadFile(whole / "manifest.json"));
    bj::array kept;
    for (const bj::value& p : m.at("payloads").as_array()) {
      if (std::string(p.as_string()).rfind("user_", 0) != 0) kept.push_back(p);
    }
    m.as_object()["payloads"] = std::move(kept);
    fs::create_directories(base);
    for (const auto& e : fs::directory_iterator(whole)) {
      if (e.path().filename().string().rfind("user_", 0) != 0) {
        fs::copy_file(e.path(), base / e.path().filename(), fs::copy_options::overwrite_existing);
      }
    }
    std::ofstream(base / "manifest.json") << bj::serialize(m);
  }
  std::vector<Chunk> chunks;
  Payloads(whole, &chunks);

  // Restore.
  ours.clear(), bare.clear(), pairs.clear(), peaks.clear();
  // The reindexes each restore asks for are let queue before the next run.
  auto restore = [&](const fs::path& manifest) {
    const Run r = Restore(b, manifest);
    WaitReindex(b, dbB, false);
    return r;
  };
  const Run smallRestore = restore(cut / "manifest.json");
  for (int i = 0; i < rounds; ++i) {
    Run r;
    double s = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        r = restore(whole / "manifest.json");
      } else {
        restore(base / "manifest.json");
        s = BareSave(b, chunks);
      }
    }
    ours.push_back(r.seconds);
    bare.push_back(s);
    pairs.push_back(s / r.seconds);
    peaks.push_back(r.peakMiB);
  }
  const double restoreShare = bench::Median(pairs);
  ok = ok && restoreShare >= kRestoreTarget;
  std::printf(
      "%s restore: %lld objects in %zu chunks, %.0f objects/s, bare save %.0f objects/s, of bare "
      "%.2f (target >= %.1f, %.2f of it): %s\n",
      driver.c_str(), static_cast<long long>(total), chunks.size(), total / bench::Median(ours),
      total / bench::Median(bare), restoreShare, kRestoreTarget, restoreShare / kRestoreTarget,
      Verdict(restoreShare >= kRestoreTarget).c_str());
  const double restoreGrowth = bench::Median(peaks) - smallRestore.peakMiB;
  ok = ok && restoreGrowth <= kMemoryLimitMiB;
  std::printf(
      "%s restore memory: peak RSS %.0f MiB at %d objects per type, %.0f MiB at %lld objects "
      "(%+.0f MiB, limit +%.0f, %.2f of it): %s\n",
      driver.c_str(), smallRestore.peakMiB, small, bench::Median(peaks),
      static_cast<long long>(total), restoreGrowth, kMemoryLimitMiB,
      restoreGrowth / kMemoryLimitMiB, Verdict(restoreGrowth <= kMemoryLimitMiB).c_str());
  std::printf("%s baselines of the round trip's objects: list %.1f s and save %.1f s per 10,000\n",
              driver.c_str(), bareListSeconds * 10000 / total, bench::Median(bare) * 10000 / total);
  std::fflush(stdout);
  b.Stop();
  a.Stop();
  return ok;
}

}  // namespace backup_endtoend_bench

int main(int argc, char** argv) {
  using namespace backup_endtoend_bench;
  const std::optional<std::string> databases = bench::DatabasesArgument(argc, argv);
  if (!databases) return 2;
  const std::string& dbs = *databases;
  const fs::path dir =
      fs::temp_directory_path() / ("vyro_bench_backup_endtoend_" + std::to_string(getpid()));
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  const int missed = bench::EachDatabase("vyro_bench_backup_endtoend", dbs, dir, RunDatabase);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  // A run that missed keeps its folder: the servers' logs say why.
  std::error_code ec;
  if (missed == 0) {
    fs::remove_all(dir, ec);
  } else {
    std::printf("the servers' folders stay in %s\n", dir.c_str());
  }
  return missed == 0 ? 0 : 2;
}
