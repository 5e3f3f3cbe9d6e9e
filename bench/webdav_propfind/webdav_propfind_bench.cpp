// bench/webdav_propfind: PROPFIND with depth 1 of a WebDAV folder of 1,000
// and of 10,000 objects holding one file each, through the real `vyro
// server` (example configuration, its index and file workers off, so that
// no indexing of the filled folders runs into the figures and the files
// written straight into the database meet no writer) on SQLite and, with
// VYRO_TEST_PG_DSN, on PostgreSQL, asked by curl as root.
//
// Baseline, in the same run, alternating (which goes first alternates):
// the same objects listed with their files in pages of 1,000 (per page the
// collection's page and the same objects' list page with their file
// records, see dav::FolderPages), the pages' times summed. Checked once
// first: both list the same objects, and PROPFIND lists exactly their
// files. Reported: the p50 of each (ms), ours over the baseline's (limit
// <= 1.5), the size of our answer, and the p50 of the resolution of one
// file path of the folder (PROPFIND with depth 0).
//
// Run: flock /tmp/benchcores.lock taskset -c 12-14
//   build/bench/webdav_propfind/webdav_propfind_bench [--db=sqlite3,postgres]
//
// Settings (environment): VYRO_BENCH_WEBDAV_SIZES ("1000,10000"),
// VYRO_BENCH_ROUNDS (7), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "server_model.h"
#include "vyro_process.h"
#include "webdav_fixture.h"
#include "wrk.h"

namespace webdav_propfind_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
namespace dav = vyro::bench::dav;
using bench::Env;

constexpr double kLimit = 1.5;

// One database: the model, the files and objects, the folders, the runs.
bool Run(const std::string& driver, const std::string& pgDsn, const fs::path& dir,
         const std::vector<int>& sizes, int rounds) {
  fs::remove_all(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = pgDsn,
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit =
                               [](std::string& text) {
                                 bench::NoIndexWorkers(text);
                                 bench::NoFileWorkers(text);
                               },
                           .env = {}});
  if (!vyro.Init()) return false;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return false;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  bench::books::Api root(vyro.Url(""), token);
  bench::ServerModel().Add("doc", dav::DocColumns()).Commit(root);
  const auto db = dav::ServerDatabase(driver, pgDsn, dir / "server");
  const int64_t local = dav::FirstLocation(root);
  const int64_t parent = dav::RootCollection(root);
  const auto curl = [&](const std::string& method, const std::string& url,
                        const std::string& args = "") {
    return dav::Curl(work, bench::kCores.client, token, method, url, args);
  };

  int64_t nextFile = 100000;
  int saved = 0;  // objects of "doc" in earlier folders
  bool ok = true;
  for (const int n : sizes) {
    const dav::Collection folder =
        dav::FillFolder(root, *db, local, parent, "bench " + std::to_string(n), n, nextFile);
    const dav::FolderPages pages{.collection = folder.id, .objects = n, .first = saved};
    saved += n;
    const dav::FolderPages::Get get = [&](const std::string& path) {
      return curl("GET", vyro.Url(path));
    };
    const std::string url = vyro.Url("/api/v1/WebDAV/" + folder.uuid);
    const std::string lastName = dav::PhotoName(nextFile - 1);
    try {
      const dav::Call p = curl("PROPFIND", url, "-H 'Depth: 1'");
      if (p.status != 207)
        throw std::runtime_error("PROPFIND answered " + std::to_string(p.status));
      pages.Check(get, p.body);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s, %d objects: %s\n", driver.c_str(), n, e.what());
      ok = false;
      continue;
    }

    std::vector<double> ours, base, resolve;
    int64_t size = 0;
    const auto propfind = [&] {
      const dav::Call p = curl("PROPFIND", url, "-H 'Depth: 1'");
      if (p.status != 207) ok = false;
      ours.push_back(p.seconds * 1000);
      size = p.size;
    };
    const auto listPages = [&] { base.push_back(pages.Seconds(get, ok) * 1000); };
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        propfind();
        listPages();
      } else {
        listPages();
        propfind();
      }
      const dav::Call one = curl("PROPFIND", url + "/" + lastName, "-H 'Depth: 0'");
      if (one.status != 207) ok = false;
      resolve.push_back(one.seconds * 1000);
    }
    const double o = bench::MedianOr0(ours), b = bench::MedianOr0(base);
    std::printf(
        "%s, %d objects: PROPFIND depth 1 p50 %.1f ms (%lld bytes), pages of objects with their "
        "files p50 %.1f ms, ratio %.2f <= %.1f %s; one file path (depth 0) p50 %.1f ms\n",
        driver.c_str(), n, o, static_cast<long long>(size), b, b > 0 ? o / b : 0, kLimit,
        b > 0 && o / b <= kLimit ? "met" : "MISSED", bench::MedianOr0(resolve));
    std::fflush(stdout);
  }
  vyro.Stop();
  fs::remove_all(dir);
  return ok;
}

}  // namespace webdav_propfind_bench

int main(int argc, char** argv) {
  using namespace webdav_propfind_bench;
  const std::optional<std::string> databases = bench::DatabasesArgument(argc, argv);
  if (!databases) return 2;
  std::vector<int> sizes;
  std::istringstream list(Env("VYRO_BENCH_WEBDAV_SIZES", std::string("1000,10000")));
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
  const int rounds = std::stoi(Env("VYRO_BENCH_ROUNDS", std::string("7")));
  std::printf("ratio: ours over the baseline's time; lower is better\n");
  const fs::path dir =
      fs::temp_directory_path() / ("vyro_bench_webdav_" + std::to_string(getpid()));
  const int missed = bench::EachDatabase(
      "vyro_bench_webdav", *databases, dir,
      [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
        return Run(driver, dsn, folder, sizes, rounds);
      });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 1;
}
