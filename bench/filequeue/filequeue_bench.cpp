// The file workers draining "metadata" rows of small stored files, and the
// claim of one row from a long queue, on PostgreSQL (VYRO_TEST_PG_DSN) with
// the files in the S3 server of the test servers (VYRO_TEST_S3_*).
//   drain     ours: FILES (10,000) JPEG files of 64x64 pixels, each with a
//             "metadata" row, drained by W worker threads (WorkFileQueue,
//             as the server runs them): claim, load, the metadata job on an
//             exec server (the vyro program with the shipped exec-server
//             section, started as its own process), the merge and the
//             "sync" row each file moves on to, which the workers drain
//             too. baseline: vyro_metadata run directly on local copies of
//             the same files, W at a time. Files per second of ours as a
//             share of the baseline's (target >= 0.6 at W = 4), W = 1, 4, 8,
//             alternating calls (bench/paired.h), at least PAIRS (7) pairs.
//             Then two processes of 4 workers each (this program started
//             twice as a drain child on the same database, storage and exec
//             server; their start-up is inside the time) against the
//             baseline 8 at a time.
//   claim     the p50 of one claim (select with the row lock, the update)
//             with CLAIM_ROWS (1,000,000) rows waiting; its share of the
//             limit of 5 ms.
// Run it as: flock /work/wt/bench.lock taskset -c 12-14 filequeue_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/fileworker/fileworker.h"
#include "core/config/sections.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "paired.h"
#include "storage/location.h"

extern char** environ;

namespace vyro::bench {
namespace filequeue_bench {

namespace fs = std::filesystem;
constexpr const char* kSecret = "secret-of-the-filequeue-bench";

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ShippedExecserverSection(uint16_t port, const fs::path& data) {
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/vyro.example.yml");
  std::string s;
  bool on = false;
  for (std::string line; std::getline(in, line);) {
    const size_t indent = line.find_first_not_of(' ');
    if (line == "    execserver:") {
      on = true;
    } else if (on && !line.empty() && indent <= 4 && line[indent] != '#') {
      break;
    }
    if (on) s += line + "\n";
  }
  s = Replaced(s, "@EXECSERVER_PORT@", std::to_string(port));
  s = Replaced(s, "@EXECSERVER_SECRET@", kSecret);
  s = Replaced(s, "@DATA@", data.string());
  s = Replaced(s, "@CORES@", "8");
  s = Replaced(s, "@RESOURCES@", std::string(VYRO_SOURCE_DIR) + "/resources");
  s = Replaced(s, "@BIN@", VYRO_BUILD_DIR);
  return s;
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log, bool keepVyroEnv = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The programs get no VYRO_ settings of the bench's environment.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (keepVyroEnv || !std::string_view(*e).starts_with("VYRO_")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}
int RunWait(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, "/dev/null");
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
uint16_t FreePort() {
  for (uint16_t p = 20000 + static_cast<uint16_t>(getpid() % 20000);; ++p) {
    const std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(p);
    if (RunWait({"bash", "-c", probe}) != 0) return p;
  }
}
bool Accepts(uint16_t port) {
  return RunWait({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}) == 0;
}

struct Fixture {
  fs::path dir;
  pid_t exec = 0;
  uint16_t port = 0;
  std::string prefix;  // of the storage location
  std::string dsn;     // of the PostgreSQL database
  std::shared_ptr<baseconfig::BaseConfig> bc;
  global::Context ctx;
  std::vector<fs::path> local;  // the files' local copies
  int64_t files = 0;
};

// The process configuration of the exec client and the S3 location (of
// f.port and f.prefix); the location, connected.
std::shared_ptr<storage::Location> ConfigureProcess(Fixture& f) {
  auto& cfg = global::G().Config;
  cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  cfg.Vyro.URLSigningKey = "filequeue-bench-signing-key-0123456789";
  auto& client = cfg.Section(config::kExecserverClientSection);
  client.Addresses = {"http://127.0.0.1:" + std::to_string(f.port)};
  client.Secret = kSecret;
  client.ConnectTimeoutSec = 60;
  client.ConnectTimeoutDur = std::chrono::seconds(60);
  client.PluginJobTimeoutSec = 600;
  client.PluginJobTimeoutDur = std::chrono::seconds(600);
  auto loc = std::make_shared<storage::Location>();
  loc->ID = 1;
  loc->Kind = "s3";
  loc->Name = "s3";
  loc->AllowPurge = true;
  loc->Prefix = f.prefix;
  loc->Config.S3 = storage::S3Config{.Bucket = Env("VYRO_TEST_S3_BUCKET"),
                                     .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                     .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                     .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                     .SecretKeyEncrypted = "",
                                     .Region = Env("VYRO_TEST_S3_REGION"),
                                     .SSL = false};
  storage::ConnectLocation(global::Context(), *loc);
  storage::StorageLocations().Replace({loc});
  f.bc = std::make_shared<baseconfig::BaseConfig>();
  f.bc->CompileVASconfig(global::Context());
  f.ctx = f.bc->Context(global::Context());
  return loc;
}

// The exec server, the stored files and their rows.
void Setup(Fixture& f) {
  f.port = FreePort();
  std::ofstream(f.dir / "exec.yml") << "vyro:\n  services:\n"
                                    << ShippedExecserverSection(f.port, f.dir);
  f.exec = Spawn({VYRO_BINARY, "server", "--no-init", "-c", (f.dir / "exec.yml").string()},
                 f.dir / "exec.log");
  for (int i = 0; i < 600 && !Accepts(f.port); ++i) usleep(50000);
  f.prefix = "filequeue-bench/" + crypto::RandStr(8) + "/";
  const std::shared_ptr<storage::Location> loc = ConfigureProcess(f);

  // Distinct small JPEGs: one made, each copy with its number appended
  // after the image's end.
  const fs::path first = f.dir / "f0.jpg";
  RunWait({"convert", "-size", "64x64", "gradient:red-blue", first.string()});
  std::ifstream in(first, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  database::ExecWriteTX(f.ctx, [&](database::Tx& tx) {
    // The row the files refer to; the bucket is the connected record above.
    tx.Exec(
        "INSERT INTO location (id, created_at, name, kind, prefix, config, allow_purge, "
        "allow_redirect) VALUES (?, ?, 's3', 's3', ?, '{}', TRUE, FALSE)",
        {loc->ID, rowsmith::Time(rowsmith::Clock::now()), loc->Prefix});
    for (int64_t i = 1; i <= f.files; ++i) {
      const std::string content = bytes + std::to_string(i);
      const fs::path p = f.dir / ("f" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary) << content;
      f.local.push_back(p);
      std::istringstream s(content);
      const std::string key = "filequeue-bench/f" + std::to_string(i) + ".jpg";
      loc->Put(f.ctx, key, s, nullptr);
      auto file = std::make_shared<baseconfig::File>();
      file->Filename = "f" + std::to_string(i) + ".jpg";
      file->Extension = "jpg";
      file->Class = "image";
      file->LocationID = loc->ID;
      file->LocationKey = key;
      file->Filesize = static_cast<int64_t>(content.size());
      file->Status = "pending_metadata_internal";
      baseconfig::Save(tx, file);
    }
  });
}

// Queues one "metadata" row per file, as uploads leave them.
void Requeue(Fixture& f) {
  database::ExecWriteTX(f.ctx, [&](database::Tx& tx) {
    tx.Exec("DELETE FROM file_queue");
    tx.Exec("UPDATE file SET status = 'pending_metadata_internal', metadata = NULL");
    tx.Exec(
        "INSERT INTO file_queue (action, file_id, priority, status, last_status_at, start_after) "
        "SELECT 'metadata', id, 0, 0, ?, ? FROM file",
        {rowsmith::Time(rowsmith::Clock::now()),
         rowsmith::Time(rowsmith::Clock::now() - std::chrono::minutes(1))});
  });
}

// The workers of one process, each one run of WorkFileQueue.
void RunWorkers(Fixture& f, int workers) {
  fileworker::WorkerEnv env;
  env.CacheContext = [](const global::Context& c) { return c; };
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] { fileworker::WorkFileQueue(f.ctx, env); });
  }
  for (auto& t : threads) t.join();
}

// Fails the bench unless every row is gone and every file done.
void CheckDrained(Fixture& f) {
  int64_t left = -1, done = -1;
  database::ExecReadTX(f.ctx, [&](database::Tx& tx) {
    left = *tx.Get<int64_t>("SELECT COUNT(*) FROM file_queue");
    done = *tx.Get<int64_t>("SELECT COUNT(*) FROM file WHERE status = 'done'");
  });
  if (left != 0 || done != f.files) {
    database::ExecReadTX(f.ctx, [&](database::Tx& tx) {
      std::optional<std::string> why =
          tx.Get<std::string>("SELECT status || ': ' || status_message FROM file LIMIT 1");
      std::fprintf(stderr, "a file: %s\n", why ? why->c_str() : "none");
    });
    std::fprintf(stderr, "drain left %lld rows, %lld of %lld files done\n",
                 static_cast<long long>(left), static_cast<long long>(done),
                 static_cast<long long>(f.files));
    std::exit(1);
  }
}

void Drain(Fixture& f, int workers) {
  RunWorkers(f, workers);
  CheckDrained(f);
}

// Two processes of this program, each draining with the workers.
void DrainTwoProcesses(Fixture& f, int workers) {
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(Spawn({"/proc/self/exe", "--drain-child", std::to_string(workers), f.dsn,
                              std::to_string(f.port), f.prefix},
                             f.dir / ("child" + std::to_string(i) + ".log"), true));
  }
  for (pid_t pid : children) {
    int st = 0;
    if (pid <= 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "a drain child failed (see %s)\n", f.dir.c_str());
      std::exit(1);
    }
  }
  CheckDrained(f);
}

// A drain child: connects to the database, storage and exec server of the
// parent and runs its workers once.
int DrainChild(char** argv) {
  Fixture f;
  const int workers = std::atoi(argv[2]);
  f.dsn = argv[3];
  f.port = static_cast<uint16_t>(std::atoi(argv[4]));
  f.prefix = argv[5];
  auto& g = global::G();
  g.Logger = logging::Logger();  // quiet
  database::ConfigDB& sec = g.Config.Section(database::kDBSection);
  sec.Driver = "postgres";
  sec.DSN = f.dsn;
  database::ConnectDatabase(g, global::Context());
  ConfigureProcess(f);
  RunWorkers(f, workers);
  database::CloseDatabase(g, global::Context());
  storage::StorageLocations().Replace({});
  return 0;
}

void Direct(Fixture& f, int workers) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      const std::string out = (f.dir / ("direct" + std::to_string(i) + ".json")).string();
      for (size_t n; (n = next++) < f.local.size();) {
        RunWait({std::string(VYRO_BUILD_DIR) + "/vyro_metadata", f.local[n].string(), out});
      }
    });
  }
  for (auto& t : threads) t.join();
}

// The p50 of one claim with rows waiting.
double ClaimP50(Fixture& f, int64_t rows) {
  database::ExecWriteTX(f.ctx, [&](database::Tx& tx) {
    tx.Exec("DELETE FROM file_queue");
    tx.Exec(
        "INSERT INTO file_queue (action, file_id, priority, status, last_status_at, start_after) "
        "SELECT 'sync', n, n % 3 - 1, 0, now(), now() - interval '1 minute' "
        "FROM generate_series(1, ?) AS n",
        {rows});
  });
  database::ExecWriteTX(f.ctx, [&](database::Tx& tx) { tx.Exec("ANALYZE file_queue"); });
  const std::string suffix = fileworker::ClaimSuffix(database::Dialect::kPostgres);
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fileworker::Claim(f.ctx, suffix);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  return Median(ms);
}

}  // namespace filequeue_bench
}  // namespace vyro::bench

int main(int argc, char** argv) {
  using namespace vyro::bench::filequeue_bench;
  using namespace vyro::bench;
  if (argc == 6 && std::string_view(argv[1]) == "--drain-child") return DrainChild(argv);
  benchmark::Initialize(&argc, argv);
  if (Env("VYRO_TEST_PG_DSN").empty() || Env("VYRO_TEST_S3_ENDPOINT").empty()) {
    std::fprintf(stderr, "needs the test servers (scripts/test-servers): PostgreSQL and S3\n");
    return 1;
  }
  Fixture f;
  f.files = EnvInt("FILES", 10000);
  DbEnv env(
      "filequeue_bench", [](vyro::database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) {
        db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
      });
  env.UsePg();
  f.dir = env.dir;
  f.dsn = env.pgDsn;
  Setup(f);
  Paired paired;
  paired.SetRounds(static_cast<size_t>(EnvInt("PAIRS", 7)), 0);
  for (int w : {1, 4, 8}) {
    paired.Add(
        "drain metadata rows, workers " + std::to_string(w), static_cast<double>(f.files), "file",
        w == 4 ? 0.6 : 0, [&f, w] { Drain(f, w); }, [&f, w] { Direct(f, w); },
        [&f] { Requeue(f); });
  }
  paired.Add(
      "drain, 2 processes x 4 workers", static_cast<double>(f.files), "file", 0.6,
      [&f] { DrainTwoProcesses(f, 4); }, [&f] { Direct(f, 8); }, [&f] { Requeue(f); });
  paired.Run();
  const double p50 = ClaimP50(f, EnvInt("CLAIM_ROWS", 1000000));
  std::printf("claim p50 with %lld waiting rows: %.3f ms, %.2f of the 5 ms limit (%s)\n",
              static_cast<long long>(EnvInt("CLAIM_ROWS", 1000000)), p50, p50 / 5.0,
              p50 <= 5.0 ? "met" : "MISSED");
  kill(f.exec, SIGTERM);
  waitpid(f.exec, nullptr, 0);
  vyro::storage::StorageLocations().Replace({});
  return 0;
}
