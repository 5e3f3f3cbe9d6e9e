// bench/endtoend: the whole system at scale, as a client sees it: the real
// `vyro init` and `vyro server` with the example configuration (embedded
// search engine in the server process, elastic.parallel 4) on SQLite and on
// PostgreSQL, driven over HTTP with tokens of the password grant.
//
// Fixture: a committed data model with "author" (a name) and the pool-bound
// "book" with six values (title, subtitle, code, a localized summary, a
// date, a number), a link to one of 10,000 authors and one or two of 5
// tags; 100 pools; titles of three words drawn from a 50,000-word
// vocabulary with Zipf frequencies (s = 1). --objects books (1,000,000) are
// saved in batches of 1,000 from 4 clients.
//
// Figures, each as a ratio to its limit:
// - save: objects/s of the whole save phase against the raw driver
//   replaying the rows that one captured save of a batch wrote (median of
//   VYRO_BENCH_ROUNDS replays, each removed again untimed); and the rate
//   over the last 100,000 objects against the rate over the first 100,000;
// - answer-to-found: for a save's answer sampled every 2 s, the time until
//   a search finds its last object (polled every 50 ms);
// - indexing: after the save, every book is queued again and the queue is
//   drained by the server; documents/s against the engine's own bulk of the
//   same documents (their stored sources, read back once the server has
//   stopped), sent in-process from 4 threads in bodies of 100 (the server's
//   objects per job), on the server cores;
// - search: a non-root user in 20 groups that read 40 of the pools through
//   the groups, with the best-mask filter; a text element on the title, a
//   range on the number, a term facet on the number, a linked-object facet
//   on "_pool", sorted on the title then "_system_object_id", 100 hits.
//   Page 1, and page 10 reached with a point in time and "search_after";
//   p50 and p95 from 1 and from 8 clients. The baseline of each request is
//   the server's own timers of that request: the engine's time for the
//   body it sent plus the list load and rendering of the hits and the
//   facets' batch load (ours over the baseline: medians);
// - the resident memory of the server during save and indexing and during
//   the search; the sizes of the database and of the index on disk.
// With --es=<url> (or VYRO_TEST_ES_URL) the indexing and search phases run
// again against that cluster (which should run on the server cores), on the
// same database: its figures count only once the cluster holds every book
// and each of its searches answered as the embedded engine's did (count,
// and the ids of the page in order). Then the embedded engine's indexing
// rate over the cluster's, and the cluster's search p50 over the embedded
// engine's, each with the target >= 1.
//
// Command line: --objects=N, --db=sqlite3,postgres, --es=URL. Settings
// (environment): VYRO_BENCH_SERVER_CORES (12,13), VYRO_BENCH_CLIENT_CORES
// (14), VYRO_BENCH_ROUNDS (7), VYRO_BENCH_SEARCHES (200 per client count
// and page), VYRO_BENCH_AUTHORS (10,000; smaller for trials only),
// VYRO_BENCH_MIN_FREE_GB (20), VYRO_BENCH_KEEP (keeps the data folders),
// VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN (scripts/test-servers).
//
// The backlog is read from the index queue itself: the status endpoint
// also counts file tables that this build does not create.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "elastic/transport.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

#include "book_fixture.h"
#include "book_words.h"
#include "paired.h"
#include "raw_rows.h"
#include "vyro_process.h"
#include "wrk.h"

namespace endtoend_bench {

namespace fs = std::filesystem;
using vyro::bench::Words;
using vyro::bench::Zipf;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("12,13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("14"));

constexpr int kSavers = 4;
constexpr double kGB = 1024.0 * 1024 * 1024;

// Targets.
constexpr double kSaveTarget = 0.2;     // of the raw replay's objects/s
constexpr double kSteadyTarget = 0.7;   // last 100,000 over first 100,000
constexpr double kIndexTarget = 0.33;   // of the engine's own bulk
constexpr double kFoundP95 = 12;        // s
constexpr double kSearchRatio = 1.5;    // p50 over the baseline's p50
constexpr double kSearchP50 = 100;      // ms, 1 client
constexpr double kSearchP95 = 250;      // ms, 1 client
constexpr double kAhead = 1;            // the cluster's time over the engine's
constexpr double kSaveRss = 4 * kGB;    // save and indexing
constexpr double kSearchRss = 3 * kGB;  // search

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The server's last report of the waits of the SQLite writes for the write
// lock (per kind: the saves and other writes, the index workers' own), or
// "" without one.
std::string TurnWaits(const Db& db) {
  std::ifstream in(db.log, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - (1 << 20));
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  const size_t at = tail.rfind("Write lock turns");
  if (at == std::string::npos) return "";
  const size_t begin = tail.rfind('\n', at) == std::string::npos ? 0 : tail.rfind('\n', at) + 1;
  return tail.substr(begin, tail.find('\n', at) - begin);
}

// ---- sizes ------------------------------------------------------------------------

double DirBytes(const fs::path& dir) {
  double total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) total += static_cast<double>(it->file_size(ec));
  }
  return total;
}

// ---- the server's memory ------------------------------------------------------

// Samples the resident memory of the server every 200 ms; the maximum of
// each phase. Also guards the shared disk: with less than
// VYRO_BENCH_MIN_FREE_GB (20) free in the data folder (a SQLite write-ahead
// log that no checkpoint can reset grows without bound under this load) the
// server is killed, which ends the run with its figures so far.
class RssSampler {
 public:
  RssSampler(pid_t pid, fs::path dir)
      : pid_(pid), dir_(std::move(dir)), t_([this](std::stop_token st) { run(st); }) {}
  void Phase(const std::string& p) {
    std::lock_guard lock(mu_);
    phase_ = p;
  }
  double Max(const std::string& p) {
    std::lock_guard lock(mu_);
    return max_[p];
  }

 private:
  void run(std::stop_token st) {
    const double minFree = Env("VYRO_BENCH_MIN_FREE_GB", 20) * kGB;
    while (!st.stop_requested()) {
      std::error_code ec;
      const fs::space_info space = fs::space(dir_, ec);
      if (!ec && static_cast<double>(space.available) < minFree) {
        std::printf("  the disk of %s has %.1f GB free: the server is stopped (database %.1f GB)\n",
                    dir_.c_str(), static_cast<double>(space.available) / kGB, DirBytes(dir_) / kGB);
        std::fflush(stdout);
        kill(pid_, SIGKILL);
        return;
      }
      const double rss = bench::RssBytes(pid_);
      {
        std::lock_guard lock(mu_);
        max_[phase_] = std::max(max_[phase_], rss);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  pid_t pid_;
  fs::path dir_;
  std::mutex mu_;
  std::string phase_ = "setup";
  std::map<std::string, double> max_;
  std::jthread t_;  // last: starts after the members it reads
};

struct SaveFigures {
  double ours = 0, base = 0, ratio = 0;  // objects/s
  size_t capturedRows = 0;
  std::string tables;
  double firstRate = 0, lastRate = 0;
  int64_t window = 0;         // objects of the first and last window
  std::vector<double> found;  // s
  int foundLost = 0;
};

// One captured save of the first batch, its raw replays, then the save of
// the rest from 4 clients with the answer-to-found sampler.
SaveFigures SavePhase(const Db& db, const Fixture& f, Api& root, const std::string& base,
                      const std::string& rootToken, int64_t objects, bench::Capture& cap) {
  SaveFigures out;
  std::unique_ptr<bench::Raw> raw = OpenRaw(db.driver, db.dsn);
  // The capture and its replays run with the indexer idle: its claims
  // would otherwise wait on the same locks as the baseline.
  if (!WaitIndexed(db, 3600)) throw std::runtime_error("the fixture was not indexed");
  const auto marks = bench::Marks(*raw);
  const std::string first = Books(f, 0, kBatch);
  const auto t0 = Clock::now();
  root.Must("POST", "/api/v1/db/book", first);
  const double firstSave = Seconds(t0, Clock::now());
  cap = bench::CaptureSave(*raw, marks);
  // The indexer may have claimed queue rows already; the save wrote them
  // unclaimed.
  for (bench::Rows& r : cap.tables) {
    out.capturedRows += r.rows.size();
    out.tables += (out.tables.empty() ? "" : ", ") + r.table + " " + std::to_string(r.rows.size());
    if (r.table != "index_queue") continue;
    for (size_t c = 0; c < r.columns.size(); ++c) {
      if (r.columns[c] != "status" && r.columns[c] != "attempt") continue;
      for (auto& row : r.rows) row[c].text = "0";
    }
  }
  std::vector<double> replays;
  const int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 7));
  for (int i = 0; i < rounds; ++i) {
    WaitIndexed(db, 3600);
    raw->Exec(cap.cleanup);
    raw->Tidy();
    const auto s = Clock::now();
    raw->Exec("BEGIN");
    for (const bench::Rows& r : cap.tables) raw->Insert(r);
    raw->Exec("COMMIT");
    replays.push_back(Seconds(s, Clock::now()));
  }
  // The last replay stays: the rows are the ones the save wrote.
  raw.reset();
  out.base = kBatch / bench::Median(replays);
  std::printf("    captured save of %d books: %.3f s; raw replay median %.3f s (%s)\n", kBatch,
              firstSave, bench::Median(replays), out.tables.c_str());
  std::fflush(stdout);

  // The save from 4 clients; each batch's end time and its last object.
  const int64_t batches = (objects - kBatch + kBatch - 1) / kBatch;
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::vector<double> ends;  // s after start, in completion order
  int64_t lastSid = 0;
  Clock::time_point lastAnswer;
  std::atomic<bool> saving{true};
  std::string failure;
  const auto start = Clock::now();
  const std::size_t markBatches =
      static_cast<std::size_t>(std::clamp<int64_t>(batches / 10, 1, 100));
  auto saver = [&] {
    Api api(base, rootToken);
    for (int64_t b; (b = next++) < batches;) {
      const int64_t from = kBatch + b * kBatch;
      const int n = static_cast<int>(std::min<int64_t>(kBatch, objects - from));
      const std::string body = Books(f, from, n);
      try {
        const bj::value a = api.Must("POST", "/api/v1/db/book", body);
        const auto now = Clock::now();
        const auto& last = a.as_array().back().as_object();
        int64_t sid = 0;
        if (const auto* s = last.if_contains("_system_object_id")) sid = Int(*s);
        std::lock_guard lock(mu);
        ends.push_back(Seconds(start, now));
        lastSid = sid;
        lastAnswer = now;
        // Progress: every 100 batches (a tenth of a smaller run), the rate
        // since the previous mark and the queue's make-up.
        if (ends.size() % markBatches == 0) {
          const double prev = ends.size() > markBatches ? ends[ends.size() - markBatches - 1] : 0;
          std::printf(
              "    saved %zu books in %.0f s (%.0f/s since the last mark; queue: %s; load %s)\n",
              ends.size() * kBatch + kBatch, ends.back(),
              static_cast<double>(markBatches * kBatch) / (ends.back() - prev), Makeup(db).c_str(),
              bench::LoadAverage().c_str());
          if (const std::string w = TurnWaits(db); !w.empty()) {
            std::printf("      write lock: %s\n", w.c_str());
          }
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failure = e.what();
        next = batches;
      }
    }
  };
  // Answer-to-found: every 2 s the newest answered object, searched for by
  // root every 50 ms until found (at most 120 s).
  std::jthread sampler([&] {
    Api api(base, rootToken);
    while (saving) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      int64_t sid;
      Clock::time_point answered;
      {
        std::lock_guard lock(mu);
        sid = lastSid;
        answered = lastAnswer;
      }
      if (sid == 0) continue;
      const std::string q = R"({"type":"object","objecttypes":["book"],"search":[{"type":"in",)"
                            R"("fields":["_system_object_id"],"in":[)" +
                            std::to_string(sid) + R"(]}],"limit":1,"format":"short"})";
      bool found = false;
      while (!found && Seconds(answered, Clock::now()) < 120) {
        try {
          Answer a = api.Do("POST", "/api/v1/search", q);
          if (a.status == 200 && Int(a.Json().at("count")) > 0) found = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "answer-to-found search: %s\n", e.what());
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const double s = Seconds(answered, Clock::now());
      std::lock_guard lock(mu);
      if (found) {
        out.found.push_back(s);
      } else {
        ++out.foundLost;
      }
    }
  });
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i) savers.emplace_back(saver);
  }
  const double total = Seconds(start, Clock::now());
  saving = false;
  sampler.join();
  if (!failure.empty()) throw std::runtime_error("save failed: " + failure);
  const int64_t saved = objects - kBatch;
  out.ours = static_cast<double>(saved) / total;
  out.ratio = out.ours / out.base;
  // First and last window of 100,000 objects (a tenth of a smaller run).
  std::sort(ends.begin(), ends.end());
  const int64_t windowBatches =
      ends.size() >= 199 ? 100 : std::max<int64_t>(1, static_cast<int64_t>(ends.size()) / 10);
  out.window = windowBatches * kBatch;
  if (ends.size() > static_cast<size_t>(windowBatches)) {
    out.firstRate = static_cast<double>(out.window) / ends[windowBatches - 1];
    out.lastRate =
        static_cast<double>(out.window) / (ends.back() - ends[ends.size() - 1 - windowBatches]);
  }
  return out;
}

// ---- indexing -------------------------------------------------------------------

// What the drain queues again: the captured save's queue row for each
// latest book version.
struct Queueing {
  std::string type, column;  // index_queue.type; the object column of object_id
  int64_t tableApiId = 0;
};

Queueing QueueingOf(const bench::Capture& cap) {
  Queueing q;
  int64_t objectId = 0;
  for (const bench::Rows& r : cap.tables) {
    if (r.table != "index_queue") continue;
    const auto col = [&](const char* name) {
      return std::find(r.columns.begin(), r.columns.end(), name) - r.columns.begin();
    };
    const size_t type = col("type"), id = col("object_id");
    for (const auto& row : r.rows) {
      if (type < row.size() && id < row.size() && row[type].text == "object") {
        q.type = row[type].text;
        objectId = std::stoll(row[id].text);
        break;
      }
    }
  }
  for (const bench::Rows& r : cap.tables) {
    if (r.table != "object") continue;
    for (const auto& row : r.rows) {
      for (size_t c = 0; c < r.columns.size(); ++c) {
        if ((r.columns[c] == "id" || r.columns[c] == "system_object_id") && !row[c].null &&
            std::stoll(row[c].text) == objectId) {
          q.column = r.columns[c];
        }
        if (r.columns[c] == "table_api_id") q.tableApiId = std::stoll(row[c].text);
      }
      if (!q.column.empty()) break;
    }
  }
  if (q.type.empty() || q.column.empty()) {
    throw std::runtime_error("the captured save queued no object for indexing");
  }
  return q;
}

// Queues every latest book again and waits for the server to drain the
// queue; documents/s. The workers look at the queue every 10 s, and a
// process that claims in memory leaves its claimed rows new until their
// deletion, so the start of the work shows only as the first drop of the
// book rows: the rate counts the rows left at that drop over the time from
// it to the empty queue (the deletions lag the indexing by about the same
// at both ends).
double DrainRate(const Db& db, const Queueing& q, int64_t& docs) {
  std::unique_ptr<bench::Raw> raw = OpenRaw(db.driver, db.dsn);
  const std::string where =
      " FROM object WHERE latest_version = TRUE AND table_api_id = " + std::to_string(q.tableApiId);
  docs = std::stoll(raw->Query("object", "SELECT COUNT(*)" + where).rows.at(0).at(0).text);
  raw->Exec("INSERT INTO index_queue (action, type, object_id) SELECT 'index', '" + q.type + "', " +
            q.column + where);
  const auto queued = Clock::now();
  const std::string left =
      "SELECT COUNT(1) FROM index_queue WHERE status = 0 AND type = '" + q.type + "'";
  int64_t at = docs;
  while ((at = std::stoll(raw->Query("q", left).rows.at(0).at(0).text)) >= docs &&
         Seconds(queued, Clock::now()) < 60) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto t0 = Clock::now();
  raw.reset();
  if (!WaitIndexed(db, 6 * 3600)) throw std::runtime_error("the index queue did not drain");
  std::printf("    drain: first rows done after %.1f s, %lld of %lld rows left then\n",
              Seconds(queued, t0), static_cast<long long>(std::min(at, docs)),
              static_cast<long long>(docs));
  return static_cast<double>(std::min(at, docs)) / Seconds(t0, Clock::now());
}

// The engine's own bulk of the same documents: the book sources of the
// index read back page by page, sent to a fresh index with the same
// settings and mapping from 4 threads in bodies of 100, in this process on
// the server cores, in parts of 50,000 read between the timed sends.
// Documents/s; the index is removed again.
double EngineBulkRate(const fs::path& searchDir, const std::string& index, int64_t& docs) {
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
  const bj::value mapping = must("GET", "/" + index + "/_mapping", "");
  const bj::value mappings = mapping.as_object().begin()->value().at("mappings");
  bj::value settings = json::ParseStrict(
      bench::ReadFile(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json"));
  const std::string copy = "bench-bulk-" + std::to_string(getpid());
  must("PUT", "/" + copy, json::Write(bj::object{{"settings", settings}, {"mappings", mappings}}));
  // Streamed: the sources are read in parts of kPart documents, each
  // sent (and timed) before the next is read, so that the bench never
  // holds more than one part.
  constexpr int64_t kPart = 50000;
  std::vector<std::string> bodies;
  std::string body;
  int inBody = 0;
  docs = 0;
  double seconds = 0;
  std::atomic<bool> failed{false};
  auto send = [&] {
    if (!body.empty()) bodies.push_back(std::move(body));
    body.clear();
    inBody = 0;
    if (bodies.empty()) return;
    bench::Cores::Bind(kServerCores);
    std::atomic<size_t> next{0};
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < 4; ++i) {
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
    seconds += Seconds(t0, Clock::now());
    bench::Cores::Bind(kClientCores);
    bodies.clear();
  };
  bj::value after;
  for (;;) {
    bj::object q{{"size", 1000},
                 {"query", bj::object{{"term", bj::object{{"_objecttype", "book"}}}}},
                 {"sort", bj::array{bj::object{{"_system_object_id", "asc"}}}}};
    if (!after.is_null()) q["search_after"] = after;
    const bj::value page = must("POST", "/" + index + "/_search", json::Write(q));
    const bj::array& hits = page.at("hits").at("hits").as_array();
    if (hits.empty()) break;
    for (const auto& h : hits) {
      body +=
          json::Write(bj::object{{"index", bj::object{{"_index", copy}, {"_id", h.at("_id")}}}});
      body += "\n" + json::Write(h.at("_source")) + "\n";
      if (++inBody == 100) {
        bodies.push_back(std::move(body));
        body.clear();
        inBody = 0;
      }
      if (++docs % kPart == 0) send();
    }
    after = hits.back().at("sort");
  }
  send();
  const double s = seconds;
  tr.Send("DELETE", "/" + copy, "");
  if (failed) throw std::runtime_error("the engine's bulk failed");
  return static_cast<double>(docs) / s;
}

// ---- search ---------------------------------------------------------------------

// Seconds of a duration as the server's timers write it ("1.5ms", "12µs",
// "2.1s", "1m2.5s").
double DurationSeconds(std::string_view d) {
  double total = 0;
  while (!d.empty()) {
    size_t n = 0;
    while (n < d.size() && (std::isdigit(static_cast<unsigned char>(d[n])) || d[n] == '.')) ++n;
    if (n == 0) return total;
    const double v = std::stod(std::string(d.substr(0, n)));
    d.remove_prefix(n);
    double unit = 1;
    if (d.starts_with("ns")) {
      unit = 1e-9, d.remove_prefix(2);
    } else if (d.starts_with("\xC2\xB5s") || d.starts_with("us")) {
      unit = 1e-6, d.remove_prefix(d[0] == 'u' ? 2 : 3);
    } else if (d.starts_with("ms")) {
      unit = 1e-3, d.remove_prefix(2);
    } else if (d.starts_with("s")) {
      d.remove_prefix(1);
    } else if (d.starts_with("m")) {
      unit = 60, d.remove_prefix(1);
    } else if (d.starts_with("h")) {
      unit = 3600, d.remove_prefix(1);
    }
    total += v * unit;
  }
  return total;
}

// The baseline parts of one search answer, from its timers: the engine's
// time for the body, the facets' batch load, the list load and rendering.
double BaselineSeconds(const http::client::Response& r) {
  double s = 0;
  for (const char* t : {"X-Vyro-Timer-Search-Elastic", "X-Vyro-Timer-Load-Elastic-Aggs",
                        "X-Vyro-Timer-Load-Hits-Db", "X-Vyro-Timer-Load-Hits-Api"}) {
    s += DurationSeconds(r.Get(t));
  }
  return s;
}

std::string SearchBody(const std::string& word, const std::string& extra) {
  return R"({"type":"object","objecttypes":["book"],"best_mask_filter":true,"search":[)"
         R"({"type":"text","fields":["book.title"],"query":"match","string":")" +
         word +
         R"("},{"type":"range","field":"book.number","from":1000,"to":6999}],)"
         R"("aggregations":{"number":{"type":"term","field":"book.number","limit":10},)"
         R"("pools":{"type":"linked_object","field":"_pool"}},)"
         R"("sort":[{"field":"book.title"},{"field":"_system_object_id"}],"limit":100)" +
         extra + "}";
}

struct SearchRun {
  std::vector<double> ours, base, ratio;  // ms, ms, ours over base
  int64_t hits = 0;                       // the count of the last answer
  int errors = 0;
  std::string error;
  // By page and word: the count and the ids of the page, in order.
  std::map<std::string, std::string> answers;
};

// What a search answered: its count and the ids of its page.
std::string AnswerOf(const bj::value& a) {
  std::string out = std::to_string(Int(a.at("count"))) + ":";
  for (const auto& o : a.at("objects").as_array()) {
    const auto* id = o.as_object().if_contains("_system_object_id");
    out += " " + (id ? std::to_string(Int(*id)) : std::string("?"));
  }
  return out;
}

// One timed search of the page (1 or 10) for the word; page 10 opens a
// point in time with page 1 and follows "search_after" (untimed).
void OneSearch(Api& api, const std::string& word, int page, SearchRun& run, std::mutex& mu) {
  std::string extra;
  if (page > 1) {
    bj::value a =
        api.Must("POST", "/api/v1/search", SearchBody(word, R"(,"point_in_time":{"id":"new"})"));
    for (int p = 2; p < page; ++p) {
      const auto& objs = a.at("objects").as_array();
      if (objs.empty()) break;
      a = api.Must("POST", "/api/v1/search",
                   SearchBody(word, R"(,"point_in_time":{"id":)" +
                                        json::Write(a.at("point_in_time").at("id")) +
                                        R"(,"keep_alive":"1m"},"search_after":)" +
                                        json::Write(objs.back().at("_sort"))));
    }
    const auto& objs = a.at("objects").as_array();
    extra = R"(,"point_in_time":{"id":)" + json::Write(a.at("point_in_time").at("id")) +
            R"(,"keep_alive":"1m"})";
    if (!objs.empty()) extra += R"(,"search_after":)" + json::Write(objs.back().at("_sort"));
  }
  const std::string body = SearchBody(word, extra);
  const auto t0 = Clock::now();
  Answer a = api.Do("POST", "/api/v1/search", body);
  const double ms = Seconds(t0, Clock::now()) * 1000;
  std::lock_guard lock(mu);
  if (a.status != 200) {
    ++run.errors;
    run.error = std::to_string(a.status) + " " + a.body.substr(0, 400);
    return;
  }
  const double base = BaselineSeconds(a.resp) * 1000;
  run.ours.push_back(ms);
  run.base.push_back(base);
  run.ratio.push_back(base > 0 ? ms / base : 0);
  const bj::value answer = a.Json();
  run.hits = Int(answer.at("count"));
  run.answers.emplace(std::to_string(page) + " " + word, AnswerOf(answer));
}

SearchRun Searches(const std::string& base, const std::string& token, int page, int clients,
                   int samples) {
  SearchRun run;
  std::mutex mu;
  std::atomic<int> next{0};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        Api api(base, token);
        for (int i; (i = next++) < samples;) {
          // The most frequent words: page 10 needs 1,000 hits.
          const std::string& word = Words()[page == 1 ? i % 20 : i % 3];
          try {
            OneSearch(api, word, page, run, mu);
          } catch (const std::exception& e) {
            std::lock_guard lock(mu);
            ++run.errors;
            run.error = e.what();
          }
        }
      });
    }
  }
  return run;
}

double DatabaseBytes(const std::string& driver, const std::string& dsn) {
  if (driver == "postgres") {
    auto raw = OpenRaw(driver, dsn);
    return std::stod(
        raw->Query("x", "SELECT pg_database_size(current_database())").rows.at(0).at(0).text);
  }
  double total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto n = fs::file_size(dsn + suffix, ec);
    if (!ec) total += static_cast<double>(n);
  }
  return total;
}

// ---- the report -------------------------------------------------------------------

int missed = 0;

void Line(const char* what, const std::string& figure, double ratio, const std::string& target,
          bool ok, bool judged = true) {
  std::printf("  %-44s %s  ratio %.3f %s%s\n", what, figure.c_str(), ratio, target.c_str(),
              judged ? (ok ? "  meets" : "  MISSES") : "");
  if (judged && !ok) ++missed;
  std::fflush(stdout);
}

std::string Fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

void ReportSearch(const std::string& label, int page, int clients, const SearchRun& r,
                  bool judged) {
  const double p50 = Percentile(r.ours, 0.5), p95 = Percentile(r.ours, 0.95);
  const double b50 = Percentile(r.base, 0.5), b95 = Percentile(r.base, 0.95);
  const double ratio = bench::MedianOr0(r.ratio);
  std::printf("  %s search page %2d, %d client%s: %zu samples, %lld hits, %d errors%s%s\n",
              label.c_str(), page, clients, clients > 1 ? "s" : "", r.ours.size(),
              static_cast<long long>(r.hits), r.errors, r.errors ? ": " : "", r.error.c_str());
  const std::string fig =
      Fmt("ours p50 %7.1f ms p95 %7.1f ms, baseline p50 %7.1f ms p95 %7.1f ms", p50, p95, b50, b95);
  if (!judged) {
    Line("    (cluster)", fig, ratio, "", true, false);
    return;
  }
  Line("    p50 over baseline", fig, ratio / kSearchRatio,
       Fmt("(%.2f x; target <= %.1f x)", ratio, kSearchRatio),
       ratio > 0 && ratio <= kSearchRatio && r.errors == 0);
  if (clients == 1) {
    Line("    p50 at 1 client", Fmt("%.1f ms", p50), p50 / kSearchP50,
         Fmt("(target < %.0f ms)", kSearchP50), p50 > 0 && p50 < kSearchP50);
    Line("    p95 at 1 client", Fmt("%.1f ms", p95), p95 / kSearchP95,
         Fmt("(target < %.0f ms)", kSearchP95), p95 > 0 && p95 < kSearchP95);
  }
}

// The counts that tell the search's pieces apart: the reader's objects,
// root's hits, the reader's hits.
// The search phase starts once the drained documents are visible: the
// engine shows what it indexed after its next refresh.
int64_t SearchCounts(const std::string& base, const std::string& rootToken,
                     const std::string& token, int64_t books) {
  Api root(base, rootToken), reader(base, token);
  const std::string all = R"({"type":"object","objecttypes":["book"],"limit":0})";
  const auto drained = Clock::now();
  int64_t visible = 0;
  while ((visible = Int(root.Must("POST", "/api/v1/search", all).at("count"))) < books &&
         Seconds(drained, Clock::now()) < 60) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("    drained books visible to root: %lld of %lld after %.1f s\n",
              static_cast<long long>(visible), static_cast<long long>(books),
              Seconds(drained, Clock::now()));
  const std::string hits = SearchBody(Words()[0], "");
  std::printf(
      "    books: %lld for root, %lld readable by the reader; page-1 hits of \"%s\": %lld "
      "for root, %lld for the reader\n",
      static_cast<long long>(Int(root.Must("POST", "/api/v1/search", all).at("count"))),
      static_cast<long long>(Int(reader.Must("POST", "/api/v1/search", all).at("count"))),
      Words()[0].c_str(),
      static_cast<long long>(Int(root.Must("POST", "/api/v1/search", hits).at("count"))),
      static_cast<long long>(Int(reader.Must("POST", "/api/v1/search", hits).at("count"))));
  return visible;
}

// The runs by page and client count.
using SearchRuns = std::map<std::pair<int, int>, SearchRun>;

SearchRuns SearchPhase(const std::string& label, const std::string& base, const std::string& token,
                       bool judged) {
  const int samples = std::max(8, Env("VYRO_BENCH_SEARCHES", 200));
  // Warm-up: each word once.
  Searches(base, token, 1, 1, 20);
  SearchRuns runs;
  for (int page : {1, 10}) {
    for (int clients : {1, 8}) {
      SearchRun r = Searches(base, token, page, clients, samples);
      ReportSearch(label, page, clients, r, judged);
      runs[{page, clients}] = std::move(r);
    }
  }
  return runs;
}

// Why a comparison with the cluster does not count.
std::string Unfair(bool sameData, bool sameCores) {
  return std::string(sameData ? "" : " (the cluster holds other data)") +
         (sameCores ? "" : " (the cluster has more processors than the server)");
}

// The processors the cluster's nodes may use, from their own report.
int ClusterProcessors(const std::string& url) {
  elastic::TransportOptions t;
  t.addresses = {url};
  const elastic::Reply r = elastic::Transport(t).Send("GET", "/_nodes/os", "");
  if (r.status != 200) return 0;
  const bj::value nodes = json::ParseStrict(r.body);
  int n = 0;
  for (const auto& [id, node] : nodes.at("nodes").as_object())
    n += static_cast<int>(Int(node.at("os").at("allocated_processors")));
  return n;
}

// The drain of the whole queue and the search against a server whose
// elastic.addresses name the cluster, on the same database, each against
// the embedded engine's figure, once the data and the answers are the same.
void ClusterPhases(bench::VyroProcess& vyro, const std::string& driver, const std::string& dsn,
                   const std::string& url, const Queueing& q, const std::string& readerLogin,
                   double embeddedDrain, const SearchRuns& embedded) {
  const int processors = ClusterProcessors(url);
  const int serverCores = static_cast<int>(bench::Cores::Parse(kServerCores).size());
  std::printf("  cluster %s: %d processors (the server's cores: %d)\n", url.c_str(), processors,
              serverCores);
  vyro.Stop();
  vyro.Rewrite([&](std::string& text) {
    const size_t at = text.find("addresses: [\"embedded:");
    const size_t end = text.find('\n', at);
    text.replace(at, end - at, "addresses: [\"" + url + "\"]");
  });
  if (!vyro.Init()) throw std::runtime_error("vyro init against the cluster failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server on the cluster did not start");
  const Db db{driver, dsn, {}};
  WaitIndexed(db, 6 * 3600);
  int64_t docs = 0;
  const double rate = DrainRate(Db{driver, dsn, {}}, q, docs);
  const std::string reader = vyro.PasswordGrant(readerLogin, "reader-pw-1");
  const int64_t held = SearchCounts(vyro.Url(""), token, reader, docs);
  const bool sameData = held == docs;
  const bool sameCores = processors > 0 && processors <= serverCores;
  const double ir = rate > 0 ? embeddedDrain / rate : 0;
  Line("cluster: engine indexing over cluster's",
       Fmt("cluster %.0f docs/s (%.0f docs, %.0f held), engine %.0f docs/s", rate,
           static_cast<double>(docs), static_cast<double>(held), embeddedDrain),
       ir / kAhead, Fmt("(%.2f x; target >= %.0f)", ir, kAhead) + Unfair(sameData, sameCores),
       sameData && sameCores && ir >= kAhead);
  const SearchRuns runs = SearchPhase("cluster", vyro.Url(""), reader, false);
  for (const auto& [key, run] : runs) {
    const SearchRun& ours = embedded.at(key);
    int differ = 0;
    std::string first;
    for (const auto& [search, answer] : run.answers) {
      auto it = ours.answers.find(search);
      if (it == ours.answers.end() || it->second == answer) continue;
      if (differ++ == 0)
        first = "page " + search + ": cluster " + answer.substr(0, 80) + ", engine " +
                it->second.substr(0, 80);
    }
    const double c50 = Percentile(run.ours, 0.5), e50 = Percentile(ours.ours, 0.5);
    const double ratio = e50 > 0 ? c50 / e50 : 0;
    const std::string what = "cluster: page " + std::to_string(key.first) + ", " +
                             std::to_string(key.second) + " client(s), cluster p50 over engine's";
    Line(what.c_str(),
         Fmt("cluster %.1f ms, engine %.1f ms, %.0f of %.0f answers differ", c50, e50, differ,
             static_cast<double>(run.answers.size())),
         ratio / kAhead,
         Fmt("(%.2f x; target >= %.0f)", ratio, kAhead) + Unfair(sameData, sameCores),
         sameData && sameCores && differ == 0 && run.errors == 0 && ratio >= kAhead);
    if (differ) std::printf("    first difference: %s\n", first.c_str());
  }
}

void RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 int64_t objects, const std::string& es) {
  std::printf("%s, %lld objects (load %s)\n", driver.c_str(), static_cast<long long>(objects),
              bench::LoadAverage().c_str());
  bench::VyroProcess vyro({dir,
                           driver == "postgres" ? dsn : "",
                           kServerCores,
                           Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           [](std::string& text) {
                             bench::ReplaceAll(text, "    addresses: [\"embedded:",
                                               "    parallel: 4\n    addresses: [\"embedded:");
                             // The 8 clients of the search phase are one user.
                             bench::ReplaceAll(text, "    api:\n      addr:",
                                               "    api:\n      requestLimits:\n"
                                               "        maxHeavyRequestsPerUser: 8\n"
                                               "      addr:");
                           },
                           {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string rootToken = vyro.Login();
  if (rootToken.empty()) throw std::runtime_error("the server did not start or log in");
  const std::string base = vyro.Url("");
  Api root(base, rootToken);
  const Fixture f = MakeFixture(vyro, root);
  RssSampler rss(vyro.Pid(), dir);
  const std::string dbPath = driver == "postgres" ? dsn : (dir / "vyro.sqlite").string();
  const Db db{driver, dbPath, vyro.Dir() / "server.log"};

  rss.Phase("save");
  bench::Capture cap;
  const SaveFigures s = SavePhase(db, f, root, base, root.Token(), objects, cap);
  Line("save: objects/s over raw replay", Fmt("ours %.0f/s, raw replay %.0f/s", s.ours, s.base),
       s.ratio / kSaveTarget, Fmt("(%.3f of the replay; target >= %.1f)", s.ratio, kSaveTarget),
       s.ratio >= kSaveTarget);
  const double steady = s.firstRate > 0 ? s.lastRate / s.firstRate : 0;
  Line("save: last over first window",
       Fmt("first %.0f/s, last %.0f/s (windows of %.0f)", s.firstRate, s.lastRate,
           static_cast<double>(s.window)),
       steady / kSteadyTarget, Fmt("(%.3f; target >= %.1f)", steady, kSteadyTarget),
       steady >= kSteadyTarget);
  const double f50 = Percentile(s.found, 0.5), f95 = Percentile(s.found, 0.95);
  Line("answer to found",
       Fmt("p50 %.2f s, p95 %.2f s (%.0f samples, %.0f not found)", f50, f95,
           static_cast<double>(s.found.size()), s.foundLost),
       f95 / kFoundP95, Fmt("(target p95 <= %.0f s)", kFoundP95),
       !s.found.empty() && s.foundLost == 0 && f95 <= kFoundP95);

  std::printf("    max RSS of the server while saving: %.2f GB\n", rss.Max("save") / kGB);
  rss.Phase("index");
  const auto w0 = Clock::now();
  WaitIndexed(db, 6 * 3600);
  std::printf("    backlog after the save drained in %.1f s\n", Seconds(w0, Clock::now()));
  const Queueing q = QueueingOf(cap);
  int64_t docs = 0;
  const double drain = DrainRate(db, q, docs);

  std::printf("    max RSS of the server while indexing: %.2f GB\n", rss.Max("index") / kGB);
  rss.Phase("search");
  SearchCounts(base, root.Token(), f.readerToken, docs);
  const SearchRuns embeddedRuns = SearchPhase("embedded", base, f.readerToken, true);
  const double rssSave = std::max(rss.Max("save"), rss.Max("index"));
  const double rssSearch = rss.Max("search");
  const std::string index = std::string(
      root.Must("GET", "/api/v1/settings").at("index_names").at("ObjectRead").as_string());
  Line("memory: save and indexing", Fmt("max RSS %.2f GB", rssSave / kGB), rssSave / kSaveRss,
       "(target <= 4 GB)", rssSave <= kSaveRss);
  Line("memory: search", Fmt("max RSS %.2f GB", rssSearch / kGB), rssSearch / kSearchRss,
       "(target <= 3 GB)", rssSearch <= kSearchRss);
  vyro.Stop();
  std::printf("  sizes: database %.2f GB, index %.2f GB\n", DatabaseBytes(driver, dbPath) / kGB,
              DirBytes(dir / "search") / kGB);

  int64_t baseDocs = 0;
  const double bulk = EngineBulkRate(dir / "search", index, baseDocs);
  const double ir = drain / bulk;
  Line("indexing: whole queue over engine bulk",
       Fmt("ours %.0f docs/s (%.0f docs), engine bulk %.0f docs/s (%.0f docs)", drain,
           static_cast<double>(docs), bulk, static_cast<double>(baseDocs)),
       ir / kIndexTarget, Fmt("(%.3f of the bulk; target >= %.2f)", ir, kIndexTarget),
       ir >= kIndexTarget);
  if (!es.empty()) {
    try {
      ClusterPhases(vyro, driver, dbPath, es, q, "reader", drain, embeddedRuns);
    } catch (const std::exception& e) {
      std::printf("  cluster %s: %s: MISSES\n", es.c_str(), e.what());
      ++missed;
    }
    vyro.Stop();
  }
}

}  // namespace endtoend_bench

int main(int argc, char** argv) {
  using namespace endtoend_bench;
  int64_t objects = 1000000;
  std::string dbs = Env("VYRO_BENCH_DB", std::string("sqlite3,postgres"));
  std::string es = Env("VYRO_TEST_ES_URL", std::string());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
      if (a == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (auto v = value("--objects")) {
      objects = std::stoll(*v);
    } else if (auto d = value("--db")) {
      dbs = *d;
    } else if (auto e = value("--es")) {
      es = *e;
    } else {
      std::fprintf(stderr, "unknown argument %s (--objects=N, --db=LIST, --es=URL)\n", a.c_str());
      return 1;
    }
  }
  if (objects < 2 * kBatch) {
    std::fprintf(stderr, "--objects must be at least %d\n", 2 * kBatch);
    return 1;
  }
  for (size_t at = 0; at <= dbs.size();) {
    const size_t end = std::min(dbs.find(',', at), dbs.size());
    const std::string name = dbs.substr(at, end - at);
    if (name != "sqlite3" && name != "postgres") {
      std::fprintf(stderr, "unknown database %s in --db (sqlite3, postgres)\n", name.c_str());
      return 1;
    }
    at = end + 1;
  }
  // Each figure shows as it is measured, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bench::Cores::Bind(kClientCores);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-endtoend-" + std::to_string(getpid()));
  std::printf(
      "end to end over HTTP: vyro server on cores %s (elastic.parallel 4, embedded engine), "
      "clients on cores %s; load before: %s\n"
      "each figure as a ratio to its limit (above 1 misses for upper limits, below 1 for lower)\n",
      kServerCores.c_str(), kClientCores.c_str(), bench::LoadAverage().c_str());
  if (dbs.find("sqlite3") != std::string::npos) {
    try {
      RunDatabase("sqlite3", "", dir / "sqlite3", objects, es);
    } catch (const std::exception& e) {
      std::printf("sqlite3: %s: MISSES\n", e.what());
      ++missed;
    }
  }
  if (dbs.find("postgres") != std::string::npos) {
    const std::string pg = Env("VYRO_TEST_PG_DSN", std::string());
    if (pg.empty()) {
      std::printf("postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers): MISSES\n");
      ++missed;
    } else {
      const std::string name = "vyro_bench_endtoend_" + std::to_string(getpid());
      auto admin = rowsmith::Open("postgres", pg);
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(name));
      try {
        RunDatabase("postgres", pg + " dbname=" + name, dir / "postgres", objects, es);
      } catch (const std::exception& e) {
        std::printf("postgres: %s: MISSES\n", e.what());
        ++missed;
      }
      admin->Exec(rowsmith::Context{},
                  "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(name) + " WITH (FORCE)");
      admin->Close();
    }
  }
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
