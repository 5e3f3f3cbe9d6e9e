// The API of the real `vyro server` against the bare engine, on equal
// terms: the program started with the configuration of vyro.example.yml
// (its embedded default: SQLite, local storage, embedded search engine;
// then the same on PostgreSQL), confined to the server cores with the
// thread counts it sizes itself, and the engine answering 13 bytes on the
// same cores with its default threads; wrk on the client cores, 64
// connections, runs alternating, medians of 5.
//
// Routes, each with the bearer token of root from the password grant:
// /settings (no transaction), /tags and /user/session and
// /schema/user/CURRENT (each with a read transaction). Prints requests/s,
// p50 and p99 of each, the server's CPU time per request (user and
// system, of the vyro process or of the engine's own process), the ratio
// to the engine and whether the targets hold (ratio, and p99 below 10 ms).
//
// Then the session route alone at 8 connections while a client saves
// objects one by one: on the fresh database, and again after 2,000,000
// events were added to its event log (target: 1,000 requests/s), so that a
// route whose cost grows with the event log shows.
//
// PostgreSQL: a fresh database in the cluster of VYRO_TEST_PG_DSN (as
// scripts/test-servers writes it); without it the PostgreSQL half fails.
// The cluster is bound to cores of its own (bench/pg_cores.h), printed
// beside each figure: the figures of routes with a transaction are set by
// them as much as by the server's.
// Settings (environment): VYRO_BENCH_SERVER_CORES (12,13),
// VYRO_BENCH_CLIENT_CORES (10,11), VYRO_BENCH_PG_CORES (14),
// VYRO_BENCH_EVENTS (2000000), VYRO_BENCH_ROUNDS (5),
// VYRO_BENCH_SECONDS (10), VYRO_BENCH_BINARY (the vyro built with the
// bench), VYRO_BENCH_DB ("sqlite3,postgres"), VYRO_BENCH_ROUTE (only the
// routes whose path holds it, to profile one).
#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

#include "paired.h"
#include "pg_cores.h"
#include "vyro_process.h"
#include "wrk.h"

extern char** environ;

namespace api_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Bcrypt;
using bench::CpuSeconds;
using bench::Env;
using bench::ReadFile;
using bench::ReplaceAll;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("12,13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("10,11"));
const std::string kPgCores = Env("VYRO_BENCH_PG_CORES", std::string("14"));

struct Route {
  const char* path;
  double target;  // of the engine's requests/s
};
const Route kRoutes[] = {{"/api/v1/settings", 0.6},
                         {"/api/v1/tags", 0.3},
                         {"/api/v1/user/session", 0.15},
                         {"/api/v1/schema/user/CURRENT", 0.15}};
constexpr double kMaxP99Ms = 10;

bool Selected(const Route& r) {
  static const std::string only = Env("VYRO_BENCH_ROUTE", std::string());
  return std::string_view(r.path).find(only) != std::string_view::npos;
}

// The program on the server cores with the example configuration, as
// scripts/run writes it (fresh secrets, the data folder), on the given
// ports and, for PostgreSQL, database.
class Vyro {
 public:
  Vyro(const fs::path& dir, const std::string& pgDsn) : dir_(dir) {
    fs::create_directories(dir_);
    port_ = bench::FreePort();
    const uint16_t backend = bench::FreePort();
    rootPassword_ = crypto::RandStr(20);
    clientSecret_ = crypto::RandStr(32);
    const std::string binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
    std::string text = ReadFile(std::string(VYRO_SOURCE_DIR) + "/vyro.example.yml");
    ReplaceAll(text, "@BACKEND_PORT@", std::to_string(backend));
    bench::FillExecServer(text, kServerCores, binary);
    ReplaceAll(text, "@PORT@", std::to_string(port_));
    ReplaceAll(text, "@RESOURCES@", std::string(VYRO_SOURCE_DIR) + "/resources");
    ReplaceAll(text, "@DATA@", dir_.string());
    ReplaceAll(text, "@ENCRYPTION_KEY@", crypto::RandStr(32));
    ReplaceAll(text, "@URL_SIGNING_KEY@", crypto::RandStr(32));
    ReplaceAll(text, "@SIGNING_SECRET@", crypto::RandStr(32));
    ReplaceAll(text, "@CLIENT_SECRET@", Bcrypt(clientSecret_));
    ReplaceAll(text, "@ROOT_PASSWORD@", rootPassword_);
    if (!pgDsn.empty()) {
      ReplaceAll(text, "driver: sqlite3", "driver: postgres");
      ReplaceAll(text, "dsn: vyro.sqlite", "dsn: '" + pgDsn + "'");
    }
    std::ofstream(dir_ / "vyro.yml") << text;
    const std::string cfg = (dir_ / "vyro.yml").string();
    const std::string log = (dir_ / "server.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const char* argv[] = {"taskset", "-c", kServerCores.c_str(), binary.c_str(),
                          "server",  "-c", cfg.c_str(),          nullptr};
    // The program reads VYRO_ variables as settings and refuses those that
    // name none: the bench's own settings and the test servers' stay out.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VYRO_")) env.push_back(*e);
    }
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, "taskset", &files, nullptr, const_cast<char**>(argv), env.data()) !=
        0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&files);
  }
  ~Vyro() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  const fs::path& Dir() const { return dir_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits until the API answers (a new instance sets itself up first) and
  // logs root in; the access token, empty on failure.
  std::string Login() {
    http::client::Client client;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      if (pid_ == 0 || waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = 0;
        std::fprintf(stderr, "vyro ended; its log:\n%s\n", ReadFile(dir_ / "server.log").c_str());
        return {};
      }
      try {
        http::client::Request r;
        r.Url = Url("/api/v1/settings");
        if (client.Do(r).Status == 200) break;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > until) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    http::client::Request r;
    r.Method = "POST";
    r.Url = Url("/api/oauth2/token");
    r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Basic " + crypto::Base64Std("vyro-cli:" + clientSecret_)}};
    // Write too: the session route under saves commits a data model and saves.
    r.Body = "grant_type=password&username=root&password=" + rootPassword_ + "&scope=read+write";
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      std::fprintf(stderr, "password grant failed: %d %s\n", resp.Status, resp.Body.c_str());
      return {};
    }
    return std::string(json::ParseStrict(resp.Body).as_object().at("access_token").as_string());
  }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
  std::string rootPassword_, clientSecret_;
};

struct Run {
  bench::Figures f;
  double cpuUs = 0;  // the server's CPU per request, microseconds
};

Run Wrk(pid_t server, const std::string& url, const std::string& extra = "", int conns = 64) {
  const double before = CpuSeconds(server);
  const auto start = std::chrono::steady_clock::now();
  const std::string cmd =
      "taskset -c " + kClientCores + " wrk --latency -t2 -c" + std::to_string(conns) + " -d" +
      std::to_string(Env("VYRO_BENCH_SECONDS", 10)) + "s " + extra + " " + url + " 2>&1";
  Run r{bench::WrkCommand(cmd, url)};
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double requests = r.f.rps * seconds;
  if (requests > 0) r.cpuUs = (CpuSeconds(server) - before) * 1e6 / requests;
  return r;
}

// pgCores: those of PostgreSQL, empty on SQLite.
void Row(const char* who, const bench::Figures& f, double cpuUs, const std::string& pgCores) {
  std::printf("  %-30s %10.0f req/s   p50 %8.3f ms   p99 %8.3f ms   cpu %6.1f us/req%s\n", who,
              f.rps, f.p50, f.p99, cpuUs,
              pgCores.empty() ? "" : ("   PostgreSQL on cores " + pgCores).c_str());
}

// ---- the session route under saves, on a small and on a large event log ----

constexpr double kSessionRps = 1000;  // at 8 connections, with saves running

const char* kNoteSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 1,
  "max_column_id": 1, "tables": [{"name": "note", "table_id": 1, "columns": [
    {"kind": "column", "name": "name", "type": "string", "column_id": 1}]}]})";
const char* kNoteMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "note", "table_id": 1, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 1, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}, "search": {"fulltext": true}}]}]})";

// The answer of one request of root; throws unless it is 200.
std::string RootDo(http::client::Client& client, const Vyro& vyro, const std::string& token,
                   const std::string& method, const std::string& path,
                   const std::string& body = "") {
  http::client::Request r;
  r.Method = method;
  r.Url = vyro.Url(path);
  r.Headers = {{"Authorization", "Bearer " + token}};
  if (!body.empty()) r.Headers.push_back({"Content-Type", "application/json"});
  r.Body = body;
  http::client::Response resp = client.Do(r);
  if (resp.Status != 200) {
    throw std::runtime_error(method + " " + path + ": " + std::to_string(resp.Status) + " " +
                             resp.Body.substr(0, 400));
  }
  return resp.Body;
}

// Adds n events of 7 types to the event log, in one statement.
void AddEvents(const std::string& driver, const std::string& dsn, int n) {
  auto db = rowsmith::Open(driver, dsn);
  const std::string rows =
      driver == "postgres"
          ? "SELECT i FROM generate_series(1, " + std::to_string(n) + ") AS c(i)"
          : "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                std::to_string(n) + ") SELECT i FROM c";
  db->Exec(rowsmith::Context{},
           "INSERT INTO event (type, basetype, timestamp, pollable, object_id) "
           "SELECT CASE i % 7 WHEN 0 THEN 'OBJECT_INSERT' WHEN 1 THEN 'OBJECT_UPDATE' "
           "WHEN 2 THEN 'OBJECT_DELETE' WHEN 3 THEN 'USER_LOGIN' WHEN 4 THEN 'USER_LOGOUT' "
           "WHEN 5 THEN 'EXPORT_FINISH' ELSE 'API_PROGRESS' END, 'object', CURRENT_TIMESTAMP, "
           "(1 = 0), i FROM (" +
               rows + ") AS r");
  db->Close();
}

// The session route at 8 connections while one client saves notes, before
// and after the events were added; the number of targets missed.
int SessionUnderSaves(Vyro& vyro, const std::string& token, const std::string& driver,
                      const std::string& dsn, const std::string& pgCores) {
  http::client::Client client;
  RootDo(client, vyro, token, "POST", "/api/v1/schema/user/HEAD", kNoteSchema);
  RootDo(client, vyro, token, "POST", "/api/v1/mask/HEAD", kNoteMasks);
  RootDo(client, vyro, token, "POST", "/api/v1/schema/commit?confirm=yes&reindex=reindex");
  const auto committed = std::chrono::steady_clock::now();
  while (ReadFile(vyro.Dir() / "server.log").find("Reindex done, index was switched") ==
         std::string::npos) {
    if (std::chrono::steady_clock::now() - committed > std::chrono::minutes(5)) {
      std::printf("  the data-model commit did not switch its index: MISSES\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int events = Env("VYRO_BENCH_EVENTS", 2000000);
  const int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 5));
  const std::string auth = "-H 'Authorization: Bearer " + token + "'";
  int missed = 0;
  for (const bool large : {false, true}) {
    if (large) {
      const auto start = std::chrono::steady_clock::now();
      AddEvents(driver, dsn, events);
      std::printf("  %d events added in %.1f s\n", events,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::atomic<int64_t> saved{0}, failed{0};
    std::vector<double> rps, p50, p99, cpu, savesPerSecond;
    {
      // The saver runs on the client cores (those of this thread), beside wrk.
      std::jthread saver([&](std::stop_token st) {
        http::client::Client c;
        for (int64_t i = 0; !st.stop_requested(); ++i) {
          try {
            RootDo(
                c, vyro, token, "POST", "/api/v1/db/note",
                R"([{"_objecttype": "note", "_mask": "note", "note": {"_version": 1, "name": "n)" +
                    std::to_string(i) + R"("}}])");
            ++saved;
          } catch (const std::exception& e) {
            if (failed++ == 0) std::fprintf(stderr, "save: %s\n", e.what());
          }
        }
      });
      for (int i = 0; i < rounds; ++i) {
        const int64_t before = saved.load();
        const auto start = std::chrono::steady_clock::now();
        Run run = Wrk(vyro.Pid(), vyro.Url("/api/v1/user/session"), auth, 8);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rps.push_back(run.f.rps), p50.push_back(run.f.p50), p99.push_back(run.f.p99),
            cpu.push_back(run.cpuUs);
        savesPerSecond.push_back(static_cast<double>(saved.load() - before) / seconds);
      }
    }
    const bench::Figures f{bench::MedianOr0(rps), bench::MedianOr0(p50), bench::MedianOr0(p99)};
    const std::string name =
        large ? "session, +" + std::to_string(events) + " events" : std::string("session, fresh");
    Row(name.c_str(), f, bench::MedianOr0(cpu), pgCores);
    const bool ok = f.rps >= kSessionRps;
    std::printf(
        "    8 connections, %.0f saves/s beside (%lld failed); of %.0f req/s %.3f (target >= 1)   "
        "%s\n",
        bench::MedianOr0(savesPerSecond), static_cast<long long>(failed.load()), kSessionRps,
        f.rps / kSessionRps, large ? (ok ? "meets" : "MISSES") : "(no target)");
    if (large && !ok) ++missed;
  }
  std::fflush(stdout);
  return missed;
}

// One database: the routes against the engine, alternating; the number
// of targets missed.
int RunDatabase(const std::string& driver, const fs::path& dir, const std::string& pgDsn,
                uint16_t enginePort) {
  const std::string pgCores = pgDsn.empty() ? "" : kPgCores;
  Vyro vyro(dir / driver, pgDsn);
  const std::string token = vyro.Login();
  if (token.empty()) {
    std::printf("%s: the server did not start or log in: MISSES every target\n", driver.c_str());
    return 4;
  }
  const std::string auth = "-H 'Authorization: Bearer " + token + "'";
  const std::string engineUrl = "http://127.0.0.1:" + std::to_string(enginePort) + "/";
  const int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 5));
  std::vector<double> engine[4];
  std::vector<std::vector<double>> ours(std::size(kRoutes) * 4);
  for (int i = 0; i < rounds; ++i) {
    auto runEngine = [&] {
      Run run = Wrk(getpid(), engineUrl);
      engine[0].push_back(run.f.rps), engine[1].push_back(run.f.p50),
          engine[2].push_back(run.f.p99), engine[3].push_back(run.cpuUs);
    };
    if (i % 2 == 0) runEngine();
    for (size_t r = 0; r < std::size(kRoutes); ++r) {
      if (!Selected(kRoutes[r])) continue;
      Run run = Wrk(vyro.Pid(), vyro.Url(kRoutes[r].path), auth);
      ours[r * 4].push_back(run.f.rps), ours[r * 4 + 1].push_back(run.f.p50),
          ours[r * 4 + 2].push_back(run.f.p99), ours[r * 4 + 3].push_back(run.cpuUs);
    }
    if (i % 2 == 1) runEngine();
  }
  const bench::Figures e{bench::MedianOr0(engine[0]), bench::MedianOr0(engine[1]),
                         bench::MedianOr0(engine[2])};
  std::printf("%s (load %s)\n", driver.c_str(), bench::LoadAverage().c_str());
  Row("engine, 13 bytes", e, bench::MedianOr0(engine[3]), "");
  int missed = 0;
  for (size_t r = 0; r < std::size(kRoutes); ++r) {
    if (!Selected(kRoutes[r])) continue;
    const bench::Figures f{bench::MedianOr0(ours[r * 4]), bench::MedianOr0(ours[r * 4 + 1]),
                           bench::MedianOr0(ours[r * 4 + 2])};
    Row(kRoutes[r].path, f, bench::MedianOr0(ours[r * 4 + 3]), pgCores);
    const double ratio = e.rps > 0 ? f.rps / e.rps : 0;
    const bool ok = ratio >= kRoutes[r].target && f.p99 > 0 && f.p99 < kMaxP99Ms;
    std::printf("    of engine %.3f (target >= %.2f), p99 %.2f ms (target < %.0f)   %s\n", ratio,
                kRoutes[r].target, f.p99, kMaxP99Ms, ok ? "meets" : "MISSES");
    if (!ok) ++missed;
  }
  std::fflush(stdout);
  if (Selected(kRoutes[2])) {
    try {
      missed += SessionUnderSaves(vyro, token, driver,
                                  pgDsn.empty() ? (dir / driver / "vyro.sqlite").string() : pgDsn,
                                  pgCores);
    } catch (const std::exception& e) {
      std::printf("  the session route under saves failed: %s: MISSES\n", e.what());
      ++missed;
    }
  }
  return missed;
}

// A fresh database in the cluster of the data source; empty without one.
std::string FreshPgDatabase(const std::string& base, std::string& name) {
  name = "vyro_bench_api_" + std::to_string(getpid());
  auto admin = rowsmith::Open("postgres", base);
  admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(name));
  admin->Close();
  return base + " dbname=" + name;
}

void DropPgDatabase(const std::string& base, const std::string& name) {
  auto admin = rowsmith::Open("postgres", base);
  admin->Exec(rowsmith::Context{},
              "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(name) + " WITH (FORCE)");
  admin->Close();
}

}  // namespace api_bench

int main() {
  using namespace api_bench;
  const fs::path dir = fs::temp_directory_path() / ("vyro-bench-api-" + std::to_string(getpid()));
  // The engine sizes its threads from the cores it is made on.
  bench::Cores::Bind(kServerCores);
  http::engine::Server engine({}, [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("Hello, World!");
  });
  engine.Listen("127.0.0.1:0");
  engine.Start();
  bench::Cores::Bind(kClientCores);
  const http::engine::ThreadCounts threads = http::engine::ThreadsOf({});
  std::printf(
      "vyro server and engine on cores %s (engine: %d I/O threads, %d spares), wrk on cores %s "
      "(2 threads, 64 connections); %d s runs alternating, medians of %d; load before: %s\n",
      kServerCores.c_str(), threads.io, threads.workers, kClientCores.c_str(),
      Env("VYRO_BENCH_SECONDS", 10), std::max(1, Env("VYRO_BENCH_ROUNDS", 5)),
      bench::LoadAverage().c_str());
  int missed = 0;
  const std::string dbs = Env("VYRO_BENCH_DB", std::string("sqlite3,postgres"));
  if (dbs.find("sqlite3") != std::string::npos) {
    missed += RunDatabase("sqlite3", dir, "", engine.Port());
  }
  if (dbs.find("postgres") != std::string::npos) {
    const std::string base = Env("VYRO_TEST_PG_DSN", std::string());
    if (base.empty()) {
      std::printf("postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers): MISSES\n");
      missed += 4;
    } else {
      std::string name;
      const std::string dsn = FreshPgDatabase(base, name);
      const int bound = bench::PinPostgres(base, kPgCores);
      std::printf("PostgreSQL on cores %s (%d processes bound)\n", kPgCores.c_str(), bound);
      missed += RunDatabase("postgres", dir, dsn, engine.Port());
      DropPgDatabase(base, name);
    }
  }
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
