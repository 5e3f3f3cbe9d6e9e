// bench/oaipmh: full ListRecords harvests of the books of the real `vyro
// server` over HTTP, as a harvester runs them: the first request with the
// set "objecttype:book", the prefix and a page size of 1,000, then each
// further page by the verb and the token alone, to the last page.
//
// Fixture: the book fixture of the benchmarks (book_fixture.h), the books
// saved over the API in batches of 1,000; a Dublin Core mapping profile on
// the book type (title as dc:title, subtitle as dc:description, code as
// dc:identifier, summary as dc:subject), configured through the base
// configuration's mapping profiles.
//
// Figures at each size of VYRO_BENCH_OAI_SIZES (10000,100000; books are
// added between the sizes), for "oai_dc" and for "ambrel":
// - records/s of the harvest (records counted in the answers); baseline in
//   the same run, alternating with the harvests: the XML writer alone (the
//   encoder of the exports, the same four-space indentation, drained at
//   the same 4 KiB into a counting sink) writing the same record elements
//   (header and metadata, with their attributes and texts) for as many
//   records, the elements read back from the first 1,000 records of an
//   untimed harvest and held in memory, cycled; target >= 0.25 of the
//   baseline's records/s; medians of VYRO_BENCH_PAIRS (3) pairs;
// - the server's resident memory before the harvests of each size and
//   its peak during them (the embedded search engine lives in the same
//   process); what a harvest adds should not grow with the size.
//
// Settings (environment): VYRO_BENCH_OAI_SIZES, VYRO_BENCH_PAIRS,
// VYRO_BENCH_DB (sqlite3; or sqlite3,postgres), VYRO_BENCH_SERVER_CORES,
// VYRO_BENCH_CLIENT_CORES, VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN,
// VYRO_BENCH_AUTHORS, VYRO_BENCH_KEEP.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "oai_harvest.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace oaipmh_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using bench::books::Api;
using bench::books::Clock;
using bench::books::Seconds;

constexpr double kTarget = 0.25;
constexpr int kPage = 1000;

int missed = 0;

void RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 const std::vector<int64_t>& sizes, int pairs) {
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
  Api root(vyro.Url(""), token);
  const bench::books::Fixture f = bench::books::MakeFixture(vyro, root);
  bench::oai::MapDublinCore(root);
  root.Must("POST", "/api/v1/config",
            R"({"system": {"config": {"oai_pmh": {"enabled": true, "records_limit": 1000}}}})");
  const std::string dbPath = driver == "postgres" ? dsn : (dir / "vyro.sqlite").string();
  const bench::books::Db db{driver, dbPath, vyro.Dir() / "server.log"};

  int64_t have = 0;
  for (const int64_t size : sizes) {
    const auto t0 = Clock::now();
    for (int64_t from = have; from < size; from += kPage) {
      root.Must(
          "POST", "/api/v1/db/book",
          bench::books::Books(f, from, static_cast<int>(std::min<int64_t>(kPage, size - from))));
    }
    have = size;
    if (!bench::books::WaitIndexed(db, 3600)) throw std::runtime_error("not indexed");
    for (int64_t n = -1; n != size;) {
      n = bench::books::Int(
          root.Must("POST", "/api/v1/search", R"({"objecttypes": ["book"], "limit": 0})")
              .at("count"));
      if (Seconds(t0, Clock::now()) > 3600) throw std::runtime_error("not searchable");
      if (n != size) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("  %lld books ready in %.0f s\n", static_cast<long long>(size),
                Seconds(t0, Clock::now()));

    for (const std::string prefix : {"oai_dc", "ambrel"}) {
      if (!bench::oai::HarvestFigure(vyro, root, driver, size, prefix, kPage, pairs, kTarget)) {
        ++missed;
      }
    }
  }
  vyro.Stop();
}

}  // namespace oaipmh_bench

int main() {
  using namespace oaipmh_bench;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<int64_t> sizes;
  {
    std::stringstream list(Env("VYRO_BENCH_OAI_SIZES", std::string("10000,100000")));
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoll(s));
  }
  const int pairs = Env("VYRO_BENCH_PAIRS", 3);
  const std::string dbs = Env("VYRO_BENCH_DB", std::string("sqlite3"));
  bench::Cores::Bind(bench::kCores.client);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-oaipmh-" + std::to_string(getpid()));
  std::printf(
      "OAI-PMH harvests over HTTP: vyro server on cores %s, this program on %s; load "
      "before: %s\n",
      bench::kCores.server.c_str(), bench::kCores.client.c_str(), bench::LoadAverage().c_str());
  missed += bench::EachDatabase(
      "vyro_bench_oaipmh", dbs, dir,
      [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
        RunDatabase(driver, dsn, folder, sizes, pairs);
        return true;
      });
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  if (std::getenv("VYRO_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
