// bench/apiclient: the API client's walk over all objects of an object
// type (workOnBuckets: GET pages of "db/book/_all_fields/list", each object
// read and checked) against the real `vyro server` on SQLite and on
// PostgreSQL, with --objects books of the book fixture (six values, one
// link, one or two tags), at page sizes 100 and 1,000.
//
// Baseline: the same GET pages (same URLs, token header, one connection per
// request) fetched by libcurl alone into a sink that discards them. The two
// alternate, VYRO_BENCH_ROUNDS pairs (3), medians; "of bare" is our rate as
// a share of the baseline's, the target 0.5 (the difference is the
// client's reading and checking of the objects). The resident memory of
// this process is printed after the first 10,000 objects and at the end of
// a walk: the walk keeps one page, so it stays flat.
//
// Settings (environment): VYRO_BENCH_SERVER_CORES (13), VYRO_BENCH_AUTHORS
// (10,000), VYRO_BENCH_ROUNDS (3), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN
// (scripts/test-servers). Command line: --objects=N (100,000),
// --db=sqlite3,postgres.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "client/client.h"
#include "client/datamodel.h"
#include "cmd/buckets.h"
#include "core/global/context.h"
#include "http/client/httpclient.h"

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace apiclient_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using namespace vyro::bench::books;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 0.5;

double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

struct Walk {
  double seconds = 0;
  int64_t objects = 0;
  double rssAt10k = 0, rssEnd = 0;
};

Walk Ours(const vyro::client::Connection& c, const vyro::datamodel::Table& book, int pageSize) {
  Walk w;
  const auto start = Clock::now();
  vyro::cmd::workOnBuckets(
      c, book, false, {},
      [&](vyro::client::Bucket& b, int64_t) {
        w.objects += static_cast<int64_t>(b.ObjectList.size());
        if (w.rssAt10k == 0 && w.objects >= 10000) w.rssAt10k = RssMiB();
      },
      nullptr, 0, pageSize, 0);
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.rssEnd = RssMiB();
  return w;
}

Walk Bare(const std::string& base, const std::string& token, int pageSize, int64_t objects) {
  const http::client::Client client(http::client::Options{
      .Timeout = std::chrono::seconds(600), .StallTimeout = std::chrono::milliseconds(0)});
  Walk w;
  const auto start = Clock::now();
  // Our walk ends on the first page shorter than asked, an empty one when
  // the count is a multiple of the page size: the same pages here.
  for (int64_t offset = 0; offset <= objects; offset += pageSize) {
    http::client::Request r;
    r.Url = base + "/db/book/_all_fields/list?format=long&limit=" + std::to_string(pageSize) +
            "&offset=" + std::to_string(offset) + "&skip_reverse_nested=1";
    r.Headers = {{"Connection", "close"}, {"Authorization", "Bearer " + token}};
    size_t bytes = 0;
    const http::client::Response resp =
        client.Stream(r, nullptr, [&](std::string_view piece) { bytes += piece.size(); });
    if (resp.Status != 200)
      throw std::runtime_error("baseline page: " + std::to_string(resp.Status));
    if (bytes == 0) throw std::runtime_error("baseline page without a body");
  }
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.objects = objects;
  return w;
}

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir,
                 int objects) {
  bench::VyroProcess vyro({.dir = dir,
                           .pgDsn = dsn,
                           .cores = Env("VYRO_BENCH_SERVER_CORES", std::string("13")),
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = nullptr,
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  Api root(vyro.Url(""), token);
  const Fixture f = MakeFixture(vyro, root);
  const auto saveStart = Clock::now();
  for (int from = 0; from < objects; from += kBatch) {
    root.Must("POST", "/api/v1/db/book", Books(f, from, std::min(kBatch, objects - from)));
  }
  std::printf("%s: %d books saved in %.0f s\n", driver.c_str(), objects,
              std::chrono::duration<double>(Clock::now() - saveStart).count());

  std::ostringstream sink;
  vyro::client::Connection c =
      vyro::client::Connection::NewConnection(vyro.Url("/api/v1"), sink, sink);
  c.NewSession(token);
  vyro::client::Datamodel dm;
  dm.Load(c, "CURRENT");
  const vyro::datamodel::Table& book = *dm.Model->TableByName("book");
  const int rounds = Env("VYRO_BENCH_ROUNDS", 3);
  bool ok = true;
  for (const int pageSize : {100, 1000}) {
    std::vector<double> ours, bare, pairs;
    Walk last;
    for (int i = 0; i < rounds; ++i) {
      const bool oursFirst = i % 2 == 0;
      Walk a, b;
      if (oursFirst) a = Ours(c, book, pageSize);
      b = Bare(vyro.Url("/api/v1"), token, pageSize, objects);
      if (!oursFirst) a = Ours(c, book, pageSize);
      if (a.objects != objects) {
        throw std::runtime_error("the walk read " + std::to_string(a.objects) + " objects");
      }
      ours.push_back(a.seconds);
      bare.push_back(b.seconds);
      pairs.push_back(b.seconds / a.seconds);
      last = a;
    }
    const double oursRate = objects / bench::Median(ours);
    const double bareRate = objects / bench::Median(bare);
    const double share = bench::Median(pairs);
    std::printf(
        "%s page %4d: ours %8.0f objects/s, bare %8.0f objects/s, of bare %.2f (median of "
        "pairs; target >= %.1f): %s; RSS %.0f MiB after 10,000, %.0f MiB at the end\n",
        driver.c_str(), pageSize, oursRate, bareRate, share, kTarget,
        share >= kTarget ? "MEETS" : "MISSES", last.rssAt10k, last.rssEnd);
    ok = ok && share >= kTarget;
  }
  vyro.Stop();
  return ok;
}

}  // namespace apiclient_bench

int main(int argc, char** argv) {
  using namespace apiclient_bench;
  return vyro::bench::EachDatabaseMain(argc, argv, "vyro_bench_apiclient", RunDatabase);
}
