// bench/exportdelivery: export files produced when they are fetched, from
// the real `vyro server` on SQLite over HTTP.
//
// All comparisons run at the end, at least 5 pairs each.
//
// Fixture: the book fixture of book_fixture.h and 10,000 books, one export
// of them with one batch (XML, JSON and CSV: 1-10000.xml, .json, .csv) run
// to "done"; then VYRO_BENCH_ARCHIVE_MB (256) of random asset files in 997
// stored files under files/small/ (the first 97) and files/large/, given
// to the export as asset rows beside its 3 data files: 1,000 members.
//
// Figures, calls alternating with their baseline (bench/paired.h):
// - data files: objects/s of GET ".../file/1-10000.<format>" (objects
//   loaded in chunks, rendered, one download event each; the CSV with the
//   dump header), against the format's writer alone writing the same
//   objects held in memory: the CSV writer writing the cells of our answer,
//   the XML encoder with our indentation writing the elements, attributes
//   and texts of our answer, Boost.JSON serialising the value of our
//   answer. Target >= 0.25 each. The share of the download events: the
//   10,000 event rows of a fetch inserted again in transactions of 1,000
//   by the bare driver, over the time of the CSV fetch (the server stores
//   them beside the rendering, so this bounds their share from above);
// - archives: MB/s of GET ".../zip/" and ".../tar_gz/" (curl writing to
//   local disk) against `zip -0 -q -r` and `tar czf` of the same member
//   bytes (the data files as fetched, the assets as stored) in a local
//   folder; targets >= 0.5 (ZIP) and >= 0.7 (tar.gz); the same for the
//   prefix files/ (the assets alone, no data file rendered);
// - the server's resident memory before and at most while it answers the
//   ZIP and the tar.gz of the assets alone: files/small/ (about a tenth of
//   their bytes), then files/, twice each.
//
// Settings (environment): VYRO_BENCH_ARCHIVE_MB, VYRO_BENCH_SERVER_CORES
// (the server, zip and tar), VYRO_BENCH_CLIENT_CORES (this program and
// curl), VYRO_BENCH_BINARY, VYRO_BENCH_KEEP.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "rowsmith/rowsmith.h"

#include "done_file.h"
#include "book_fixture.h"
#include "export_baseline.h"
#include "paired.h"
#include "raw_rows.h"
#include "vyro_process.h"
#include "wrk.h"

namespace exportdelivery_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;

constexpr int kObjects = 10000;
constexpr int kAssets = 997;
constexpr int kSmall = 97;
constexpr double kDataTarget = 0.25, kZipTarget = 0.5, kTarTarget = 0.7;

void WriteRandom(const fs::path& p, int64_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(static_cast<size_t>((bytes + 7) / 8));
  for (auto& w : block) w = rng();
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), bytes);
}

std::string Mb(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MB", bytes / 1e6);
  return b;
}

int missed = 0;

void Check(double ratio, double target) {
  if (ratio < target) ++missed;
}

}  // namespace exportdelivery_bench

int main(int argc, char** argv) {
  using namespace exportdelivery_bench;
  benchmark::Initialize(&argc, argv);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const bench::Cores& cores = bench::kCores;
  bench::Cores::Bind(cores.client);
  const int64_t archiveMb = Env("VYRO_BENCH_ARCHIVE_MB", 256);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-exportdelivery-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::printf("export delivery over HTTP: vyro server (SQLite) on cores %s, this program and curl "
              "on %s; load before: %s\n",
              cores.server.c_str(), cores.client.c_str(), bench::LoadAverage().c_str());
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = "",
                           .cores = cores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = {},
                           .env = {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;
  const std::string base = vyro.Url("");
  Api root(base, token);
  const Fixture f = MakeFixture(vyro, root);
  const fs::path sqlite = vyro.Dir() / "vyro.sqlite";
  const Db db{"sqlite3", sqlite.string(), vyro.Dir() / "server.log"};
  for (int from = 0; from < kObjects; from += kBatch) {
    root.Must("POST", "/api/v1/db/book", Books(f, from, kBatch));
  }
  // An empty queue, then every book found by the search.
  const auto indexed = Clock::now();
  for (int64_t n = WaitIndexed(db, 1800) ? -1 : 0; n != kObjects;) {
    n = Int(root.Must("POST", "/api/v1/search", R"({"objecttypes": ["book"], "limit": 0})")
                .at("count"));
    if (Seconds(indexed, Clock::now()) > 1800) {
      std::fprintf(stderr, "the books were not indexed\n");
      return 1;
    }
    if (n != kObjects) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The export and its run.
  const bj::value made = root.Must("POST", "/api/v1/export",
                                   R"({"export": {"_version": 1, "type": "export", "search":
      {"objecttypes": ["book"]}, "xml": true, "json": true, "csv": {}, "batch_size": 0}})");
  const int64_t id = Int(made.at("export").at("_id"));
  const std::string ex = "/api/v1/export/" + std::to_string(id);
  root.Must("POST", ex + "/start");
  for (const auto t0 = Clock::now();;) {
    const std::string state(root.Must("GET", ex).at("_state").as_string());
    if (state == "done") break;
    if ((state != "pending" && state != "processing") || Seconds(t0, Clock::now()) > 1800) {
      std::fprintf(stderr, "the export run ended %s\n", state.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string range = "1-" + std::to_string(kObjects);

  // ---- data files ----
  http::client::Client client;
  const auto fetch = [&](const std::string& path, bool dump) {
    http::client::Request r;
    r.Method = "GET";
    r.Url = base + ex + "/file/" + path;
    r.Headers = {{"Authorization", "Bearer " + token}};
    if (dump) r.Headers.push_back({"x-vyro-csv-format", "dump"});
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      throw std::runtime_error("GET " + path + ": " + std::to_string(resp.Status) + " " +
                               resp.Body.substr(0, 300));
    }
    return resp.Body;
  };
  const std::string csv = fetch(range + ".csv", true);
  const std::string xml = fetch(range + ".xml", false);
  const std::string json = fetch(range + ".json", false);

  const std::vector<std::vector<std::string>> rows = bench::ParseCsv(csv);
  const auto baseCSV = [&] { return bench::WriteCsvRows(rows); };
  const bench::XmlFile xmlFile = bench::ReadXmlFile(xml);
  const auto baseXML = [&] { return bench::WriteXmlFile(xmlFile); };
  const bj::value jsonValue = bj::parse(json);
  const auto baseJSON = [&] { return bench::WriteJsonValue(jsonValue); };
  std::printf("data files of %d objects: CSV %s (baseline %s, %zu rows), XML %s (baseline %s), "
              "JSON %s (baseline %s, compact)\n",
              kObjects, Mb(csv.size()).c_str(), Mb(baseCSV()).c_str(), rows.size(),
              Mb(xml.size()).c_str(), Mb(baseXML()).c_str(), Mb(json.size()).c_str(),
              Mb(baseJSON()).c_str());

  bench::Paired data;
  data.SetRounds(5, 0);
  data.Add(
      "CSV file, 10,000 objects", kObjects, "ob", kDataTarget,
      [&] { benchmark::DoNotOptimize(fetch(range + ".csv", true)); },
      [&] { benchmark::DoNotOptimize(baseCSV()); });
  data.Add(
      "XML file, 10,000 objects", kObjects, "ob", kDataTarget,
      [&] { benchmark::DoNotOptimize(fetch(range + ".xml", false)); },
      [&] { benchmark::DoNotOptimize(baseXML()); });
  data.Add(
      "JSON file, 10,000 objects", kObjects, "ob", kDataTarget,
      [&] { benchmark::DoNotOptimize(fetch(range + ".json", false)); },
      [&] { benchmark::DoNotOptimize(baseJSON()); });

  // The events' share: one fetch's rows inserted again as the server
  // stores them, in transactions of 1,000; against the CSV fetch's time
  // once the comparisons have run.
  double eventSeconds = 0;
  size_t eventRows = 0;
  {
    bench::RawSqlite raw(sqlite.string());
    bench::Rows events = raw.Query(
        "event", "SELECT * FROM event WHERE type = 'OBJECT_DOWNLOAD' ORDER BY id DESC LIMIT " +
                     std::to_string(kObjects));
    const size_t idAt = static_cast<size_t>(
        std::find(events.columns.begin(), events.columns.end(), "id") - events.columns.begin());
    if (idAt < events.columns.size()) {
      events.columns.erase(events.columns.begin() + static_cast<std::ptrdiff_t>(idAt));
      for (auto& r : events.rows) r.erase(r.begin() + static_cast<std::ptrdiff_t>(idAt));
    }
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
      times.push_back(bench::SecondsOfCall([&] {
        for (size_t from = 0; from < events.rows.size(); from += 1000) {
          bench::Rows part{events.table, events.columns, {}};
          const size_t to = std::min(events.rows.size(), from + 1000);
          part.rows.assign(events.rows.begin() + static_cast<std::ptrdiff_t>(from),
                           events.rows.begin() + static_cast<std::ptrdiff_t>(to));
          raw.Exec("BEGIN");
          raw.Insert(part);
          raw.Exec("COMMIT");
        }
      }));
    }
    eventSeconds = bench::Median(times);
    eventRows = events.rows.size();
  }

  // ---- archives ----
  const int64_t assetBytes = archiveMb * 1000000 / kAssets;
  const fs::path storage = vyro.Dir() / "storage";
  fs::create_directories(storage / "originals");
  const fs::path members = dir / "members" / "vyro-export";
  fs::create_directories(members / "files" / "small");
  fs::create_directories(members / "files" / "large");
  {
    const std::string list =
        bench::CommandOutput("curl -s -H " + bench::ShellQuoted("Authorization: Bearer " + token) +
                             " " + bench::ShellQuoted(vyro.Url("/api/v1/system/location/list")));
    const int64_t local = Int(json::ParseStrict(list).as_array().at(0).at("id"));
    auto sql = rowsmith::Open("sqlite3", sqlite.string());
    for (int i = 0; i < kAssets; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "a%04d.bin", i);
      const std::string folder = i < kSmall ? "small" : "large";
      WriteRandom(storage / "originals" / name, assetBytes, 142 + i);
      fs::copy_file(storage / "originals" / name, members / "files" / folder / name);
      const int64_t fileId = 20001 + i;
      bench::InsertDoneFile(*sql, {.id = fileId, .filename = name, .size = assetBytes,
                                   .extension = "bin", .mimetype = "application/octet-stream",
                                   .hash = "h" + std::to_string(fileId),
                                   .key = "originals/" + std::string(name), .location = local});
      sql->Exec(rowsmith::Context{},
                "INSERT INTO export_file (export_id, date_created, path, content_type, first_idx, "
                "last_idx, file_id, file_size, hidden, producer, export_info) VALUES (?, "
                "'2026-01-01 00:00:00', ?, 'application/octet-stream', 0, 0, ?, ?, ?, 'file', "
                "'{}')",
                {id, "files/" + folder + "/" + name, fileId, assetBytes, false});
    }
    sql->Close();
  }
  for (const auto& [name, text] :
       {std::pair{range + ".csv", &csv}, {range + ".xml", &xml}, {range + ".json", &json}}) {
    // The CSV member is the export's own CSV, not the dump.
    const std::string body = name.ends_with(".csv") ? fetch(name, false) : *text;
    std::ofstream(members / name, std::ios::binary) << body;
  }
  double memberBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(members)) {
    if (e.is_regular_file()) memberBytes += static_cast<double>(e.file_size());
  }
  const double mb = memberBytes / 1e6;
  std::printf("archive members: 1,000 (3 data files, %d assets of %lld bytes), %.1f MB%s\n",
              kAssets, static_cast<long long>(assetBytes), mb,
              archiveMb < 1000 ? " (scaled down from 1 GB)" : "");

  const fs::path out = dir / "out";
  fs::create_directories(out);
  const std::string auth = bench::ShellQuoted("Authorization: Bearer " + token);
  // curl on the client cores writing the answer to local disk; its size.
  const auto curl = [&](const std::string& path, const fs::path& to) {
    const std::string rc = bench::CommandOutput(
        "taskset -c " + cores.client + " curl -s -o " + bench::ShellQuoted(to.string()) +
        " -w '%{http_code}' -H " + auth + " " + bench::ShellQuoted(base + ex + path));
    if (rc != "200") throw std::runtime_error("GET " + path + " answered " + rc);
    return fs::file_size(to);
  };
  const std::string inMembers = "cd " + bench::ShellQuoted((dir / "members").string()) + " && ";
  const auto zip = [&] {
    fs::remove(out / "bare.zip");
    bench::CommandOutput(inMembers + "taskset -c " + cores.server + " zip -0 -q -r " +
                         bench::ShellQuoted((out / "bare.zip").string()) + " vyro-export");
  };
  const auto tgz = [&] {
    bench::CommandOutput(inMembers + "taskset -c " + cores.server + " tar czf " +
                         bench::ShellQuoted((out / "bare.tar.gz").string()) + " vyro-export");
  };
  std::printf("whole archives: ZIP %s (zip -0: ", Mb(curl("/zip/", out / "ours.zip")).c_str());
  zip();
  std::printf("%s), tar.gz %s (tar czf: ", Mb(fs::file_size(out / "bare.zip")).c_str(),
              Mb(curl("/tar_gz/", out / "ours.tar.gz")).c_str());
  tgz();
  std::printf("%s)\n", Mb(fs::file_size(out / "bare.tar.gz")).c_str());
  const std::string unzipped = bench::CommandOutput("unzip -tq " + (out / "ours.zip").string());
  std::printf("unzip -tq of ours: %s\n", unzipped.c_str());

  // Resident memory of the server before and at most during an archive of
  // the assets alone: files/small/ (a tenth of their bytes), then files/
  // (all of them); the data files are left out, since rendering them is
  // not the archive's cost.
  for (const char* kind : {"zip", "tar_gz"}) {
    for (const char* prefix : {"files/small/", "files/", "files/small/", "files/"}) {
      const double before = bench::RssBytes(vyro.Pid());
      bench::RssPeak peak(vyro.Pid(), std::chrono::milliseconds(20));
      const uintmax_t size = curl(std::string("/") + kind + "/" + prefix, out / "rss.bin");
      std::printf("resident memory of the server, %-6s of %-12s (%s): %.1f MB before, peak "
                  "%.1f MB\n",
                  kind, prefix, Mb(static_cast<double>(size)).c_str(), before / 1e6,
                  peak.Max() / 1e6);
    }
  }

  // The assets alone (the prefix files/): the archive without the
  // rendering of the data files.
  double assetsMb = 0;
  for (const auto& e : fs::recursive_directory_iterator(members / "files")) {
    if (e.is_regular_file()) assetsMb += static_cast<double>(e.file_size()) / 1e6;
  }
  const auto zipAssets = [&] {
    fs::remove(out / "bare-files.zip");
    bench::CommandOutput(inMembers + "taskset -c " + cores.server + " zip -0 -q -r " +
                         bench::ShellQuoted((out / "bare-files.zip").string()) +
                         " vyro-export/files");
  };
  const auto tgzAssets = [&] {
    bench::CommandOutput(inMembers + "taskset -c " + cores.server + " tar czf " +
                         bench::ShellQuoted((out / "bare-files.tar.gz").string()) +
                         " vyro-export/files");
  };
  data.Add(
      "ZIP answer", mb, "MB", kZipTarget, [&] { curl("/zip/", out / "ours.zip"); }, zip);
  data.Add(
      "ZIP answer, files/ only", assetsMb, "MB", kZipTarget,
      [&] { curl("/zip/files/", out / "ours-files.zip"); }, zipAssets);
  data.Add(
      "tar.gz answer, files/ only", assetsMb, "MB", kTarTarget,
      [&] { curl("/tar_gz/files/", out / "ours-files.tar.gz"); }, tgzAssets);
  data.Add(
      "tar.gz answer", mb, "MB", kTarTarget, [&] { curl("/tar_gz/", out / "ours.tar.gz"); },
      tgz);
  data.Run();
  for (const auto& fig : data.Figures()) {
    if (fig.unit == "MB") {
      std::printf("%-40s ours %8.1f MB/s, bare %8.1f MB/s\n", fig.label.c_str(),
                  fig.ours > 0 ? fig.units / fig.ours : 0, fig.base > 0 ? fig.units / fig.base : 0);
    } else {
      std::printf("%-40s ours %8.0f objects/s, writer alone %10.0f objects/s\n",
                  fig.label.c_str(), fig.ours > 0 ? kObjects / fig.ours : 0,
                  fig.base > 0 ? kObjects / fig.base : 0);
    }
    Check(fig.ratio, fig.target);
  }
  const double csvTime = data.Figures().at(0).ours;
  std::printf("download events: %zu rows stored again in %.3f s; share of the CSV fetch "
              "(%.3f s): %.0f %% (an upper bound: the server stores them beside the "
              "rendering)\n",
              eventRows, eventSeconds, csvTime, csvTime > 0 ? 100 * eventSeconds / csvTime : 0);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  vyro.Stop();
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return missed == 0 ? 0 : 2;
}
