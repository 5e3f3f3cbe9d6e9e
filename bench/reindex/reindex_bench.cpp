// bench/reindex: a full reindex of the book fixture as an administrator
// starts it: the real `vyro init` and `vyro server` (embedded search engine
// in the server process, elastic.parallel equal to the server's cores) on
// SQLite and on PostgreSQL, driven over HTTP.
//
// Fixture: the book fixture of book_fixture.h (authors, 100 pools, groups,
// the reader) and --objects books (1,000,000) saved in batches of 1,000
// from 4 clients, with the terms, users and events the saves leave; the
// index is drained before the reindex starts.
//
// Figures:
// - the queue fill: the "Took" of REINDEX_QUEUED (from the request's start
//   to the filled and counted queue) and the time from the answer to the
//   event, with the rows per kind;
// - documents/s from the request to the switch (the read versions equal
//   the write versions again), over the documents of the new indexes;
//   baseline in the same run: the same documents (the sources of the new
//   indexes, read back once the server has stopped and held in memory)
//   sent to fresh indexes with the same settings and mappings by the
//   engine's own bulk from as many threads as the server has index
//   workers, in bodies of 100 (the server's objects per job), on the
//   server cores; target >= 0.4 of the baseline's documents/s;
// - the peak resident memory of the server from the request to the switch.
//
// Command line: --objects=N, --db=sqlite3,postgres. Settings (environment):
// VYRO_BENCH_SERVER_CORES (13), VYRO_BENCH_CLIENT_CORES (14),
// VYRO_BENCH_AUTHORS (10,000), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN
// (scripts/test-servers), VYRO_BENCH_KEEP (keeps the data folders).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "elastic/transport.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

#include "book_fixture.h"
#include "paired.h"
#include "raw_rows.h"
#include "vyro_process.h"
#include "wrk.h"

namespace reindex_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("14"));
const int kWorkers = static_cast<int>(bench::Cores::Parse(kServerCores).size());

constexpr int kSavers = 4;
constexpr int kPerJob = 100;
constexpr double kGB = 1024.0 * 1024 * 1024;
constexpr double kTarget = 0.4;  // of the baseline's documents/s

int missed = 0;

std::string One(bench::Raw& raw, const std::string& sql) {
  const auto r = raw.Query("q", sql);
  return r.rows.empty() || r.rows.at(0).empty() ? "" : r.rows.at(0).at(0).text;
}

// The books from kSavers clients in batches of kBatch.
void SaveBooks(const Fixture& f, const std::string& base, const std::string& token,
               int64_t objects) {
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::string failure;
  const int64_t batches = (objects + kBatch - 1) / kBatch;
  const auto start = Clock::now();
  auto saver = [&] {
    Api api(base, token);
    for (int64_t b; (b = next++) < batches;) {
      const int64_t from = b * kBatch;
      const int n = static_cast<int>(std::min<int64_t>(kBatch, objects - from));
      try {
        api.Must("POST", "/api/v1/db/book", Books(f, from, n));
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failure = e.what();
        next = batches;
      }
      if ((b + 1) % 100 == 0) {
        std::printf("    saved %lld books in %.0f s\n", static_cast<long long>((b + 1) * kBatch),
                    Seconds(start, Clock::now()));
      }
    }
  };
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i) savers.emplace_back(saver);
  }
  if (!failure.empty()) throw std::runtime_error("save failed: " + failure);
  std::printf("    saved %lld books in %.0f s\n", static_cast<long long>(objects),
              Seconds(start, Clock::now()));
}

struct Versions {
  int64_t baseRead = 0, baseWrite = 0, objectRead = 0, objectWrite = 0;
};
Versions Stored(bench::Raw& raw) {
  const bj::value v =
      json::ParseStrict(One(raw, "SELECT value FROM systemconfig WHERE key = 'INDEX_VERSIONS'"));
  return {Int(v.at("BaseRead")), Int(v.at("BaseWrite")), Int(v.at("ObjectRead")),
          Int(v.at("ObjectWrite"))};
}

// Seconds of a duration as the server writes it ("1.5ms", "12µs", "1m2.5s").
double DurationSeconds(std::string_view d) {
  double total = 0;
  while (!d.empty()) {
    size_t n = 0;
    while (n < d.size() && (std::isdigit(static_cast<unsigned char>(d[n])) || d[n] == '.')) ++n;
    const double v = std::stod(std::string(d.substr(0, n)));
    d.remove_prefix(n);
    size_t u = 0;
    while (u < d.size() && !std::isdigit(static_cast<unsigned char>(d[u]))) ++u;
    const std::string_view unit = d.substr(0, u);
    d.remove_prefix(u);
    total += unit == "h"    ? v * 3600
             : unit == "m"  ? v * 60
             : unit == "s"  ? v
             : unit == "ms" ? v / 1e3
             : unit == "ns" ? v / 1e9
                            : v / 1e6;
  }
  return total;
}

// The baseline: the sources of the indexes held in memory as bulk bodies of
// kPerJob, sent to fresh copies with the same settings and mappings from
// kWorkers threads on the server cores. Documents/s; the copies are
// removed again.
double EngineBulkRate(const fs::path& searchDir, const std::vector<std::string>& indexes,
                      int64_t& docs) {
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + searchDir.string()};
  elastic::Transport tr(t);
  auto must = [&](const char* method, const std::string& target, const std::string& body) {
    elastic::Reply r = tr.Send(method, target, body);
    if (r.status != 200) {
      throw std::runtime_error(std::string(method) + " " + target + ": " +
                               std::to_string(r.status) + " " + r.body.substr(0, 400));
    }
    return json::ParseStrict(r.body);
  };
  const bj::value settings = json::ParseStrict(
      bench::ReadFile(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json"));
  std::vector<std::string> bodies, copies;
  docs = 0;
  for (const std::string& index : indexes) {
    const bj::value mapping = must("GET", "/" + index + "/_mapping", "");
    const bj::value mappings = mapping.as_object().begin()->value().at("mappings");
    const std::string copy = "bench-reindex-" + std::to_string(copies.size()) + "-" +
                             std::to_string(getpid());
    copies.push_back(copy);
    must("PUT", "/" + copy,
         json::Write(bj::object{{"settings", settings}, {"mappings", mappings}}));
    std::string body;
    int inBody = 0;
    // Page by page in the order of a numeric id of each kind (the engine
    // sorts no "_id"): the object documents by their object, the others
    // by their record.
    const bool objects = index == indexes.back();
    const std::vector<std::pair<std::string, std::string>> kinds =
        objects ? std::vector<std::pair<std::string, std::string>>{{"object", "_system_object_id"}}
                : std::vector<std::pair<std::string, std::string>>{
                      {"term", "term._id"},   {"event", "event._id"}, {"user", "user._id"},
                      {"group", "group._id"}, {"pool", "pool._id"},   {"collection", "collection._id"},
                      {"message", "message._id"}};
    for (const auto& [kind, key] : kinds) {
      bj::value after;
      for (;;) {
        bj::object q{{"size", 1000},
                     {"query", bj::object{{"term", bj::object{{"_basetype", kind}}}}},
                     {"sort", bj::array{bj::object{{key, "asc"}}}}};
        if (!after.is_null()) q["search_after"] = after;
        const bj::value page = must("POST", "/" + index + "/_search", json::Write(q));
        const bj::array& hits = page.at("hits").at("hits").as_array();
        if (hits.empty()) break;
        for (const auto& h : hits) {
          body += json::Write(
              bj::object{{"index", bj::object{{"_index", copy}, {"_id", h.at("_id")}}}});
          body += "\n" + json::Write(h.at("_source")) + "\n";
          ++docs;
          if (++inBody == kPerJob) {
            bodies.push_back(std::move(body));
            body.clear();
            inBody = 0;
          }
        }
        after = hits.back().at("sort");
      }
    }
    if (!body.empty()) bodies.push_back(std::move(body));
  }
  bench::Cores::Bind(kServerCores);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kWorkers; ++i) {
      senders.emplace_back([&] {
        for (size_t b; (b = next++) < bodies.size();) {
          elastic::Reply r = tr.Send("POST", "/_bulk", bodies[b]);
          if (r.status != 200 || r.body.find("\"errors\":true") != std::string::npos) {
            failed = true;
            std::fprintf(stderr, "bulk: %d %s\n", r.status, r.body.substr(0, 400).c_str());
          }
        }
      });
    }
  }
  const double seconds = Seconds(t0, Clock::now());
  bench::Cores::Bind(kClientCores);
  for (const std::string& copy : copies) tr.Send("DELETE", "/" + copy, "");
  if (failed) throw std::runtime_error("the engine's bulk failed");
  return static_cast<double>(docs) / seconds;
}

void RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 int64_t objects) {
  std::printf("%s, %lld books (load %s)\n", driver.c_str(), static_cast<long long>(objects),
              bench::LoadAverage().c_str());
  bench::VyroProcess vyro({dir,
                           driver == "postgres" ? dsn : "",
                           kServerCores,
                           Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           [](std::string& text) {
                             bench::ReplaceAll(text, "    parallel: 2\n",
                                               "    parallel: " + std::to_string(kWorkers) + "\n");
                           },
                           {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string rootToken = vyro.Login();
  if (rootToken.empty()) throw std::runtime_error("the server did not start or log in");
  const std::string base = vyro.Url("");
  Api root(base, rootToken);
  const Fixture f = MakeFixture(vyro, root);
  const std::string dbPath = driver == "postgres" ? dsn : (dir / "vyro.sqlite").string();
  const Db db{driver, dbPath, vyro.Dir() / "server.log"};
  SaveBooks(f, base, rootToken, objects);
  if (!WaitIndexed(db, 6 * 3600)) throw std::runtime_error("the saves were not indexed");
  std::unique_ptr<bench::Raw> raw = OpenRaw(driver, dbPath);
  const std::string lastEvent = One(*raw, "SELECT MAX(id) FROM event");

  // The reindex, from the request to the switch.
  std::optional<bench::RssPeak> rss(std::in_place, vyro.Pid(),
                                      std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  root.Must("POST", "/api/v1/system/reindex");
  const auto answered = Clock::now();
  std::string queued;
  while ((queued = One(*raw, "SELECT info FROM event WHERE type = 'REINDEX_QUEUED' AND id > " +
                                 lastEvent))
             .empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto filled = Clock::now();
  Versions v;
  while (true) {
    v = Stored(*raw);
    if (v.baseRead == v.baseWrite && v.objectRead == v.objectWrite) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto switched = Clock::now();
  const double peak = rss->Max();
  rss.reset();

  const bj::value info = json::ParseStrict(queued);
  int64_t rows = 0;
  std::string kinds;
  for (const auto& c : info.at("Counts").as_array()) {
    rows += Int(c.at("Count"));
    kinds += (kinds.empty() ? "" : ", ") + std::string(c.at("Type").as_string()) + " " +
             std::to_string(Int(c.at("Count")));
  }
  const std::string took(info.at("Took").as_string());
  std::printf("  queue fill: %lld rows (%s); Took %s (%.2f s); answer after %.2f s, "
              "queued %.2f s after the answer\n",
              static_cast<long long>(rows), kinds.c_str(), took.c_str(), DurationSeconds(took),
              Seconds(t0, answered), Seconds(answered, filled));
  const bj::value names = root.Must("GET", "/api/v1/settings").at("index_names");
  const std::string baseIndex(names.at("BaseRead").as_string());
  const std::string objectIndex(names.at("ObjectRead").as_string());
  vyro.Stop();

  const double seconds = Seconds(t0, switched);
  std::printf("  request to switch: %.1f s, %.0f rows/s of the queue fill; peak RSS of the "
              "server %.2f GB\n",
              seconds, static_cast<double>(rows) / seconds, peak / kGB);
  int64_t docs = 0;
  const double bulk = EngineBulkRate(dir / "search", {baseIndex, objectIndex}, docs);
  const double ours = static_cast<double>(docs) / seconds;
  const double ratio = ours / bulk;
  std::printf("  %lld documents in the new indexes: %.0f docs/s; engine bulk from %d threads "
              "%.0f docs/s\n",
              static_cast<long long>(docs), ours, kWorkers, bulk);
  std::printf("  %-44s ratio %.3f (target >= %.2f)  %s\n", "reindex docs/s over engine bulk",
              ratio, kTarget, ratio >= kTarget ? "meets" : "MISSES");
  if (ratio < kTarget) ++missed;
}

}  // namespace reindex_bench

int main(int argc, char** argv) {
  using namespace reindex_bench;
  int64_t objects = 1000000;
  std::string dbs = Env("VYRO_BENCH_DB", std::string("sqlite3,postgres"));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--objects=", 0) == 0) {
      objects = std::stoll(a.substr(10));
    } else if (a.rfind("--db=", 0) == 0) {
      dbs = a.substr(5);
    } else {
      std::fprintf(stderr, "unknown argument %s (--objects=N, --db=LIST)\n", a.c_str());
      return 1;
    }
  }
  if (objects < kBatch) {
    std::fprintf(stderr, "--objects must be at least %d\n", kBatch);
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bench::Cores::Bind(kClientCores);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-reindex-" + std::to_string(getpid()));
  std::printf("full reindex over HTTP: vyro server on cores %s (elastic.parallel %d, embedded "
              "engine), clients on cores %s; load before: %s\n",
              kServerCores.c_str(), kWorkers, kClientCores.c_str(), bench::LoadAverage().c_str());
  for (const std::string name : {"sqlite3", "postgres"}) {
    if (dbs.find(name) == std::string::npos) continue;
    try {
      if (name == "sqlite3") {
        RunDatabase(name, "", dir / name, objects);
        continue;
      }
      const std::string pg = Env("VYRO_TEST_PG_DSN", std::string());
      if (pg.empty()) {
        std::printf("postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers): "
                    "MISSES\n");
        ++missed;
        continue;
      }
      const std::string db = "vyro_bench_reindex_" + std::to_string(getpid());
      auto admin = rowsmith::Open("postgres", pg);
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(db));
      try {
        RunDatabase(name, pg + " dbname=" + db, dir / name, objects);
      } catch (const std::exception& e) {
        std::printf("postgres: %s: MISSES\n", e.what());
        ++missed;
      }
      admin->Exec(rowsmith::Context{},
                  "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(db) + " WITH (FORCE)");
      admin->Close();
    } catch (const std::exception& e) {
      std::printf("%s: %s: MISSES\n", name.c_str(), e.what());
      ++missed;
    }
  }
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
