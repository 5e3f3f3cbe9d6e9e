// bench/exportrun: export runs of the real `vyro server` on SQLite and on
// PostgreSQL, started and polled over HTTP as a user does.
//
// Fixture: a data model with "record" (a title and three "files" columns,
// scan_a, scan_b and scan_c); per object three stored originals
// ("<n>-a.jpg", class image), each with the versions "small" and
// "preview", all rows inserted into the file table directly and pointing
// at one stored JPEG; the objects saved over the API in batches of 1,000,
// each column holding its file as the preferred one. The export: every
// record, XML and CSV, batch size 1,000, the image versions "small" and
// "preview" of the three file fields: per object 6 asset rows, per batch 2
// data files.
//
// Figures at each size of VYRO_BENCH_RUN_SIZES (10000,30000; objects are
// added between the sizes):
// - objects/s from POST ".../start" to the state "done" (polled every
//   50 ms), and the export file rows stored; baseline in the same run,
//   alternating with the runs: the same objects found by the same search
//   pages (1,000 a page, offset on) and loaded by the object loader in the
//   same format ("long"), without file lists, through POST "/api/v1/search";
//   target >= 0.3 of the baseline's objects/s; medians of
//   VYRO_BENCH_PAIRS (3) pairs;
// - the server's resident memory before the runs of each size and its peak
//   during them (the embedded search engine lives in the same process), and
//   the largest growth of a run over the memory at its own start.
//
// Settings (environment): VYRO_BENCH_RUN_SIZES, VYRO_BENCH_PAIRS,
// VYRO_BENCH_DB (sqlite3,postgres), VYRO_BENCH_SERVER_CORES,
// VYRO_BENCH_CLIENT_CORES, VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN
// (scripts/test-servers), VYRO_BENCH_KEEP.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "json/json.h"
#include "rowsmith/rowsmith.h"

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace exportrun_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using bench::books::Api;
using bench::books::Clock;
using bench::books::Seconds;

constexpr double kTarget = 0.3;
constexpr int kPage = 1000;
constexpr int64_t kFileBase = 1000000;  // file ids: kFileBase + 9 * object + slot

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 1,
  "max_column_id": 14, "tables": [{"name": "record", "table_id": 1, "columns": [
    {"kind": "column", "name": "title", "type": "text_oneline", "column_id": 11},
    {"kind": "column", "name": "scan_a", "type": "files", "column_id": 12},
    {"kind": "column", "name": "scan_b", "type": "files", "column_id": 13},
    {"kind": "column", "name": "scan_c", "type": "files", "column_id": 14}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [{"name": "record_all", "table_id": 1,
  "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true,
     "standard": {"order": 1}}, "search": {"fulltext": true}},
    {"kind": "field", "column_id": 12, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 13, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 14, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

int missed = 0;

int64_t Count(rowsmith::DB& db, const std::string& sql) {
  int64_t n = 0;
  db.Query(rowsmith::Context{}, n, sql);
  return n;
}

// The file rows of objects [from, to): three originals each with two
// versions, in statements of 300 rows.
void InsertFiles(rowsmith::DB& db, int64_t location, int64_t from, int64_t to, bool pg) {
  const std::string now = "'2026-01-01 00:00:00'";
  const std::string f = pg ? "FALSE" : "0", t = pg ? "TRUE" : "1";
  std::string originals, versions;
  int rows = 0;
  const auto flush = [&] {
    const std::string head =
        "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
        "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
        "object_ids, metadata, is_original, location_id, location_key) VALUES ";
    if (!originals.empty()) db.Exec(rowsmith::Context{}, head + originals);
    if (!versions.empty()) db.Exec(rowsmith::Context{}, head + versions);
    originals.clear(), versions.clear();
    rows = 0;
  };
  for (int64_t o = from; o < to; ++o) {
    for (int slot = 0; slot < 3; ++slot) {
      const int64_t id = kFileBase + 9 * o + 3 * slot;
      const std::string name = std::to_string(o) + "-" + static_cast<char>('a' + slot);
      originals += std::string(originals.empty() ? "" : ",") + "(" + std::to_string(id) +
                   ", NULL, " + now + ", 1, '" + name + ".jpg', 2048, 'jpg', 'image/jpeg', 'h" +
                   std::to_string(id) + "', '', '', 'done', '', '[]', '{}', " + t + ", " +
                   std::to_string(location) + ", 'originals/bench.jpg')";
      int v = 1;
      for (const char* version : {"small", "preview"}) {
        versions += std::string(versions.empty() ? "" : ",") + "(" + std::to_string(id + v) +
                    ", " + std::to_string(id) + ", " + now + ", 1, '" + name + "_" + version +
                    ".jpg', 2048, 'jpg', 'image/jpeg', 'h" + std::to_string(id + v) + "', '" +
                    version + "', '', 'done', '', '[]', '{}', " + f + ", " +
                    std::to_string(location) + ", 'originals/bench.jpg')";
        ++v;
      }
      rows += 3;
    }
    if (rows >= 300) flush();
  }
  flush();
}

std::string Records(int64_t from, int n) {
  std::string body = "[";
  for (int64_t o = from; o < from + n; ++o) {
    body += std::string(o > from ? "," : "") +
            R"({"_objecttype": "record", "_mask": "record_all", "record": {"_version": 1, )" +
            R"("title": "record )" + std::to_string(o) + R"(")";
    for (int slot = 0; slot < 3; ++slot) {
      body += std::string(R"(, "scan_)") + static_cast<char>('a' + slot) + R"(": [{"_id": )" +
              std::to_string(kFileBase + 9 * o + 3 * slot) + R"(, "preferred": true}])";
    }
    body += "}}";
  }
  return body + "]";
}

void RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 const std::vector<int64_t>& sizes, int pairs) {
  const bench::Cores& cores = bench::kCores;
  std::printf("%s (load %s)\n", driver.c_str(), bench::LoadAverage().c_str());
  bench::VyroProcess vyro({.dir = dir,
                           .pgDsn = driver == "postgres" ? dsn : "",
                           .cores = cores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = {},
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start or log in");
  const std::string base = vyro.Url("");
  Api root(base, token);
  root.Must("POST", "/api/v1/schema/user/HEAD", kSchema);
  root.Must("POST", "/api/v1/mask/HEAD", kMasks);
  root.Must("POST", "/api/v1/schema/commit?confirm=yes&reindex=reindex");
  for (const auto t0 = Clock::now();
       bench::ReadFile(vyro.Dir() / "server.log").find("Reindex done, index was switched") ==
       std::string::npos;) {
    if (Seconds(t0, Clock::now()) > 300) throw std::runtime_error("the commit did not switch");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string dbPath = driver == "postgres" ? dsn : (dir / "vyro.sqlite").string();
  const bench::books::Db db{driver, dbPath, vyro.Dir() / "server.log"};
  auto sql = rowsmith::Open(driver, dbPath);
  fs::create_directories(dir / "storage" / "originals");
  bench::CommandOutput("convert -size 64x48 xc:#a05030 " +
                       bench::ShellQuoted((dir / "storage" / "originals" / "bench.jpg").string()));
  const int64_t location = bench::books::Int(
      root.Must("GET", "/api/v1/system/location/list").as_array().at(0).at("id"));

  const bj::value made = root.Must("POST", "/api/v1/export",
                                   R"({"export": {"_version": 1, "type": "export", "search":
      {"objecttypes": ["record"]}, "xml": true, "csv": {}, "batch_size": 1000, "classes":
      {"image": [{"type": "version", "version": "small"},
                 {"type": "version", "version": "preview"}]}, "uxo_fields":
      {"record.scan_a": {"files": true}, "record.scan_b": {"files": true},
       "record.scan_c": {"files": true}}}})");
  const int64_t id = bench::books::Int(made.at("export").at("_id"));
  const std::string ex = "/api/v1/export/" + std::to_string(id);

  int64_t have = 0;
  for (const int64_t size : sizes) {
    const auto t0 = Clock::now();
    InsertFiles(*sql, location, have, size, driver == "postgres");
    for (int64_t from = have; from < size; from += kPage) {
      root.Must("POST", "/api/v1/db/record",
                Records(from, static_cast<int>(std::min<int64_t>(kPage, size - from))));
    }
    have = size;
    if (!bench::books::WaitIndexed(db, 3600)) throw std::runtime_error("not indexed");
    for (int64_t n = -1; n != size;) {
      n = bench::books::Int(
          root.Must("POST", "/api/v1/search", R"({"objecttypes": ["record"], "limit": 0})")
              .at("count"));
      if (Seconds(t0, Clock::now()) > 3600) throw std::runtime_error("not searchable");
      if (n != size) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("  %lld objects with %lld file rows ready in %.0f s\n",
                static_cast<long long>(size),
                static_cast<long long>(Count(*sql, "SELECT COUNT(*) FROM file")),
                Seconds(t0, Clock::now()));

    int64_t stored = 0;
    std::string state;
    const auto ours = [&] {
      root.Must("POST", ex + "/start");
      for (;;) {
        state = std::string(root.Must("GET", ex).at("_state").as_string());
        if (state != "pending" && state != "processing") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      stored = Count(*sql, "SELECT COUNT(*) FROM export_file WHERE export_id = " +
                               std::to_string(id));
    };
    int64_t found = 0;
    const auto baseline = [&] {
      found = 0;
      for (int64_t offset = 0;; offset += kPage) {
        const bj::value page = root.Must(
            "POST", "/api/v1/search",
            R"({"objecttypes": ["record"], "format": "long", "limit": )" +
                std::to_string(kPage) + R"(, "offset": )" + std::to_string(offset) + "}");
        const size_t n = page.at("objects").as_array().size();
        found += static_cast<int64_t>(n);
        if (n < static_cast<size_t>(kPage)) break;
      }
    };
    std::vector<double> o, b, r;
    const double before = bench::RssBytes(vyro.Pid());
    double peak = 0, growth = 0;
    for (int i = 0; i < pairs; ++i) {
      double ot = 0, bt = 0;
      const auto run = [&] {
        // A run right after the baseline starts from what the baseline's
        // search answers left resident; its growth counts from its start.
        const double start = bench::RssBytes(vyro.Pid());
        bench::RssPeak p(vyro.Pid());
        ot = bench::SecondsOfCall(ours);
        peak = std::max(peak, p.Max());
        growth = std::max(growth, p.Max() - start);
      };
      if (i % 2 == 0) {
        run();
        bt = bench::SecondsOfCall(baseline);
      } else {
        bt = bench::SecondsOfCall(baseline);
        run();
      }
      if (state != "done") throw std::runtime_error("the run ended " + state);
      if (found != size) {
        throw std::runtime_error("the baseline found " + std::to_string(found) + " objects");
      }
      o.push_back(ot), b.push_back(bt), r.push_back(bt / ot);
      std::printf("    pair %d: run %.2f s, baseline %.2f s; peak so far %.1f MB, now %.1f MB\n",
                  i + 1, ot, bt, peak / 1e6, bench::RssBytes(vyro.Pid()) / 1e6);
    }
    const double ratio = bench::Median(r);
    const double n = static_cast<double>(size);
    std::printf("  %s, %lld objects: run %.0f objects/s (%.2f s, %lld export file rows: %lld "
                "data, %lld assets), search pages + loader %.0f objects/s (%.2f s); of bare "
                "%.2f  >= %.1f %s; server resident memory %.1f MB before the runs, peak %.1f MB "
                "during them, a run's largest growth from its start %.1f MB\n",
                driver.c_str(), static_cast<long long>(size), n / bench::Median(o),
                bench::Median(o), static_cast<long long>(stored),
                static_cast<long long>(Count(*sql, "SELECT COUNT(*) FROM export_file WHERE "
                                                   "export_id = " +
                                                       std::to_string(id) +
                                                       " AND producer <> 'file'")),
                static_cast<long long>(Count(*sql, "SELECT COUNT(*) FROM export_file WHERE "
                                                   "export_id = " +
                                                       std::to_string(id) +
                                                       " AND producer = 'file'")),
                n / bench::Median(b), bench::Median(b), ratio, kTarget,
                ratio >= kTarget ? "met" : "MISSED", before / 1e6, peak / 1e6, growth / 1e6);
    if (ratio < kTarget) ++missed;
  }
  sql->Close();
  vyro.Stop();
}

}  // namespace exportrun_bench

int main() {
  using namespace exportrun_bench;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<int64_t> sizes;
  {
    std::stringstream list(Env("VYRO_BENCH_RUN_SIZES", std::string("10000,30000")));
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoll(s));
  }
  const int pairs = Env("VYRO_BENCH_PAIRS", 3);
  const std::string dbs = Env("VYRO_BENCH_DB", std::string("sqlite3,postgres"));
  bench::Cores::Bind(bench::kCores.client);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-exportrun-" + std::to_string(getpid()));
  std::printf("export runs over HTTP: vyro server on cores %s, this program on %s; load before: "
              "%s\n",
              bench::kCores.server.c_str(), bench::kCores.client.c_str(),
              bench::LoadAverage().c_str());
  missed += bench::EachDatabase(
      "vyro_bench_exportrun", dbs, dir,
      [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
        RunDatabase(driver, dsn, folder, sizes, pairs);
        return true;
      });
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
