// The event list: every stored event of the log streamed as one JSON
// document and as CSV with one column per info key, at 100,000 and at
// 1,000,000 events (SIZES=n,m), on SQLite and, with VYRO_TEST_PG_DSN set
// (scripts/test-servers), on PostgreSQL. The events (a dozen types, most
// with one of 1,000 users, an info map of two or three keys, a client
// address) are rows of the database, and their documents the ones the
// index builder writes, in the embedded engine's base read index with the
// shipped settings and base mapping.
//   ours      EventListQuery::Search as GET "/api/v1/event/list" runs it,
//             in a read transaction as root, into a response writer that
//             counts the bytes (the HTTP engine's part is left out)
//   baseline  the same events read with the raw driver (libpq or sqlite3)
//             in pages of 1,000 by id, newest first, with the rows of the
//             page's users, each written as its record by the same JSON
//             writer with the same options, or as its row by the same CSV
//             writer (the info keys known beforehand)
// Each side runs VYRO_BENCH_ROUNDS (3) times, alternating which goes
// first; printed per size and form: events/s of each (medians) and ours
// over the baseline (target at least 0.3), and the peak resident memory
// that ours added to the process while it listed (it holds the engine
// too), which must not grow with the number of events. Run under taskset
// on the cores you were given.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/mapping.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/indexer.h"
#include "api/indexer/worker.h"
#include "api/search/event_list.h"
#include "api/user/session.h"
#include "api/userevent/userevent.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "csvwriter/csvwriter.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "http/recorder.h"
#include "json/codec.h"
#include "json/json.h"
#include "embedded_engine.h"
#include "paired.h"
#include "raw_rows.h"
#include "sessions.h"

namespace eventlist_bench {

using namespace vyro;
using global::Context;
namespace bj = boost::json;

const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";
constexpr int kUsers = 1000;

const char* const kTypes[] = {"USER_LOGIN",   "USER_LOGOUT",   "SEARCH",
                              "DETAIL_VIEW",  "FILE_DOWNLOAD", "OBJECT_DOWNLOAD",
                              "EXPORT_START", "EXPORT_FINISH", "FRONTEND_ERROR",
                              "EMAIL_SENT",   "OBJECT_INDEX",  "FILE_METADATA"};
const char* const kWords[] = {"Fotografie", "Grafik", "Karten", "Plakate", "Skulptur",
                              "Textilien",  "Münzen", "Theater", "Musik",  "Design"};
const char* const kInfoKeys[] = {"query", "town", "object", "format", "size"};

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void Fill(database::testing::TestDB& db, int n, std::mt19937& rng) {
  for (int from = 1; from <= kUsers; from += 500) {
    std::string v;
    for (int id = from; id < std::min(kUsers + 1, from + 500); ++id) {
      const std::string s = std::to_string(id);
      v += std::string(v.empty() ? "" : ",") + "(" + s +
           ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', " + Q("u-" + s) + ", " +
           Q("Vera Weber " + s) + ", " + Q("vera." + s + "@example.org") + ", 1)";
    }
    db.Exec(
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, displayname, "
        "login, owner_user_id) VALUES " +
        v);
  }
  auto pick = [&](int k) { return std::uniform_int_distribution<int>(0, k - 1)(rng); };
  for (int from = 1; from <= n; from += 1000) {
    std::string v;
    for (int id = from; id < std::min(n + 1, from + 1000); ++id) {
      bj::object info;
      const int keys = 2 + pick(2);
      for (int k = 0; k < keys; ++k) {
        const char* key = kInfoKeys[pick(5)];
        if (std::string_view(key) == "size") {
          info[key] = pick(100000);
        } else {
          info[key] = std::string(kWords[pick(10)]) + " " + std::to_string(pick(500));
        }
      }
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-%02d-%02d %02d:%02d:%02d", 1 + id % 12, 1 + id % 28,
                    id % 24, id % 60, (id / 60) % 60);
      const std::string user = pick(10) == 0 ? "NULL" : std::to_string(1 + pick(kUsers));
      v += std::string(v.empty() ? "" : ",") + "(" + std::to_string(id) + ", " +
           Q(kTypes[pick(12)]) + ", '" + ts + "', " + (pick(4) == 0 ? "TRUE" : "FALSE") + ", " +
           user + ", " + Q(json::Write(info)) + ", '192.0.2." + std::to_string(pick(250)) + "')";
    }
    db.Exec(
        "INSERT INTO event (id, type, timestamp, pollable, user_id, info, remote_addr) VALUES " +
        v);
  }
}

void Index(const Context& root, const indexer::ESClient& es, const std::string& index, int n) {
  for (int64_t from = 1; from <= n; from += 1000) {
    std::vector<int64_t> ids;
    for (int64_t id = from; id < std::min<int64_t>(n + 1, from + 1000); ++id) ids.push_back(id);
    std::string body;
    const indexer::IndexJobFunc job = [&](const Context&, int, const indexer::IndexDocList& docs) {
      for (const auto& d : docs) {
        body += json::Write(bj::object{
                    {"index", bj::object{{"_index", index}, {"_id", d->CompileDocID()}}}}) +
                "\n" + d->Doc + "\n";
      }
    };
    userevent::CreateEventIndexJobs(root, ids, -1, job);
    const elastic::Reply r = es.Transport().Send("POST", "/_bulk", body);
    if (r.status != 200 || r.body.find("\"errors\":true") != std::string::npos) {
      std::fprintf(stderr, "bulk failed: %s\n", r.body.substr(0, 500).c_str());
      std::exit(1);
    }
  }
  es.Request(root, "POST", indexer::IndexPath(index) + "/_refresh", "");
}

// Counts what it is given and keeps nothing.
struct Counter : http::ResponseWriter {
  http::Headers headers;
  int status = 0;
  size_t bytes = 0;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    bytes += d.size();
  }
  void Flush() override {}
  bool HeadersSent() const override { return status != 0; }
  int Status() const override { return status; }
};

size_t Ours(const Context& root, bool csv) {
  search::EventListQuery q;
  if (csv) {
    q.Format = "csv";
    q.CsvExplode = true;
  }
  Counter w;
  const Context timed = global::WithTimers(root);
  database::ExecReadTX(timed, [&](database::Tx& tx) { q.Search(tx, w); });
  // Where the time went: the engine's searches and the loads of the hits.
  const timing::Timers* timers = timed.Find(global::kTimersKey);
  std::fprintf(stderr, "  %s: elastic %s, load-hits %s\n", csv ? "csv" : "json",
               timers->Get("elastic")->String().c_str(), timers->Get("load-hits")->String().c_str());
  return w.bytes;
}

std::string Cell(const bench::Rows& r, size_t row, const char* column) {
  for (size_t c = 0; c < r.columns.size(); ++c) {
    if (r.columns[c] == column) return r.rows[row][c].text;
  }
  return {};
}

// The raw pages of 1,000 by id, newest first, with their users, written
// as records.
size_t Baseline(bench::Raw& raw, bool csv, const std::vector<std::string>& infoKeys) {
  Counter w;
  json::WriteOptions opts;
  opts.Indent = "   ";
  std::unique_ptr<csvwriter::Writer> out;
  if (csv) {
    out = std::make_unique<csvwriter::Writer>([&](std::string_view chunk) { w.Write(chunk); });
    std::vector<std::string> cols = {"_id",       "basetype", "global_object_id", "object_id",
                                     "object_version", "objecttype", "schema", "timestamp",
                                     "type", "user_generated_displayname", "user_type",
                                     "user_id", "remote_addr"};
    for (const auto& k : infoKeys) cols.push_back("info." + k);
    out->WriteHeader(cols);
  } else {
    w.Write("{ \"count\": 0, \"limit\": 0, \"offset\": 0, \"objects\": [ ");
  }
  std::string below;
  std::string text;
  bool first = true;
  while (true) {
    const bench::Rows ev = raw.Query(
        "event", "SELECT * FROM event" + (below.empty() ? "" : " WHERE id < " + below) +
                     " ORDER BY id DESC LIMIT 1000");
    if (ev.rows.empty()) break;
    std::string ids;
    for (size_t i = 0; i < ev.rows.size(); ++i) {
      const std::string u = Cell(ev, i, "user_id");
      if (!u.empty()) ids += (ids.empty() ? "" : ",") + u;
    }
    std::map<std::string, std::string> names;
    if (!ids.empty()) {
      const bench::Rows us =
          raw.Query("user", "SELECT * FROM \"user\" WHERE id IN (" + ids + ")");
      for (size_t i = 0; i < us.rows.size(); ++i) {
        names[Cell(us, i, "id")] = Cell(us, i, "displayname");
      }
    }
    for (size_t i = 0; i < ev.rows.size(); ++i) {
      const std::string id = Cell(ev, i, "id"), user = Cell(ev, i, "user_id");
      const std::string infoText = Cell(ev, i, "info");
      const bj::value info = infoText.empty() ? bj::value() : json::ParseStrict(infoText);
      if (csv) {
        std::vector<std::string> cells = {id,   "", "", "0", "0", "", "", Cell(ev, i, "timestamp"),
                                          Cell(ev, i, "type"), names[user], "", user,
                                          Cell(ev, i, "remote_addr")};
        for (const auto& k : infoKeys) {
          const bj::value* v = info.is_object() ? info.as_object().if_contains(k) : nullptr;
          cells.push_back(v != nullptr ? userevent::FormatValue(*v, "") : "");
        }
        out->Write(cells);
      } else {
        bj::object e{{"_id", std::stoll(id)},
                     {"type", Cell(ev, i, "type")},
                     {"timestamp", Cell(ev, i, "timestamp")},
                     {"info", info},
                     {"remote_addr", Cell(ev, i, "remote_addr")}};
        bj::object rec{{"_basetype", "event"}, {"event", std::move(e)}};
        if (!user.empty()) {
          rec["user"] = bj::object{{"_basetype", "user"},
                                   {"user", bj::object{{"_id", std::stoll(user)},
                                                       {"_generated_displayname", names[user]}}}};
        }
        if (!first) w.Write(",\n");
        first = false;
        text.clear();
        json::WriteTo(text, rec, opts);
        text.push_back('\n');
        w.Write(text);
      }
    }
    if (csv) out->Flush();
    below = Cell(ev, ev.rows.size() - 1, "id");
  }
  if (csv) {
    out->Flush();
  } else {
    w.Write("] }");
  }
  return w.bytes;
}

// The peak resident memory since the last reset, and the reset.
long PeakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<int> Sizes() {
  const char* env = std::getenv("SIZES");
  std::vector<int> out;
  std::stringstream in(env != nullptr ? env : "100000,1000000");
  for (std::string s; std::getline(in, s, ',');) out.push_back(std::stoi(s));
  return out;
}

}  // namespace eventlist_bench

int main() {
  using namespace eventlist_bench;
  global::G().Logger = logging::Logger();  // quiet
  global::G().Config.Vyro.Name = "vyro";
  global::G().Config.Vyro.Resources = kResources;
  const int rounds = std::getenv("VYRO_BENCH_ROUNDS") ? std::atoi(std::getenv("VYRO_BENCH_ROUNDS")) : 3;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  std::vector<std::string> drivers{"sqlite3"};
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != 0) {
    drivers.push_back("postgres");
  }
  std::printf("%-9s %9s %-5s %12s %12s %7s %12s\n", "db", "events", "form", "ours ev/s",
              "base ev/s", "x", "ours peak MB");
  for (const int n : Sizes()) {
    for (const std::string& driver : drivers) {
      database::testing::TestDB db(driver);
      db.Exec(setup::testing::SchemaScript(db.pg()));
      const bench::EmbeddedEngine engine;
      const std::shared_ptr<indexer::ESClient>& es = engine.Es();
      const systemconfig::Config& sc = engine.Config();
      auto bc = std::make_shared<baseconfig::BaseConfig>();
      const Context root = sc.Context(Context())
                               .With(baseconfig::kBaseConfigKey, bc)
                               .WithValue(user::kSessionKey, bench::RootSession());
      engine.SetupReadIndexes(root, false);
      std::mt19937 rng(23);
      const double filled = bench::SecondsOfCall([&] { Fill(db, n, rng); });
      const double indexed =
          bench::SecondsOfCall([&] { Index(root, *es, sc.IndexNames.BaseRead, n); });
      std::fprintf(stderr, "%s: %d events; rows in %.0f s, documents in %.0f s\n",
                   driver.c_str(), n, filled, indexed);
      std::unique_ptr<bench::Raw> raw;
      if (db.pg()) {
        raw = std::make_unique<bench::RawPg>(db.dsn());
      } else {
        raw = std::make_unique<bench::RawSqlite>(db.dsn().substr(0, db.dsn().find('?')));
      }
      for (const bool csv : {false, true}) {
        std::vector<double> ours, base;
        long peak = 0;
        for (int r = 0; r < rounds; ++r) {
          auto o = [&] {
            const long before = RssKb();
            ResetPeak();
            if (Ours(root, csv) == 0) std::exit(1);
            peak = std::max(peak, PeakKb() - before);
          };
          auto b = [&] {
            std::vector<std::string> keys(std::begin(kInfoKeys), std::end(kInfoKeys));
            std::sort(keys.begin(), keys.end());
            if (Baseline(*raw, csv, keys) == 0) std::exit(1);
          };
          if (r % 2 == 0) {
            ours.push_back(bench::SecondsOfCall(o));
            base.push_back(bench::SecondsOfCall(b));
          } else {
            base.push_back(bench::SecondsOfCall(b));
            ours.push_back(bench::SecondsOfCall(o));
          }
        }
        const double oRate = n / bench::Median(ours), bRate = n / bench::Median(base);
        std::printf("%-9s %9d %-5s %12.0f %12.0f %7.2f %12.1f  %s\n", driver.c_str(), n,
                    csv ? "csv" : "json", oRate, bRate, oRate / bRate, peak / 1024.0,
                    oRate / bRate >= 0.3 ? "met" : "MISSED");
        std::fflush(stdout);
      }
      global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    }
  }
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  return 0;
}
