// The custom data type updater's throughput: N values of one plugin type
// (default 100,000) through the echoing Python program of
// tests/endtoend/customdataplugin at batch size 100, as one run of the
// worker "customdata" of the real server (the values made due again before
// each round), whose exec server runs one job per call; the run's time is
// that between the first and the last line of its event's log (whole
// seconds). The baseline: the same program run directly by this benchmark,
// one process per batch of 100 values with the same request shape on its
// standard input, on the server's cores. Rounds alternate; the medians
// count. Values per second of each and ours as a share of the baseline's
// rate (target >= 0.5), and the time of the claim (the run's SELECT ... FOR
// UPDATE SKIP LOCKED on PostgreSQL and its UPDATEs of 10,000 ids each, the
// same statements timed on their own).
// Run it as: flock /work/wt/bench.lock customdata_bench [--objects=N]
// [--db=sqlite3,postgres] (PostgreSQL under scripts/test-servers).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "each_database.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "vyro_process.h"
#include "wrk.h"

extern char** environ;

namespace customdata_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kType = "custom:base.cdt.geo";
constexpr int kBatch = 100;
// Pairs of rounds (VYRO_BENCH_ROUNDS, default 3): one round of 100,000
// values takes minutes.
const int kRounds = vyro::bench::Env("VYRO_BENCH_ROUNDS", 3);

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs the program with the text on its standard input; its standard output.
std::string RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  // The answer (about the size of the request) fits the pipe only when
  // read while writing; the program reads all of its input first.
  size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(in[1]);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("program failed");
  return answer;
}

http::client::Response Do(const std::string& method, const std::string& url,
                          const std::string& token, const std::string& body = "") {
  http::client::Request r;
  r.Method = method;
  r.Url = url;
  r.Headers = {{"Authorization", "Bearer " + token}};
  if (!body.empty()) {
    r.Headers.push_back({"Content-Type", "application/json"});
    r.Body = body;
  }
  return http::client::Client().Do(r);
}

// Seconds of "YYYY-MM-DD hh:mm:ss" at the start of a log line.
int64_t Stamp(const std::string& line) {
  std::tm tm{};
  if (strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
    throw std::runtime_error("no time stamp in " + line);
  }
  return static_cast<int64_t>(timegm(&tm));
}

void Insert(rowsmith::DB& db, int n) {
  for (int from = 0; from < n; from += 1000) {
    std::string sql =
        "INSERT INTO value_custom_data (id, uuid, created_at, updated_at, expires_at, "
        "update_requested_at, type, data) VALUES ";
    rowsmith::Args args;
    for (int i = from; i < std::min(n, from + 1000); ++i) {
      sql += i == from ? "(?, ?, ?, ?, NULL, NULL, ?, ?)" : ", (?, ?, ?, ?, NULL, NULL, ?, ?)";
      const std::string data = R"({"mode":"echo","name":"place )" + std::to_string(i) +
                               R"(","lat":52.5,"lon":13.4})";
      args.insert(args.end(), {int64_t{1000000} + i, std::string(kType) + ":v" + std::to_string(i),
                               "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", kType, data});
    }
    db.Exec(rowsmith::Context{}, sql, args);
  }
}

bool Run(const std::string& driver, const std::string& dsn, const fs::path& dir, int objects) {
  const fs::path plugin = dir / "plugins/cdt";
  fs::create_directories(plugin);
  const fs::path src = fs::path(VYRO_SOURCE_DIR) / "tests/endtoend/customdataplugin";
  for (const char* f : {"manifest.yml", "updater.py"}) {
    fs::copy_file(src / f, plugin / f, fs::copy_options::overwrite_existing);
  }
  vyro::bench::VyroProcess vyro(
      {dir, dsn, vyro::bench::kCores.server, vyro::bench::Env("VYRO_BENCH_BINARY", VYRO_BINARY),
       [&](std::string& text) {
         vyro::bench::ReplaceAll(text, "      services:\n        imagemagick:",
                                 "      services:\n        plugin:\n          waitgroup: light\n"
                                 "          commands:\n            python3: {prog: python3}\n"
                                 "        imagemagick:");
         vyro::bench::ReplaceAll(text, "vyro:\n", "vyro:\n  plugin:\n    paths: ['" +
                                                      plugin.string() + "']\n");
       },
       {}});
  if (!vyro.Init()) return false;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  const std::string dbDsn = driver == "postgres" ? dsn : (dir / "vyro.sqlite").string();
  auto db = rowsmith::Open(driver, dbDsn);
  Insert(*db, objects);

  const auto on = Do("POST", vyro.Url("/api/v1/config/system/config/custom_data_type_updater"),
                     token, R"({"active": true})");
  if (on.Status != 200) throw std::runtime_error("the worker's switch: " + on.Body);
  auto ours = [&] {
    int64_t last = 0;
    db->Query(rowsmith::Context{}, last, "SELECT COALESCE(MAX(id), 0) FROM event", {});
    db->Exec(rowsmith::Context{}, "UPDATE value_custom_data SET expires_at = NULL WHERE type = ?",
             {kType});
    const auto until = Clock::now() + std::chrono::minutes(30);
    for (;;) {
      std::vector<std::string> infos;
      db->Query(rowsmith::Context{}, infos,
                "SELECT info FROM event WHERE id > ? AND type IN "
                "('CUSTOM_DATA_TYPE_UPDATER_DEBUG', 'CUSTOM_DATA_TYPE_UPDATER_ERROR')",
                {last});
      if (!infos.empty()) {
        const auto doc = json::ParseStrict(infos[0]);
        const auto& lines = doc.as_object().at("Log").as_array();
        const std::string first(lines.front().as_string()), end(lines.back().as_string());
        const std::string want = std::to_string(objects) + " ids found";
        if (infos[0].find(want) == std::string::npos ||
            end.find("response 200") == std::string::npos) {
          throw std::runtime_error("the run did not take every value: " + infos[0].substr(0, 400));
        }
        return static_cast<double>(Stamp(end) - Stamp(first));
      }
      if (Clock::now() > until) throw std::runtime_error("no run of the worker");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };

  // The baseline's batches: the stored rows as the program gets them, with
  // the information's size (the base configuration as the API gives it).
  const std::string info =
      R"({"api_url":"","api_user_access_token":"","config":)" +
      Do("GET", vyro.Url("/api/v1/config"), token).Body + "}";
  std::vector<std::string> batches;
  {
    struct Row {
      int64_t id = 0;
      std::string data;
      static constexpr auto Fields() {
        using record::Field;
        return record::Describe(Field("id", &Row::id).Column("id"),
                                Field("data", &Row::data).Column("data"));
      }
    };
    std::vector<Row> rows;
    db->Query(rowsmith::Context{}, rows,
              "SELECT id, data FROM value_custom_data WHERE type = ? ORDER BY id", {kType});
    for (size_t from = 0; from < rows.size(); from += kBatch) {
      std::string req = R"({"action":"update","batch_info":{"offset":)" + std::to_string(from) +
                        R"(,"total":)" + std::to_string(rows.size()) + R"(},"objects":[)";
      for (size_t i = from; i < std::min(rows.size(), from + kBatch); ++i) {
        if (i > from) req += ',';
        req += R"({"identifier":")" + std::to_string(rows[i].id) + R"(","data":)" + rows[i].data +
               "}";
      }
      req += R"(],"state":{"calls":)" + std::to_string(from / kBatch) + R"(},"info":)" + info + "}";
      batches.push_back(std::move(req));
    }
  }
  const std::vector<std::string> argv{"python3", (plugin / "updater.py").string(), "{}"};
  auto base = [&] {
    vyro::bench::Cores::Bind(vyro::bench::kCores.server);
    for (const std::string& b : batches) RunProgram(argv, b);
    vyro::bench::Cores::Bind(vyro::bench::kCores.client);
  };

  std::vector<double> o, b;
  // Alternating which goes first.
  for (int i = 0; i < kRounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        o.push_back(ours());
      } else {
        const auto start = Clock::now();
        base();
        b.push_back(Seconds(start));
      }
    }
  }
  // The worker stays off while the claim is timed.
  Do("POST", vyro.Url("/api/v1/config/system/config/custom_data_type_updater"), token,
     R"({"active": false})");
  const double ourRate = objects / vyro::bench::Median(o);
  const double baseRate = objects / vyro::bench::Median(b);

  // The claim's statements on their own, each committed.
  std::vector<double> claims;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<int64_t> ids;
    const auto start = Clock::now();
    db->Query(rowsmith::Context{}, ids,
              std::string("SELECT id FROM value_custom_data WHERE (type = ?) ORDER BY id") +
                  (driver == "postgres" ? " FOR UPDATE SKIP LOCKED" : ""),
              {kType});
    for (size_t from = 0; from < ids.size(); from += 10000) {
      std::vector<int64_t> chunk(ids.begin() + from,
                                 ids.begin() + std::min(ids.size(), from + 10000));
      db->Exec(rowsmith::Context{},
               "UPDATE value_custom_data SET update_requested_at = ? WHERE id IN ?",
               {"2026-01-01T00:00:00Z", chunk});
    }
    claims.push_back(Seconds(start));
    db->Exec(rowsmith::Context{}, "UPDATE value_custom_data SET update_requested_at = NULL", {});
  }
  db->Close();
  vyro.Stop();

  const double share = ourRate / baseRate;
  std::printf(
      "%s, %d values, batch %d: ours %.0f values/s (median %.2f s), baseline %.0f values/s "
      "(median %.2f s), ours / baseline %.2f (target >= 0.50) %s; claim of %d values %.3f s "
      "(median of %d)\n",
      driver.c_str(), objects, kBatch, ourRate, vyro::bench::Median(o), baseRate,
      vyro::bench::Median(b), share, share >= 0.5 ? "MEETS" : "MISSES", objects,
      vyro::bench::Median(claims), kRounds);
  return share >= 0.5;
}

}  // namespace customdata_bench

int main(int argc, char** argv) {
  using namespace customdata_bench;
  return vyro::bench::EachDatabaseMain(argc, argv, "vyro_bench_customdata", Run);
}
