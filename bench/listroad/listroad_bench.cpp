// bench/listroad: a page of 100 objects as users ask for it, over HTTP,
// against the raw cost of the same page. The real `vyro init` and `vyro
// server` with the example configuration (embedded search engine) on
// SQLite and on PostgreSQL, holding --objects books (100,000) of the book
// fixture (bench/book_fixture.h), saved in batches of 1,000 from 4 clients
// and indexed.
//
// Two requests of root, each drawn per request from 64 prepared ones:
// - list: a filtered list of 100 with its total: a range element of 100
//   values on the number (a random start of 0 to 9,899), sorted on the
//   system object id, in "long";
// - text: a text search of 100: one of the fixture's 50 most frequent
//   words on the title, in "long".
// The baseline of each prepared request does the same work with the bare
// parts, in the same run on the same cores: the engine request that ours
// sent for it (captured through the engine client's JSON request log) sent
// to the embedded engine in this process (on a copy of the server's
// index, made while the server was stopped), its answer parsed; the rows
// of the page's objects read by id list with the raw driver (the object
// rows, their values and tags, then the linked authors' object rows and
// values, ids written into the statements); and the JSON writer alone
// writing the answer ours gave for it. It answers through the HTTP engine
// on the server cores with its default threads, and allocates through the
// allocator the program links (jemalloc).
//
// The requests are root's: the configuration lets one user run 64 heavy
// requests at once (requestLimits.maxHeavyRequestsPerUser, 4 shipped; a
// slot is given back only after its answer went out, so a connection's
// next request may come first), so that 16 connections of one token stand
// for 16 users.
//
// wrk on the client cores from 1 and from 16 connections, each request
// type alternating ours and the baseline, VYRO_BENCH_ROUNDS (3) runs of
// VYRO_BENCH_SECONDS (10) each, medians. Targets at 16 connections: ours
// at least 0.5 of the baseline's requests/s, and a p99 at most 2 times
// the baseline's.
//
// Command line: --objects=N, --db=sqlite3,postgres. Settings
// (environment): VYRO_BENCH_SERVER_CORES (11,12), VYRO_BENCH_CLIENT_CORES
// (10), VYRO_BENCH_PG_CORES (PostgreSQL bound to these when set),
// VYRO_BENCH_PERF (a file prefix: the server is profiled with perf during
// its first run of each request type at 16 connections),
// VYRO_BENCH_PRELOAD (a library preloaded into the server, for allocator
// trials), VYRO_BENCH_BINARY, VYRO_BENCH_ALTERNATE (a second program,
// measured as "ours B" beside the first in each round, for allocator and
// build trials), VYRO_TEST_PG_DSN (scripts/test-servers).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "http/engine/server.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "searchdb/engine.h"

#include "book_fixture.h"
#include "paired.h"
#include "pg_cores.h"
#include "raw_rows.h"
#include "vyro_process.h"
#include "wrk.h"

namespace listroad_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using namespace vyro::bench::books;
using bench::Env;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("11,12"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("10"));
constexpr int kRequests = 64;  // prepared per request type
constexpr int kSavers = 4;
constexpr double kRpsTarget = 0.5;  // of the baseline's, at 16 connections
constexpr double kP99Target = 2;    // times the baseline's, at 16 connections

// ---- the requests ---------------------------------------------------------------

std::string ListBody(int from) {
  return R"({"type":"object","objecttypes":["book"],"search":[)"
         R"({"type":"range","field":"book.number","from":)" +
         std::to_string(from) + R"(,"to":)" + std::to_string(from + 99) +
         R"(}],"sort":[{"field":"_system_object_id"}],"limit":100,"format":"long"})";
}

std::string TextBody(const std::string& word) {
  return R"({"type":"object","objecttypes":["book"],"search":[)"
         R"({"type":"text","fields":["book.title"],"query":"match","string":")" +
         word + R"("}],"limit":100,"format":"long"})";
}

// One prepared request with what the baseline needs of it.
struct Prepared {
  std::string body;  // ours
  std::string engineTarget, engineBody;
  std::vector<int64_t> sids;  // the page's system object ids
  bj::value answer;           // ours, parsed
  size_t answerBytes = 0;
  int64_t count = 0;
};

struct Kind {
  const char* name;
  std::vector<Prepared> requests;
  fs::path script;  // wrk's
};

// A wrk script that sends one of the bodies per request, drawn by wrk's
// own random numbers (the same sequence for ours and the baseline).
void WriteScript(const fs::path& file, const std::vector<Prepared>& requests,
                 const std::string& token) {
  std::ofstream out(file);
  out << "local bodies = {\n";
  for (const Prepared& p : requests) out << "[==[" << p.body << "]==],\n";
  out << "}\nlocal headers = {[\"Content-Type\"] = \"application/json\", "
         "[\"Authorization\"] = \"Bearer "
      << token
      << "\"}\nrequest = function()\n  return wrk.format(\"POST\", \"/api/v1/search\", headers, "
         "bodies[math.random(#bodies)])\nend\n";
}

// The engine requests of the server's log from offset on: (target, body)
// of each search, in order.
std::vector<std::pair<std::string, std::string>> EngineSearches(const fs::path& log,
                                                                size_t& offset) {
  const std::string text = bench::ReadFile(log);
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(text.substr(std::min(offset, text.size())));
  offset = text.size();
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"http\":") == std::string::npos || line.front() != '{') continue;
    bj::value v;
    try {
      v = json::ParseStrict(line);
    } catch (const std::exception&) {
      continue;
    }
    const bj::object* o = v.if_object();
    if (o == nullptr || !o->contains("url") || !o->contains("http")) continue;
    std::string url(o->at("url").at("full").as_string());
    if (url.find("/_search") == std::string::npos) continue;
    // The target: from the index name on (the log writes the configured
    // address before it, "embedded:<directory>" for the embedded engine).
    const size_t search = url.find("/_search");
    const size_t index = search == 0 ? 0 : url.rfind('/', search - 1);
    out.emplace_back(index == std::string::npos ? url.substr(search) : url.substr(index),
                     std::string(o->at("http").at("request").at("body").as_string()));
  }
  return out;
}

// ---- the baseline -----------------------------------------------------------------

std::string IdList(const std::vector<std::string>& ids) {
  std::string out = "(";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i];
  return out + ")";
}

std::vector<std::string> Column(const bench::Rows& r, const char* name) {
  std::vector<std::string> out;
  const auto it = std::find(r.columns.begin(), r.columns.end(), name);
  if (it == r.columns.end()) throw std::runtime_error(std::string("no column ") + name);
  const size_t c = static_cast<size_t>(it - r.columns.begin());
  for (const auto& row : r.rows) {
    if (!row[c].null && !row[c].text.empty()) out.push_back(row[c].text);
  }
  return out;
}

// The rows of the objects and of their linked objects, by id list; the
// number of rows read.
size_t ReadRows(bench::Raw& raw, const std::vector<int64_t>& sids) {
  if (sids.empty()) return 0;
  std::vector<std::string> s;
  for (int64_t id : sids) s.push_back(std::to_string(id));
  size_t rows = 0;
  const bench::Rows objects =
      raw.Query("object", "SELECT * FROM \"object\" WHERE system_object_id IN " + IdList(s));
  const std::vector<std::string> ids = Column(objects, "id");
  const bench::Rows values =
      raw.Query("value", "SELECT * FROM \"value\" WHERE object_id IN " + IdList(ids));
  const bench::Rows tags =
      raw.Query("object_tag", "SELECT * FROM object_tag WHERE object_id IN " + IdList(ids));
  rows += objects.rows.size() + values.rows.size() + tags.rows.size();
  std::vector<std::string> linked = Column(values, "linked_system_object_id");
  std::sort(linked.begin(), linked.end());
  linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
  if (!linked.empty()) {
    const bench::Rows authors =
        raw.Query("object", "SELECT * FROM \"object\" WHERE system_object_id IN " + IdList(linked));
    const bench::Rows authorValues = raw.Query(
        "value", "SELECT * FROM \"value\" WHERE object_id IN " + IdList(Column(authors, "id")));
    rows += authors.rows.size() + authorValues.rows.size();
  }
  return rows;
}

// The bare parts as one HTTP server on the server cores.
class Baseline {
 public:
  Baseline(const fs::path& searchCopy, const Db& db, const std::vector<Kind>& kinds) : db_(db) {
    for (const Kind& k : kinds) {
      for (const Prepared& p : k.requests) byBody_.emplace(p.body, &p);
    }
    bench::Cores::Bind(kServerCores);
    engine_ = searchdb::Engine::Open(searchCopy);
    server_ = std::make_unique<http::engine::Server>(
        http::engine::Options{}, [this](http::Request& r, http::ResponseWriter& w) {
          const std::string body = r.ReadBody(1 << 20);
          const auto it = byBody_.find(body);
          if (it == byBody_.end()) {
            Fail("no prepared request has the body " + body.substr(0, 200));
            w.WriteHeader(404);
            return;
          }
          const Prepared& p = *it->second;
          const searchdb::Response found = engine_->Handle("POST", p.engineTarget, p.engineBody);
          const bj::value parsed = bj::parse(found.body);
          if (found.status != 200 || !parsed.is_object()) {
            Fail("the engine answered " + std::to_string(found.status) + " " +
                 found.body.substr(0, 300));
            w.WriteHeader(500);
            return;
          }
          thread_local std::unique_ptr<bench::Raw> raw;
          if (raw == nullptr) {
            if (db_.driver == "postgres") {
              raw = std::make_unique<bench::RawPg>(db_.dsn);
            } else {
              raw = std::make_unique<bench::RawSqlite>(db_.dsn);
            }
          }
          try {
            ReadRows(*raw, p.sids);
          } catch (const std::exception& e) {
            Fail(std::string("the rows: ") + e.what());
            w.WriteHeader(500);
            return;
          }
          w.Header().Set("Content-Type", "application/json; charset=utf-8");
          w.Write(json::Write(p.answer));
        });
    server_->Listen("127.0.0.1:0");
    server_->Start();
    bench::Cores::Bind(kClientCores);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/search";
  }

 private:
  // The first failure of the baseline goes to stderr.
  void Fail(const std::string& what) {
    if (!failed_.exchange(true)) std::fprintf(stderr, "baseline: %s\n", what.c_str());
  }
  std::atomic<bool> failed_{false};
  Db db_;
  std::unordered_map<std::string, const Prepared*> byBody_;
  std::shared_ptr<searchdb::Engine> engine_;
  std::unique_ptr<http::engine::Server> server_;  // last: its threads use the members above
};

// ---- the phases ---------------------------------------------------------------------

void SaveBooks(const Fixture& f, const std::string& base, const std::string& token,
               int64_t objects) {
  const int64_t batches = (objects + kBatch - 1) / kBatch;
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::string failure;
  const auto start = Clock::now();
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&] {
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
        }
      });
    }
  }
  if (!failure.empty()) throw std::runtime_error("saving the books: " + failure);
  std::printf("  %lld books saved in %.0f s\n", static_cast<long long>(objects),
              Seconds(start, Clock::now()));
}

// Sends each prepared request once to a server whose engine client logs
// its requests; fills in the engine request, the answer and its ids.
void Capture(bench::VyroProcess& vyro, const std::string& token, std::vector<Kind>& kinds) {
  Api api(vyro.Url(""), token);
  const fs::path log = vyro.Dir() / "server.log";
  size_t offset = bench::ReadFile(log).size();
  for (Kind& k : kinds) {
    for (Prepared& p : k.requests) {
      Answer a = api.Do("POST", "/api/v1/search", p.body);
      if (a.status != 200) {
        throw std::runtime_error(std::string(k.name) + " request: " + std::to_string(a.status) +
                                 " " + a.body.substr(0, 400));
      }
      p.answer = a.Json();
      p.answerBytes = a.body.size();
      p.count = Int(p.answer.at("count"));
      for (const auto& o : p.answer.at("objects").as_array()) {
        p.sids.push_back(Int(o.at("_system_object_id")));
      }
      // The log line is written before the answer goes out.
      const auto searches = EngineSearches(log, offset);
      if (searches.size() != 1) {
        throw std::runtime_error(std::string(k.name) +
                                 " request: " + std::to_string(searches.size()) +
                                 " engine searches in the log, not 1");
      }
      p.engineTarget = searches[0].first;
      p.engineBody = searches[0].second;
    }
  }
}

struct Side {
  std::vector<double> rps, p50, p99;
  bench::Figures Median() const {
    return {bench::MedianOr0(rps), bench::MedianOr0(p50), bench::MedianOr0(p99)};
  }
};

// The program under test: the one the bench starts (VYRO_BENCH_BINARY) and,
// with VYRO_BENCH_ALTERNATE, a second one measured beside it in every round
// on the same data, which of the two goes first alternating. A program
// that was just started is warmed up by a discarded run of each request
// type.
class Programs {
 public:
  Programs(bench::VyroProcess& vyro, const std::vector<Kind>& kinds)
      : vyro_(vyro), kinds_(kinds), binaries_{vyro.Binary()} {
    if (const std::string alt = Env("VYRO_BENCH_ALTERNATE", std::string()); !alt.empty()) {
      binaries_.push_back(alt);
    }
  }
  size_t Size() const { return binaries_.size(); }
  const std::string& Binary(size_t i) const { return binaries_[i]; }
  // The server runs program i.
  void Use(size_t i) {
    if (i == running_) return;
    vyro_.Stop();
    vyro_.UseBinary(binaries_[i]);
    vyro_.Start();
    if (vyro_.Login().empty())
      throw std::runtime_error("the server did not start: " + binaries_[i]);
    running_ = i;
    for (const Kind& k : kinds_) WarmUp(k);
  }

 private:
  void WarmUp(const Kind& k) const;

  bench::VyroProcess& vyro_;
  const std::vector<Kind>& kinds_;
  std::vector<std::string> binaries_;
  size_t running_ = 0;
};

bench::Figures WrkRun(const std::string& url, const fs::path& script, int conns,
                      int seconds = Env("VYRO_BENCH_SECONDS", 10)) {
  const std::string cmd = "taskset -c " + kClientCores + " wrk --latency -t" +
                          std::to_string(std::min(conns, 2)) + " -c" + std::to_string(conns) +
                          " -d" + std::to_string(seconds) + "s -s " + script.string() + " " + url +
                          " 2>&1";
  return bench::WrkCommand(cmd, url);
}

void Programs::WarmUp(const Kind& k) const { WrkRun(vyro_.Url("/api/v1/search"), k.script, 16, 3); }

void Row(const char* who, const bench::Figures& f) {
  std::printf("      %-9s %9.1f req/s   p50 %8.2f ms   p99 %8.2f ms\n", who, f.rps, f.p50, f.p99);
}

// The number of targets missed.
int Measure(bench::VyroProcess& vyro, const Baseline& base, const std::vector<Kind>& kinds,
            const std::string& pgCores) {
  const int rounds = std::max(1, Env("VYRO_BENCH_ROUNDS", 3));
  Programs programs(vyro, kinds);
  if (programs.Size() > 1) {
    std::printf("  ours: %s, alternating with %s (\"ours B\")\n", programs.Binary(0).c_str(),
                programs.Binary(1).c_str());
  }
  int missed = 0;
  for (const int conns : {1, 16}) {
    for (const Kind& k : kinds) {
      std::vector<Side> ours(programs.Size());
      Side bare;
      for (int i = 0; i < rounds; ++i) {
        // Ours (each program in turn) and the baseline; which goes first
        // alternates by round.
        std::vector<int> order;  // -1 the baseline
        for (size_t p = 0; p < programs.Size(); ++p) {
          order.push_back(static_cast<int>((p + static_cast<size_t>(i)) % programs.Size()));
        }
        if (i % 2 == 0) {
          order.push_back(-1);
        } else {
          order.insert(order.begin(), -1);
        }
        for (const int side : order) {
          const bool oursNow = side >= 0;
          if (oursNow) programs.Use(static_cast<size_t>(side));
          const std::string perf = Env("VYRO_BENCH_PERF", std::string());
          if (side == 0 && conns == 16 && i == 0 && !perf.empty()) {
            const std::string cmd = "perf record -F 499 -g -p " + std::to_string(vyro.Pid()) +
                                    " -o " + perf + "-" + k.name + ".data -- sleep " +
                                    std::to_string(Env("VYRO_BENCH_SECONDS", 10)) +
                                    " > /dev/null 2>&1 &";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "perf did not start\n");
          }
          const bench::Figures f =
              WrkRun(oursNow ? vyro.Url("/api/v1/search") : base.Url(), k.script, conns);
          Side& s = oursNow ? ours[static_cast<size_t>(side)] : bare;
          s.rps.push_back(f.rps), s.p50.push_back(f.p50), s.p99.push_back(f.p99);
        }
      }
      const bench::Figures o = ours[0].Median(), b = bare.Median();
      size_t bytes = 0;
      int64_t count = 0;
      for (const Prepared& p : k.requests) bytes += p.answerBytes, count += p.count;
      std::printf(
          "    %s, %d connection%s (answers of %.0f KB, totals of %.0f on average; "
          "load %s%s)\n",
          k.name, conns, conns == 1 ? "" : "s",
          static_cast<double>(bytes) / static_cast<double>(k.requests.size()) / 1024,
          static_cast<double>(count) / static_cast<double>(k.requests.size()),
          bench::LoadAverage().c_str(),
          pgCores.empty() ? "" : ("; PostgreSQL on cores " + pgCores).c_str());
      Row("ours", o);
      if (programs.Size() > 1) Row("ours B", ours[1].Median());
      Row("baseline", b);
      if (programs.Size() > 1) {
        const bench::Figures ob = ours[1].Median();
        std::printf("      ours B of ours: requests/s %.3f, p99 %.2fx\n",
                    o.rps > 0 ? ob.rps / o.rps : 0, o.p99 > 0 ? ob.p99 / o.p99 : 0);
      }
      const double rps = b.rps > 0 ? o.rps / b.rps : 0;
      const double p99 = b.p99 > 0 ? o.p99 / b.p99 : 0;
      if (conns == 16) {
        const bool ok = o.rps > 0 && rps >= kRpsTarget && p99 <= kP99Target;
        std::printf(
            "      of baseline: requests/s %.3f (target >= %.1f), p99 %.2fx (target <= %.0fx)   "
            "%s\n",
            rps, kRpsTarget, p99, kP99Target, ok ? "meets" : "MISSES");
        if (!ok) ++missed;
      } else {
        std::printf("      of baseline: requests/s %.3f, p99 %.2fx (no target)\n", rps, p99);
      }
    }
  }
  return missed;
}

int RunDatabase(const std::string& driver, const std::string& pgDsn, const fs::path& dir,
                int64_t objects) {
  std::printf("%s, %lld books\n", driver.c_str(), static_cast<long long>(objects));
  std::string pgCores;
  if (!pgDsn.empty() && !Env("VYRO_BENCH_PG_CORES", std::string()).empty()) {
    pgCores = Env("VYRO_BENCH_PG_CORES", std::string());
    std::printf("  PostgreSQL bound to cores %s (%d processes)\n", pgCores.c_str(),
                bench::PinPostgres(pgDsn, pgCores));
  }
  bench::VyroProcess::Options o;
  o.dir = dir;
  o.pgDsn = pgDsn;
  o.cores = kServerCores;
  o.binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
  o.edit = [](std::string& text) {
    bench::ReplaceAll(text, "    api:\n      addr:",
                      "    api:\n      requestLimits:\n        maxHeavyRequestsPerUser: 64\n"
                      "      addr:");
  };
  if (const std::string preload = Env("VYRO_BENCH_PRELOAD", std::string()); !preload.empty()) {
    o.env.push_back("LD_PRELOAD=" + preload);
    std::printf("  the server runs with %s preloaded\n", preload.c_str());
  }
  bench::VyroProcess vyro(o);
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start or log in");
  const Db db{driver, pgDsn.empty() ? (dir / "vyro.sqlite").string() : pgDsn, {}};
  Api root(vyro.Url(""), token);
  const Fixture f = MakeFixture(vyro, root);
  SaveBooks(f, vyro.Url(""), token, objects);
  const auto indexing = Clock::now();
  if (!WaitIndexed(db, 7200)) throw std::runtime_error("the books were not indexed");
  std::printf("  indexed %.0f s after the last save\n", Seconds(indexing, Clock::now()));

  std::vector<Kind> kinds(2);
  kinds[0].name = "list";
  kinds[1].name = "text";
  std::mt19937_64 rng(11);
  for (int i = 0; i < kRequests; ++i) {
    kinds[0].requests.emplace_back().body = ListBody(static_cast<int>(rng() % 9900));
    kinds[1].requests.emplace_back().body = TextBody(bench::Words()[i % 50]);
  }
  // The capture runs with the engine client's request log, the measurement
  // without.
  vyro.Stop();
  vyro.Rewrite([](std::string& text) {
    bench::ReplaceAll(
        text, "    addresses: [\"embedded:", "    logger: JSON\n    addresses: [\"embedded:");
  });
  vyro.Start();
  token = vyro.Login();
  Capture(vyro, token, kinds);
  vyro.Stop();
  vyro.Rewrite([](std::string& text) { bench::ReplaceAll(text, "    logger: JSON\n", ""); });
  const fs::path copy = dir / "search-baseline";
  fs::copy(dir / "search", copy, fs::copy_options::recursive);
  vyro.Start();
  token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start again");
  for (Kind& k : kinds) {
    k.script = dir / (std::string(k.name) + ".lua");
    WriteScript(k.script, k.requests, token);
  }
  Baseline base(copy, db, kinds);
  const int missed = Measure(vyro, base, kinds, pgCores);
  vyro.Stop();
  return missed;
}

}  // namespace listroad_bench

int main(int argc, char** argv) {
  using namespace listroad_bench;
  int64_t objects = 100000;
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
      fs::temp_directory_path() / ("vyro-bench-listroad-" + std::to_string(getpid()));
  std::printf(
      "list and search pages of 100 over HTTP: vyro server and the baseline on cores %s, wrk on "
      "cores %s; ours over the baseline (above 1 is faster for requests/s, slower for p99); "
      "load before: %s\n",
      kServerCores.c_str(), kClientCores.c_str(), bench::LoadAverage().c_str());
  int missed = 0;
  if (dbs.find("sqlite3") != std::string::npos) {
    try {
      missed += RunDatabase("sqlite3", "", dir / "sqlite3", objects);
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
      const std::string name = "vyro_bench_listroad_" + std::to_string(getpid());
      auto admin = rowsmith::Open("postgres", pg);
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(name));
      try {
        missed += RunDatabase("postgres", pg + " dbname=" + name, dir / "postgres", objects);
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
