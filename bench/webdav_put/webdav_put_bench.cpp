// bench/webdav_put: files PUT into a WebDAV folder whose upload settings
// insert objects, through the real `vyro server` (example configuration,
// its file workers off: each side's uploads would otherwise be processed
// on the server's cores while the next request runs) on SQLite and, with
// VYRO_TEST_PG_DSN, on PostgreSQL, sent by curl as root.
//
// 1. Files of 1 MB and 100 MB: MB/s of PUT against POST "/api/v1/uxo/put"
//    of the same bytes (multipart), alternating in the same run (which
//    goes first alternates); ratio of the p50 rates, limit >= 0.8.
// 2. 1,000 files of 20 KB: objects/s of one PUT each against the JSON
//    API's two requests each (POST "/api/v1/uxo/put", then POST
//    "/api/v1/db/doc?collection=<id>" saving an object holding the file
//    into the same collection), alternating file by file; the requests'
//    own times summed (curl's start-up left out on both sides); ratio
//    limit >= 0.5.
//
// Run: flock /tmp/benchcores.lock taskset -c 12-14
//   build/bench/webdav_put/webdav_put_bench [--db=sqlite3,postgres]
// Settings (environment): VYRO_BENCH_PUT_MB ("1,100"), VYRO_BENCH_ROUNDS
// (5), VYRO_BENCH_PUT_COUNT (1000), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN,
// and the cores of wrk.h. Every stored body stays until the database's run
// ends: the default rounds need about 1 GB free in the temporary folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "server_model.h"
#include "vyro_process.h"
#include "webdav_fixture.h"
#include "wrk.h"

namespace webdav_put_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
namespace dav = vyro::bench::dav;
using bench::Env;

constexpr double kRateLimit = 0.8;
constexpr double kObjectLimit = 0.5;

bool Run(const std::string& driver, const std::string& pgDsn, const fs::path& dir,
         const std::vector<int>& sizesMb, int rounds, int count) {
  fs::remove_all(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = pgDsn,
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = bench::NoFileWorkers,
                           .env = {}});
  if (!vyro.Init()) return false;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return false;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  bench::books::Api root(vyro.Url(""), token);
  bench::ServerModel().Add("doc", dav::DocColumns()).Commit(root);
  // Images up to 200 MB.
  root.Must("POST", "/api/v1/config/system/config/produce_config",
            R"({"value": {"Classes": {"image": {"UploadMaxFilesize": 209715200}}}})");
  const dav::Collection drop =
      dav::DropCollection(root, dav::RootCollection(root), "drop", "doc", "photo");
  const int64_t col = drop.id;
  const std::string folder = vyro.Url("/api/v1/WebDAV/" + drop.uuid);
  const auto curl = [&](const std::string& method, const std::string& url,
                        const std::string& args) {
    return dav::Curl(work, bench::kCores.client, token, method, url, args);
  };
  bool ok = true;
  int n = 0;
  const auto put = [&](const fs::path& file) {
    const dav::Call c = curl("PUT", folder + "/f" + std::to_string(n++) + ".jpg",
                             "--data-binary @" + bench::ShellQuoted(file.string()));
    if (c.status != 201) {
      std::fprintf(stderr, "PUT answered %d: %.300s\n", c.status, c.body.c_str());
      ok = false;
    }
    return c.seconds;
  };
  // The uxo upload; the new file's id.
  const auto uxo = [&](const fs::path& file, int64_t* id) {
    const dav::Call c =
        curl("POST", vyro.Url("/api/v1/uxo/put"),
             "-F " + bench::ShellQuoted("files[]=@" + file.string() + ";filename=u" +
                                        std::to_string(n++) + ".jpg"));
    if (c.status != 200) {
      std::fprintf(stderr, "uxo/put answered %d: %.300s\n", c.status, c.body.c_str());
      ok = false;
    } else if (id != nullptr) {
      *id = json::ParseStrict(c.body).as_array().at(0).at("_id").as_int64();
    }
    return c.seconds;
  };

  for (const int mb : sizesMb) {
    const fs::path file = work / ("big" + std::to_string(mb) + ".jpg");
    dav::WriteRandomFile(file, static_cast<size_t>(mb) << 20, static_cast<uint64_t>(mb));
    std::vector<double> ours, base;
    for (int r = 0; r < rounds && ok; ++r) {
      if (r % 2 == 1) base.push_back(mb / uxo(file, nullptr));
      ours.push_back(mb / put(file));
      if (r % 2 == 0) base.push_back(mb / uxo(file, nullptr));
    }
    const double o = bench::MedianOr0(ours), b = bench::MedianOr0(base);
    std::printf("%s, %d MB: PUT p50 %.1f MB/s, uxo/put p50 %.1f MB/s, ratio %.2f >= %.1f %s\n",
                driver.c_str(), mb, o, b, b > 0 ? o / b : 0, kRateLimit,
                b > 0 && o / b >= kRateLimit ? "met" : "MISSED");
    std::fflush(stdout);
    fs::remove(file);
  }

  double ours = 0, base = 0;
  const fs::path small = work / "small.jpg";
  for (int i = 0; i < count && ok; ++i) {
    dav::WriteRandomFile(small, 20 << 10, 1000 + static_cast<uint64_t>(i));
    ours += put(small);
    int64_t id = 0;
    base += uxo(small, &id);
    const dav::Call saved = curl(
        "POST", vyro.Url("/api/v1/db/doc?collection=" + std::to_string(col)),
        dav::JsonArgs(work, R"([{"_objecttype": "doc", "_mask": "doc_all", "doc": {"_version": 1, )"
                            R"("photo": [{"_id": )" +
                                std::to_string(id) + R"(, "preferred": true}]}}])"));
    if (saved.status != 200) {
      std::fprintf(stderr, "db save answered %d: %.300s\n", saved.status, saved.body.c_str());
      ok = false;
    }
    base += saved.seconds;
  }
  const double o = ours > 0 ? count / ours : 0, b = base > 0 ? count / base : 0;
  std::printf(
      "%s, %d files of 20 KB: PUT %.1f objects/s, uxo/put and db save %.1f objects/s, "
      "ratio %.2f >= %.1f %s\n",
      driver.c_str(), count, o, b, b > 0 ? o / b : 0, kObjectLimit,
      b > 0 && o / b >= kObjectLimit ? "met" : "MISSED");
  std::fflush(stdout);
  vyro.Stop();
  fs::remove_all(dir);
  return ok;
}

}  // namespace webdav_put_bench

int main(int argc, char** argv) {
  using namespace webdav_put_bench;
  const std::optional<std::string> databases = bench::DatabasesArgument(argc, argv);
  if (!databases) return 2;
  std::vector<int> sizes;
  std::istringstream list(Env("VYRO_BENCH_PUT_MB", std::string("1,100")));
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
  const int rounds = std::stoi(Env("VYRO_BENCH_ROUNDS", std::string("5")));
  const int count = std::stoi(Env("VYRO_BENCH_PUT_COUNT", std::string("1000")));
  std::printf("ratio: ours over the baseline's rate; higher is better\n");
  const fs::path dir =
      fs::temp_directory_path() / ("vyro_bench_webdavput_" + std::to_string(getpid()));
  const int missed = bench::EachDatabase(
      "vyro_bench_webdavput", *databases, dir,
      [&](const std::string& driver, const std::string& dsn, const fs::path& folder) {
        return Run(driver, dsn, folder, sizes, rounds, count);
      });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 1;
}
