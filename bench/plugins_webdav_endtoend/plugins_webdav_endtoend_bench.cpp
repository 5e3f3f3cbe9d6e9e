// bench/plugins_webdav_endtoend: the plugin and WebDAV roads of the real
// `vyro server` (example configuration, its exec server in the same
// process, the folder plugin of presave_plugin.h in its plugin paths), one
// server per database (SQLite, and PostgreSQL in a throwaway database of
// VYRO_TEST_PG_DSN), filled once and driven over HTTP as root. Each figure
// is ours against its baseline on the same input in the same run, the two
// alternating (which goes first alternates), printed with its ratio to its
// limit. The index and file workers are off, so that no background work of
// earlier steps runs into a figure (nothing is searched, new files stay
// "processing").
//
// 1. PROPFIND with depth 1 of a WebDAV folder (a collection) of
//    VYRO_BENCH_DAV_OBJECTS objects holding one file each, p50 and p95,
//    against listing the same objects with their files in pages of 1,000:
//    per page GET "/api/v1/collection/objects/{id}" (the objects of the
//    page; that answer names the objects only) plus GET
//    "/api/v1/db/doc/doc_all/list" of the same page (the same objects with
//    their files' records as the API renders them; the folder's objects
//    are all the objects of "doc"; dav::FolderPages), the pages' times
//    summed. Checked once first: every page lists the same objects both
//    ways, with their files, and PROPFIND lists every file. Limit: ratio
//    of the times <= 1.5.
// 2. WebDAV PUT of files of VYRO_BENCH_PUT_MB into a folder whose upload
//    settings insert an object for each file, MB/s (p50), against POST
//    "/api/v1/uxo/put" (multipart) of the same bytes. Limit: ratio of the
//    rates >= 0.8. Then one PUT of VYRO_BENCH_BIG_PUT_MB with the server's
//    VmRSS sampled every 10 ms: its peak above the value before the PUT.
//    Limit: 64 MiB.
// 3. POST "/api/v1/db/item" of 1 and of VYRO_BENCH_SAVE_OBJECTS new objects
//    in one save, through the plugin's "db_pre_save" step (a python3
//    script run as an exec-server job), p50, against the same save into
//    "plain" (no step) plus the same script run directly by python3 on the
//    server's cores with the input it kept. Limits: ratio <= 1.5 for one
//    object, <= 1.3 for the large save.
//
// Run: flock /tmp/benchcores.lock taskset -c 12-14
//   build/bench/plugins_webdav_endtoend/plugins_webdav_endtoend_bench
//   [--db=sqlite3,postgres]
// Settings (environment): VYRO_BENCH_DAV_OBJECTS (10000),
// VYRO_BENCH_PROPFIND_ROUNDS (21), VYRO_BENCH_PUT_MB ("1,100"),
// VYRO_BENCH_PUT_ROUNDS (9), VYRO_BENCH_BIG_PUT_MB (1024),
// VYRO_BENCH_SAVE_OBJECTS (1000), VYRO_BENCH_SAVE_ROUNDS (21 for one
// object, a third of it for the large save), VYRO_BENCH_SERVER_CORES
// ("12-13"), VYRO_BENCH_CLIENT_CORES ("14": curl, and the program's own
// threads), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN (scripts/test-servers).
// Every stored body stays until the database's run ends: the defaults need
// about 4 GB free in the temporary folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "presave_plugin.h"
#include "server_model.h"
#include "vyro_process.h"
#include "webdav_fixture.h"
#include "wrk.h"

namespace plugins_webdav_endtoend_bench {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace bench = vyro::bench;
namespace dav = vyro::bench::dav;
namespace presave = vyro::bench::presave;
using bench::Env;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("12-13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("14"));
const std::string kBinary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
constexpr double kBigPutGrowthLimit = 64.0 * 1048576;

// The value below which the share q of the values lies (nearest rank).
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::vector<int> Sizes(const char* name, const std::string& fallback) {
  std::vector<int> out;
  std::istringstream list(Env(name, fallback));
  for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoi(item));
  return out;
}

// Runs ours and the baseline `rounds` times, the first of each pair
// alternating.
void Alternate(int rounds, const std::function<void()>& ours, const std::function<void()>& base) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0)
      ours(), base();
    else
      base(), ours();
  }
}

// The figures of one database; ok falls when a figure misses its limit.
class Report {
 public:
  explicit Report(std::string driver) : driver_(std::move(driver)) {}

  // A ratio of ours over the baseline, met when it is at most (atMost) or
  // at least the limit.
  void Ratio(const std::string& what, double ours, double base, const char* unit, double limit,
             bool atMost) {
    const double ratio = base > 0 ? ours / base : 0;
    const bool meets = base > 0 && (atMost ? ratio <= limit : ratio >= limit);
    ok_ = ok_ && meets;
    std::printf(
        "%s %s: ours %.1f %s, baseline %.1f %s; ratio %.2f (limit %s %.1f, %.2f of it): %s\n",
        driver_.c_str(), what.c_str(), ours, unit, base, unit, ratio, atMost ? "<=" : ">=", limit,
        ratio / limit, meets ? "MEETS" : "MISSES");
    std::fflush(stdout);
  }
  // A quantity of ours against an upper limit.
  void AtMost(const std::string& what, double value, double limit, const char* unit, double scale) {
    const bool meets = value <= limit;
    ok_ = ok_ && meets;
    std::printf("%s %s: %.1f %s (limit <= %.1f %s, %.2f of it): %s\n", driver_.c_str(),
                what.c_str(), value / scale, unit, limit / scale, unit, value / limit,
                meets ? "MEETS" : "MISSES");
    std::fflush(stdout);
  }
  void Fail(const std::string& why) {
    ok_ = false;
    std::printf("%s: %s: MISSES\n", driver_.c_str(), why.c_str());
    std::fflush(stdout);
  }
  bool Ok() const { return ok_; }

 private:
  std::string driver_;
  bool ok_ = true;
};

// One server with its plugin, model, folder and drop collection.
struct World {
  bench::VyroProcess& vyro;
  bench::books::Api& root;
  fs::path work;  // curl's files
  std::string token;

  dav::Call Curl(const std::string& method, const std::string& path,
                 const std::string& args = "") const {
    return dav::Curl(work, kClientCores, token, method, vyro.Url(path), args);
  }
};

// ---- 1. PROPFIND of the folder against the pages ------------------------------

void Propfind(World& w, Report& report, rowsmith::DB& db, int n, int rounds) {
  int64_t nextFile = 100000;
  const dav::Collection folder = dav::FillFolder(
      w.root, db, dav::FirstLocation(w.root), dav::RootCollection(w.root), "folder", n, nextFile);
  const std::string path = "/api/v1/WebDAV/" + folder.uuid;
  const auto propfind = [&] { return w.Curl("PROPFIND", path, "-H 'Depth: 1'"); };
  const dav::FolderPages pages{.collection = folder.id, .objects = n, .first = 0};
  const dav::FolderPages::Get get = [&](const std::string& p) { return w.Curl("GET", p); };
  {
    const dav::Call p = propfind();
    if (p.status != 207) throw std::runtime_error("PROPFIND answered " + std::to_string(p.status));
    pages.Check(get, p.body);
  }
  std::vector<double> ours, base;
  int64_t bytes = 0;
  Alternate(
      rounds,
      [&] {
        const dav::Call p = propfind();
        if (p.status != 207) report.Fail("PROPFIND answered " + std::to_string(p.status));
        bytes = p.size;
        ours.push_back(p.seconds * 1e3);
      },
      [&] {
        bool ok = true;
        base.push_back(pages.Seconds(get, ok) * 1e3);
        if (!ok) report.Fail("a baseline page failed");
      });
  std::printf("PROPFIND of %d objects: %lld bytes\n", n, static_cast<long long>(bytes));
  for (const auto& [label, q] : {std::pair{"p50", 0.5}, std::pair{"p95", 0.95}}) {
    report.Ratio("PROPFIND depth 1 of " + std::to_string(n) + " objects, " + label +
                     " (baseline: the pages of objects with their files)",
                 Percentile(ours, q), Percentile(base, q), "ms", 1.5, true);
  }
}

// ---- 2. PUT against the uxo upload ----------------------------------------------

void Put(World& w, Report& report, const std::vector<int>& sizesMb, int rounds, int bigMb) {
  const dav::Collection drop =
      dav::DropCollection(w.root, dav::RootCollection(w.root), "drop", "upload", "photo");
  const std::string folder = "/api/v1/WebDAV/" + drop.uuid;
  int serial = 0;
  // The seconds of one PUT, or of one upload, of the file; 0 when it
  // failed. curl streams the file either way.
  const auto put = [&](const fs::path& file) {
    const dav::Call c = w.Curl("PUT", folder + "/f" + std::to_string(++serial) + ".jpg",
                               "-T " + bench::ShellQuoted(file.string()));
    if (c.status == 201) return c.seconds;
    report.Fail("PUT answered " + std::to_string(c.status));
    return 0.0;
  };
  const auto uxo = [&](const fs::path& file) {
    const dav::Call c =
        w.Curl("POST", "/api/v1/uxo/put",
               "-F " + bench::ShellQuoted("files[]=@" + file.string() + ";filename=u" +
                                          std::to_string(++serial) + ".jpg"));
    if (c.status == 200) return c.seconds;
    report.Fail("uxo/put answered " + std::to_string(c.status));
    return 0.0;
  };
  for (const int mb : sizesMb) {
    const fs::path file = w.work / ("put" + std::to_string(mb) + ".jpg");
    dav::WriteRandomFile(file, static_cast<size_t>(mb) << 20, static_cast<uint64_t>(mb));
    std::vector<double> ours, base;
    Alternate(
        rounds,
        [&] {
          if (const double s = put(file); s > 0) ours.push_back(mb / s);
        },
        [&] {
          if (const double s = uxo(file); s > 0) base.push_back(mb / s);
        });
    report.Ratio("PUT of " + std::to_string(mb) + " MB, p50 (baseline: uxo/put)",
                 bench::MedianOr0(ours), bench::MedianOr0(base), "MB/s", 0.8, false);
    fs::remove(file);
  }
  const fs::path big = w.work / "big.jpg";
  dav::WriteRandomFile(big, static_cast<size_t>(bigMb) << 20, 7);
  const double before = bench::RssBytes(w.vyro.Pid());
  double seconds = 0;
  double peak = 0;
  {
    bench::RssPeak sampled(w.vyro.Pid(), std::chrono::milliseconds(10));
    seconds = put(big);
    peak = sampled.Max();
  }
  fs::remove(big);
  if (seconds == 0) return;
  std::printf("PUT of %d MB: %.1f MB/s, VmRSS %.1f MiB before, %.1f MiB at the peak\n", bigMb,
              bigMb / seconds, before / 1048576, peak / 1048576);
  report.AtMost("VmRSS growth during the PUT of " + std::to_string(bigMb) + " MB",
                std::max(0.0, peak - before), kBigPutGrowthLimit, "MiB", 1048576);
}

// ---- 3. the save through the plugin's step -------------------------------------

void Saves(World& w, Report& report, const presave::Plugin& plugin, int largeSave, int rounds) {
  int64_t serial = 0;
  for (const int n : {1, largeSave}) {
    const auto save = [&](const std::string& type, const std::string& query = "") {
      const bj::value v =
          w.root.Must("POST", "/api/v1/db/" + type + query, presave::Objects(type, n, ++serial));
      if (v.as_array().size() != static_cast<size_t>(n)) {
        throw std::runtime_error("the save answered " + std::to_string(v.as_array().size()) +
                                 " objects");
      }
      return v;
    };
    // Warm-up, which also keeps the plugin's input of this size.
    for (int i = 0; i < 2; ++i) save("item"), save("plain");
    {
      const bj::value v = save("item", "?format=long");
      const std::string_view t0 = v.as_array().at(0).at("item").at("t0").as_string();
      if (!t0.ends_with(" (checked)")) throw std::runtime_error("the step did not run");
    }
    presave::RunDirectly(plugin, n, kServerCores);
    std::vector<double> ours, base;
    Alternate(
        n == 1 ? rounds : std::max(3, rounds / 3),
        [&] { ours.push_back(bench::SecondsOfCall([&] { save("item"); }) * 1e3); },
        [&] {
          base.push_back(bench::SecondsOfCall([&] {
                           save("plain");
                           presave::RunDirectly(plugin, n, kServerCores);
                         }) *
                         1e3);
        });
    report.Ratio("save of " + std::to_string(n) +
                     " object(s) through the pre-save step, p50 (baseline: the save without "
                     "it plus the script run directly)",
                 bench::MedianOr0(ours), bench::MedianOr0(base), "ms", n == 1 ? 1.5 : 1.3, true);
  }
}

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir) {
  const presave::Plugin plugin = presave::WritePlugin(dir);
  const int bigMb = Env("VYRO_BENCH_BIG_PUT_MB", 1024);
  const std::vector<int> putMb = Sizes("VYRO_BENCH_PUT_MB", "1,100");
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = dsn,
                           .cores = kServerCores,
                           .binary = kBinary,
                           .edit =
                               [&](std::string& text) {
                                 presave::Configure(text, plugin);
                                 bench::NoIndexWorkers(text);
                                 bench::NoFileWorkers(text);
                               },
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  bench::books::Api root(vyro.Url(""), token);
  bench::ServerModel()
      .Add("doc", dav::DocColumns())
      .Add("upload", dav::DocColumns())
      .Add("item", presave::ItemColumns())
      .Add("plain", presave::ItemColumns())
      .Commit(root, "&reindex=skip");
  // Images as large as the largest PUT.
  const int largest = std::max(bigMb, *std::max_element(putMb.begin(), putMb.end()));
  root.Must("POST", "/api/v1/config/system/config/produce_config",
            R"({"value": {"Classes": {"image": {"UploadMaxFilesize": )" +
                std::to_string((static_cast<int64_t>(largest) + 1) << 20) + "}}}}");
  World w{vyro, root, dir / "work", token};
  fs::create_directories(w.work);
  Report report(driver);
  {
    const auto db = dav::ServerDatabase(driver, dsn, dir / "server");
    Propfind(w, report, *db, Env("VYRO_BENCH_DAV_OBJECTS", 10000),
             std::max(3, Env("VYRO_BENCH_PROPFIND_ROUNDS", 21)));
    db->Close();
  }
  Put(w, report, putMb, std::max(1, Env("VYRO_BENCH_PUT_ROUNDS", 9)), bigMb);
  Saves(w, report, plugin, Env("VYRO_BENCH_SAVE_OBJECTS", 1000),
        std::max(3, Env("VYRO_BENCH_SAVE_ROUNDS", 21)));
  vyro.Stop();
  return report.Ok();
}

}  // namespace plugins_webdav_endtoend_bench

int main(int argc, char** argv) {
  using namespace plugins_webdav_endtoend_bench;
  const std::optional<std::string> databases = bench::DatabasesArgument(argc, argv);
  if (!databases) return 2;
  const std::string& dbs = *databases;
  // The program's own threads (the API client, the memory sampler) stay
  // off the server's cores.
  bench::Cores::Bind(kClientCores);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro_bench_plugins_webdav_" + std::to_string(getpid()));
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  const int missed = bench::EachDatabase("vyro_bench_plugins_webdav", dbs, dir, RunDatabase);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
