// bench/road_exports: the figures of the road of mail, exports, harvesting,
// reindex and the event list, each ours against its baseline in the same
// run, on SQLite and on PostgreSQL (--db=sqlite3,postgres; a throwaway
// database of VYRO_TEST_PG_DSN). VYRO_BENCH_PARTS picks the parts
// (mail,export,reindex,events; all unless set), so that each fits a hold of
// the benchmark cores.
//
// - mail: mails/s delivered through the notification queue: 20 queued
//   welcome mails ("user_welcome", rendered by the notifier as it sends)
//   delivered by back-to-back Scheduler.Run passes to the smtp-server peer
//   (VYRO_TEST_SMTP_PLAIN, on cores of its own), against libcurl's SMTP
//   client sending the message bytes the peer received for one of those
//   mails (taken from its spool, VYRO_TEST_SMTP_SPOOL) 20 times, one
//   connection per mail. In this process, on each database; target >= 0.4.
// - export: the real `vyro server` with the book fixture (book_fixture.h)
//   and VYRO_BENCH_OBJECTS (100,000) books saved over the API; per format
//   (CSV, XML in the object format, XML through the Dublin Core mapping
//   profile, JSON) one export of every book with one data file: objects/s
//   from POST ".../start" to the last byte of its data file fetched over
//   HTTP (the state polled every 50 ms, then GET ".../file/<path>"),
//   against the format's writer alone writing the same objects held in
//   memory (export_baseline.h: the CSV writer the cells of our file, the
//   XML encoder its elements, Boost.JSON its value, compact, where our
//   file is indented); target >= 0.2 each. HTML has no figure: an export
//   writes no HTML data file (HTML is a deep link's form of one object).
//   The Dublin Core profile's elements carry prefixes that the profile
//   does not declare, so libxml2 reports them while the baseline reads
//   the mapped file; the names are kept as written.
//   Then on the same server the full harvests of oai_harvest.h in "oai_dc"
//   and "ambrel" (page size 1,000, tokens followed over HTTP) against the
//   XML writer alone on the same records; target >= 0.25.
// - reindex: bench/reindex (documents/s from POST "/api/v1/system/reindex"
//   to the switch against the engine's bulk of the same documents from as
//   many threads; target >= 0.4) with --objects=VYRO_BENCH_REINDEX_OBJECTS
//   (1,000,000).
// - events: bench/eventlist (events/s of the event list as JSON and as CSV
//   with exploded info keys against raw driver SELECTs in pages of 1,000
//   written by the same writers, target >= 0.3, and the peak resident
//   memory the list added) at SIZES=VYRO_BENCH_EVENT_SIZES
//   (10000,1000000).
// The reindex and event list figures are those programs' own, run from
// this one (they sit beside it in the build folder) with this
// environment.
//
// Pairs alternate which side goes first; figures are medians of
// VYRO_BENCH_PAIRS (3) pairs, the ratio the median of the pairs' ratios.
//
// Run: flock /tmp/benchcores.lock taskset -c 12-14 env
//   VYRO_BENCH_SERVER_CORES=12,13 VYRO_BENCH_CLIENT_CORES=14
//   build/bench/road_exports/road_exports_bench [--db=sqlite3,postgres]
// under scripts/test-servers' environment (PostgreSQL, the SMTP peer).
// Settings (environment): VYRO_BENCH_PARTS, VYRO_BENCH_OBJECTS,
// VYRO_BENCH_PAIRS, VYRO_BENCH_REINDEX_OBJECTS, VYRO_BENCH_EVENT_SIZES,
// VYRO_BENCH_SERVER_CORES, VYRO_BENCH_CLIENT_CORES, VYRO_BENCH_BINARY,
// VYRO_BENCH_AUTHORS, VYRO_BENCH_KEEP.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/notification/notification.h"
#include "api/usermail/usermail.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "http/client/httpclient.h"
#include "rowsmith/rowsmith.h"

#include "book_fixture.h"
#include "db_env.h"
#include "each_database.h"
#include "export_baseline.h"
#include "notify_queue.h"
#include "oai_harvest.h"
#include "paired.h"
#include "smtp_curl.h"
#include "vyro_process.h"
#include "wrk.h"

namespace road_exports_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using bench::books::Api;
using bench::books::Clock;
using bench::books::Seconds;

constexpr int kMails = 20;
constexpr double kMailTarget = 0.4, kExportTarget = 0.2, kHarvestTarget = 0.25;

int missed = 0;

std::string Need(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

// ours and base alternating, `pairs` pairs; seconds per call (medians) and
// the median of the pairs' ratios (base over ours).
struct Pairs {
  double ours = 0, base = 0, ratio = 0;
};

Pairs Alternate(int pairs, const std::function<void()>& ours, const std::function<void()>& base,
                const std::function<void()>& before = {}) {
  std::vector<double> o, b, r;
  for (int i = 0; i < pairs; ++i) {
    double ot, bt;
    if (i % 2 == 0) {
      ot = bench::SecondsOfCall(ours, before);
      bt = bench::SecondsOfCall(base, before);
    } else {
      bt = bench::SecondsOfCall(base, before);
      ot = bench::SecondsOfCall(ours, before);
    }
    o.push_back(ot), b.push_back(bt), r.push_back(bt / ot);
  }
  return {bench::Median(o), bench::Median(b), bench::Median(r)};
}

void Verdict(const char* what, double ratio, double target) {
  std::printf("    %s: of bare %.3f  >= %.2f %s (ratio to the limit %.2f)\n", what, ratio, target,
              ratio >= target ? "met" : "MISSED", ratio / target);
  if (ratio < target) ++missed;
}

// ---- mail ---------------------------------------------------------------------

// The bytes of the newest message of the peer's set-up whose envelope
// names the address; "" for none.
std::string Received(const fs::path& spool, const std::string& address) {
  fs::path newest;
  fs::file_time_type at{};
  std::error_code ec;
  for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (bench::ReadFile(it->path()).find(address) == std::string::npos) continue;
    const fs::path eml = fs::path(it->path()).replace_extension(".eml");
    if (!fs::exists(eml)) continue;
    if (newest.empty() || fs::last_write_time(eml) > at) {
      newest = eml;
      at = fs::last_write_time(eml);
    }
  }
  return newest.empty() ? "" : bench::ReadFile(newest);
}

void MailPart(const std::string& dbs, int pairs) {
  using namespace vyro;
  const std::string plain = Need("VYRO_TEST_SMTP_PLAIN");
  const fs::path spool = fs::path(Need("VYRO_TEST_SMTP_SPOOL")) / "plain";
  const std::string address = "road-" + std::to_string(getpid()) + "@example.org";
  // Without PostgreSQL's data source the environment holds SQLite alone.
  std::string pg;
  if (const char* v = std::getenv("VYRO_TEST_PG_DSN"); v != nullptr) pg = v;
  if (dbs.find("postgres") == std::string::npos) unsetenv("VYRO_TEST_PG_DSN");
  bench::DbEnv env(
      "road_exports_bench", [](database::ConfigDB&, bool) {},
      [&address](rowsmith::DB& db, bool isPg) {
        db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(isPg));
        db.Exec(rowsmith::Context{},
                "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
                "owner_user_id, email) VALUES (2, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, "
                "'email', 'uuid-2', 'u2', 2, ?)",
                {address});
      });
  if (!pg.empty()) setenv("VYRO_TEST_PG_DSN", pg.c_str(), 1);
  global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  global::G().LoadLoca();
  usermail::Install();
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->Email.ServerAddr = plain;
  bc->Email.From = "Vyro <vyro@example.org>";
  const global::Context ctx = global::Context().With(baseconfig::kBaseConfigKey, bc);
  const notification::Scheduler scheduler(std::chrono::system_clock::now());
  const auto passes = [&] {
    // Each pass sends the due mails of a part of the queue; a few back to
    // back empty it.
    for (int pass = 0; pass < kMails / 10 + 1; ++pass) scheduler.Run(ctx);
  };
  const auto queue = [&] { bench::QueueWelcomeMails(ctx, kMails, 2); };
  const auto left = [&] {
    return database::ExecReadTX(ctx, [](database::Tx& tx) {
      return tx.Get<int64_t>("SELECT COUNT(*) FROM notification_user").value_or(0);
    });
  };

  for (const std::string driver : {"sqlite3", "postgres"}) {
    if (dbs.find(driver) == std::string::npos) continue;
    if (driver == "postgres" && env.pgDsn.empty()) {
      std::printf("postgres: VYRO_TEST_PG_DSN not set: MISSES\n");
      ++missed;
      continue;
    }
    driver == "postgres" ? env.UsePg() : env.UseSqlite();
    // Untimed: one pass of the queue, and the bytes the peer received.
    queue();
    passes();
    std::string msg;
    for (const auto t0 = Clock::now(); msg.empty() && Seconds(t0, Clock::now()) < 10;) {
      msg = Received(spool, address);
      if (msg.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (msg.empty()) throw std::runtime_error("the peer has no welcome mail to " + address);
    int64_t unsent = 0;
    const Pairs p = Alternate(
        pairs,
        [&] {
          passes();
          unsent = left();
        },
        [&] {
          for (int i = 0; i < kMails; ++i) bench::CurlSend(plain, false, "", msg, {address});
        },
        queue);
    if (unsent != 0) throw std::runtime_error("the passes left " + std::to_string(unsent) + " mails");
    std::printf("  %s, mails: %d welcome mails (%zu bytes each) through the notification queue "
                "%.1f mails/s, libcurl alone %.1f mails/s\n",
                driver.c_str(), kMails, msg.size(), kMails / p.ours, kMails / p.base);
    Verdict("notification queue against libcurl", p.ratio, kMailTarget);
  }
}

// ---- exports and harvests -----------------------------------------------------

struct Format {
  const char* label;
  std::string fields;  // the export's format members
  const char* ext;
};

void ExportsOfDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                       int64_t size, int pairs) {
  std::printf("%s (load %s)\n", driver.c_str(), bench::LoadAverage().c_str());
  bench::VyroProcess vyro({.dir = dir,
                           .pgDsn = driver == "postgres" ? dsn : "",
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = {},
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start or log in");
  const std::string base = vyro.Url("");
  Api root(base, token);
  const bench::books::Fixture f = bench::books::MakeFixture(vyro, root);
  const int64_t mapping = bench::oai::MapDublinCore(root);
  root.Must("POST", "/api/v1/config",
            R"({"system": {"config": {"oai_pmh": {"enabled": true, "records_limit": 1000}}}})");
  const bench::books::Db db{driver, driver == "postgres" ? dsn : (dir / "vyro.sqlite").string(),
                            vyro.Dir() / "server.log"};
  const auto t0 = Clock::now();
  for (int64_t from = 0; from < size; from += bench::books::kBatch) {
    root.Must("POST", "/api/v1/db/book",
              bench::books::Books(
                  f, from, static_cast<int>(std::min<int64_t>(bench::books::kBatch, size - from))));
  }
  if (!bench::books::WaitIndexed(db, 3600)) throw std::runtime_error("not indexed");
  for (int64_t n = -1; n != size;) {
    n = bench::books::Int(
        root.Must("POST", "/api/v1/search", R"({"objecttypes": ["book"], "limit": 0})").at("count"));
    if (Seconds(t0, Clock::now()) > 3600) throw std::runtime_error("not searchable");
    if (n != size) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("  %lld books saved and indexed in %.0f s\n", static_cast<long long>(size),
              Seconds(t0, Clock::now()));

  http::client::Client client;
  const auto fetch = [&](const std::string& path) {
    http::client::Request r;
    r.Method = "GET";
    r.Url = base + path;
    r.Headers = {{"Authorization", "Bearer " + token}};
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      throw std::runtime_error("GET " + path + ": " + std::to_string(resp.Status) + " " +
                               resp.Body.substr(0, 300));
    }
    return std::move(resp.Body);
  };
  const std::vector<Format> formats = {
      {"CSV", R"("csv": {})", "csv"},
      {"XML", R"("xml": true)", "xml"},
      {"mapped XML", R"("xml": true, "mapping": )" + std::to_string(mapping), "xml"},
      {"JSON", R"("json": true)", "json"}};
  for (const Format& format : formats) {
    const bj::value made =
        root.Must("POST", "/api/v1/export",
                  R"({"export": {"_version": 1, "type": "export", "search":
          {"objecttypes": ["book"]}, )" + format.fields + R"(, "batch_size": 0}})");
    const std::string ex = "/api/v1/export/" + std::to_string(bench::books::Int(made.at("export").at("_id")));
    // The run to "done", then its data files fetched whole; the last one's
    // bytes.
    size_t fetched = 0;
    const auto run = [&] {
      root.Must("POST", ex + "/start");
      bj::value e;
      for (;;) {
        e = root.Must("GET", ex);
        const std::string state(e.at("_state").as_string());
        if (state == "done") break;
        if (state != "pending" && state != "processing") {
          throw std::runtime_error(std::string(format.label) + ": the run ended " + state);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::string body;
      fetched = 0;
      for (const auto& file : e.at("_files").as_array()) {
        const std::string path(file.at("path").as_string());
        if (path.starts_with("files/")) continue;
        body = fetch(ex + "/file/" + path);
        fetched += body.size();
      }
      return body;
    };
    std::string first = run();
    std::function<size_t()> writer;
    std::vector<std::vector<std::string>> rows;
    bench::XmlFile xml;
    bj::value json;
    if (std::string(format.ext) == "csv") {
      rows = bench::ParseCsv(first);
      // A header row, then one row per object.
      if (rows.size() <= static_cast<size_t>(size)) {
        throw std::runtime_error("the CSV file holds " + std::to_string(rows.size()) + " rows");
      }
      writer = [&] { return bench::WriteCsvRows(rows); };
    } else if (std::string(format.ext) == "xml") {
      xml = bench::ReadXmlFile(first);
      writer = [&] { return bench::WriteXmlFile(xml); };
    } else {
      json = bj::parse(first);
      if (json.as_array().size() != static_cast<size_t>(size)) {
        throw std::runtime_error("the JSON file holds " +
                                 std::to_string(json.as_array().size()) + " objects");
      }
      writer = [&] { return bench::WriteJsonValue(json); };
    }
    first = std::string();  // held now in the baseline's form
    size_t written = 0;
    const double rssBefore = bench::RssBytes(vyro.Pid());
    double peak = 0;
    const Pairs p = Alternate(
        pairs,
        [&] {
          bench::RssPeak watch(vyro.Pid());
          benchmark::DoNotOptimize(run());
          peak = std::max(peak, watch.Max());
        },
        [&] { written = writer(); });
    const double n = static_cast<double>(size);
    std::printf("  %s, %lld books, %s export: run and fetch %.0f objects/s (%.2f s, %.1f MB), "
                "writer alone %.0f objects/s (%.3f s, %.1f MB); server resident memory %.1f MB "
                "before, peak %.1f MB\n",
                driver.c_str(), static_cast<long long>(size), format.label, n / p.ours, p.ours,
                static_cast<double>(fetched) / 1e6, n / p.base, p.base,
                static_cast<double>(written) / 1e6, rssBefore / 1e6, peak / 1e6);
    Verdict((std::string(format.label) + " export against its writer").c_str(), p.ratio,
            kExportTarget);
  }

  for (const std::string prefix : {"oai_dc", "ambrel"}) {
    if (!bench::oai::HarvestFigure(vyro, root, driver, size, prefix, 1000, pairs,
                                   kHarvestTarget)) {
      ++missed;
    }
  }
  vyro.Stop();
}

// ---- the figures of the sibling programs --------------------------------------

// Runs the benchmark program `name` of this build folder with the
// arguments; its output is this program's.
void Sibling(const std::string& name, const std::string& args) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = self.parent_path().parent_path() / name / (name + "_bench");
  if (!fs::exists(program)) {
    std::printf("%s: %s is not built: MISSES\n", name.c_str(), program.c_str());
    ++missed;
    return;
  }
  std::printf("---- %s %s\n", program.c_str(), args.c_str());
  const int rc = std::system((bench::ShellQuoted(program.string()) + " " + args).c_str());
  if (rc != 0) {
    std::printf("%s ended with %d (a missed target or a failure)\n", name.c_str(), rc);
    ++missed;
  }
}

}  // namespace road_exports_bench

int main(int argc, char** argv) {
  using namespace road_exports_bench;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::optional<std::string> dbs = bench::DatabasesArgument(argc, argv);
  if (!dbs) return 1;
  const std::string parts = Env("VYRO_BENCH_PARTS", std::string("mail,export,reindex,events"));
  const int pairs = Env("VYRO_BENCH_PAIRS", 3);
  const int64_t size = Env("VYRO_BENCH_OBJECTS", 100000);
  std::printf("road of mail, exports, harvests, reindex and event list: %u cores; servers on %s, "
              "this program on %s; load before: %s\n",
              std::thread::hardware_concurrency(), bench::kCores.server.c_str(),
              bench::kCores.client.c_str(), bench::LoadAverage().c_str());
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-road-exports-" + std::to_string(getpid()));
  if (parts.find("mail") != std::string::npos) {
    std::printf("---- mail\n");
    bench::Cores::Bind(bench::kCores.server);
    try {
      MailPart(*dbs, pairs);
    } catch (const std::exception& e) {
      std::printf("mail: %s: MISSES\n", e.what());
      ++missed;
    }
  }
  bench::Cores::Bind(bench::kCores.client);
  if (parts.find("export") != std::string::npos) {
    std::printf("---- exports and harvests\n");
    missed += bench::EachDatabase(
        "vyro_bench_road_exports", *dbs, dir,
        [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
          ExportsOfDatabase(driver, dsn, folder, size, pairs);
          return true;
        });
  }
  // The programs run from here place their servers themselves; the event
  // list runs in its own process, on all the cores given.
  bench::Cores::Bind(bench::kCores.server + "," + bench::kCores.client);
  if (parts.find("reindex") != std::string::npos) {
    Sibling("reindex", "--objects=" + std::to_string(Env("VYRO_BENCH_REINDEX_OBJECTS", 1000000)) +
                           " --db=" + *dbs);
  }
  if (parts.find("events") != std::string::npos) {
    const std::string sizes = Env("VYRO_BENCH_EVENT_SIZES", std::string("10000,1000000"));
    if (dbs->find("postgres") == std::string::npos) unsetenv("VYRO_TEST_PG_DSN");
    setenv("SIZES", sizes.c_str(), 1);
    Sibling("eventlist", "");
  }
  std::printf("load after: %s; %d figures missed\n", bench::LoadAverage().c_str(), missed);
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
