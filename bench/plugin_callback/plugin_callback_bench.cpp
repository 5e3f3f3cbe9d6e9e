// bench/plugin_callback: an object save through a plugin's "db_pre_save"
// step on the real `vyro server` (its exec server in the same process, a
// disk plugin whose callback is a python3 script), on SQLite and on
// PostgreSQL.
//
// Fixture: a committed data model with the object types "item" and
// "plain", each of ten text values; the plugin's one step is filtered to
// "item". Its script reads {"info", "objects"} from its standard input and
// the information from its argument, changes a value of every object and
// answers {"objects": [...]}; the first input of each size it meets is kept
// in files beside it.
//
// Ours: POST "/api/v1/db/item" of 1 and of 1,000 new objects in one save:
// the callback round trip (its token, the job on the exec server, the
// cached plugin, the objects streamed out and read back) inside the save.
// Baseline, on the same input in the same run: the same save into "plain"
// (no step), plus the same python3 script run directly on the server's
// cores with the kept input and information. Calls alternate,
// VYRO_BENCH_ROUNDS pairs (21 for 1 object, a third of it for 1,000); the
// figure is the p50 of ours over the p50 of the baseline, limit <= 1.5 at 1
// object and <= 1.3 at 1,000. Also the server's peak resident growth
// during the 1,000-object saves with the step above the growth of the same
// saves without it (the save holds its objects either way): the exchange's
// part, which stays below the size of the JSON exchanged, as it streams.
//
// Settings (environment): VYRO_BENCH_SERVER_CORES (13), VYRO_BENCH_CLIENT_CORES
// (14), VYRO_BENCH_ROUNDS (21), VYRO_BENCH_BINARY, VYRO_TEST_PG_DSN
// (scripts/test-servers). Command line: --db=sqlite3,postgres.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "presave_plugin.h"
#include "server_model.h"
#include "vyro_process.h"
#include "wrk.h"

namespace plugin_callback_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
namespace presave = vyro::bench::presave;
using bench::Env;
using vyro::bench::books::Api;
namespace bj = boost::json;

const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("14"));
const std::string kBinary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));

double P50(std::vector<double> v) { return bench::Median(std::move(v)); }

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir) {
  const presave::Plugin plugin = presave::WritePlugin(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = dsn,
                           .cores = kServerCores,
                           .binary = kBinary,
                           .edit =
                               [&](std::string& text) {
                                 presave::Configure(text, plugin);
                                 bench::NoIndexWorkers(text);
                               },
                           .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  Api root(vyro.Url(""), token);
  bench::ServerModel()
      .Add("item", presave::ItemColumns())
      .Add("plain", presave::ItemColumns())
      .Commit(root, "&reindex=skip");

  const int rounds = std::max(3, Env("VYRO_BENCH_ROUNDS", 21));
  int64_t serial = 0;
  bool ok = true;
  for (const int n : {1, 1000}) {
    auto save = [&](const std::string& type, const std::string& query = "") {
      const bj::value v =
          root.Must("POST", "/api/v1/db/" + type + query, presave::Objects(type, n, ++serial));
      if (v.as_array().size() != static_cast<size_t>(n)) {
        throw std::runtime_error("the save answered " + std::to_string(v.as_array().size()) +
                                 " objects");
      }
      return v;
    };
    boost::system::error_code ec;
    // Warm-up, which also keeps the plugin's input of this size.
    for (int i = 0; i < 2; ++i) save("item"), save("plain");
    {
      const bj::value v = save("item", "?format=long");
      const bj::value* t0 = v.as_array().at(0).find_pointer("/item/t0", ec);
      if (t0 == nullptr || !t0->is_string()) {
        throw std::runtime_error("the saved object has no value t0: " + bj::serialize(v));
      }
      if (!std::string_view(t0->as_string()).ends_with(" (checked)")) {
        throw std::runtime_error("the step did not run: " + bj::serialize(v));
      }
    }
    presave::RunDirectly(plugin, n, kServerCores);
    const double exchanged =
        static_cast<double>(fs::file_size(plugin.Kept(n).string() + ".stdin")) * 2;  // out and back
    std::vector<double> ours, plainSave, script, base, growth, plainGrowth;
    const int pairs = n == 1 ? rounds : std::max(3, rounds / 3);
    for (int i = 0; i < pairs; ++i) {
      // The server's resident growth during a save, above its size before it.
      auto timed = [&](const std::function<void()>& fn, std::vector<double>& grown) {
        const double before = bench::RssBytes(vyro.Pid());
        bench::RssPeak peak(vyro.Pid(), std::chrono::milliseconds(5));
        const double seconds = bench::SecondsOfCall(fn);
        grown.push_back(std::max(0.0, peak.Max() - before));
        return seconds;
      };
      auto timeOurs = [&] { ours.push_back(timed([&] { save("item"); }, growth)); };
      auto timeBase = [&] {
        plainSave.push_back(timed([&] { save("plain"); }, plainGrowth));
        script.push_back(
            bench::SecondsOfCall([&] { presave::RunDirectly(plugin, n, kServerCores); }));
        base.push_back(plainSave.back() + script.back());
      };
      if (i % 2 == 0)
        timeOurs(), timeBase();
      else
        timeBase(), timeOurs();
    }
    const double limit = n == 1 ? 1.5 : 1.3;
    const double ratio = P50(ours) / P50(base);
    const bool meets = ratio <= limit;
    ok = ok && meets;
    std::printf(
        "%s %4d object(s) of %d values: save with the step p50 %.1f ms; without it %.1f ms + "
        "the script directly %.1f ms (p50 of the sums %.1f ms); ratio %.2f (limit <= %.1f, %.2f "
        "of it): %s\n",
        driver.c_str(), n, presave::kValues, P50(ours) * 1e3, P50(plainSave) * 1e3,
        P50(script) * 1e3, P50(base) * 1e3, ratio, limit, ratio / limit,
        meets ? "MEETS" : "MISSES");
    if (n == 1000) {
      // The save itself holds its objects: the exchange's part is the
      // growth above that of the same save without the step.
      const double grown = P50(growth), plainGrown = P50(plainGrowth);
      const double exchange = grown - plainGrown;
      std::printf(
          "%s %4d objects: server peak resident growth p50 %.1f MiB with the step, %.1f MiB "
          "without it: %+.1f MiB for the exchange, JSON exchanged %.1f MiB (limit: below it, "
          "%.2f of it): %s\n",
          driver.c_str(), n, grown / 1048576, plainGrown / 1048576, exchange / 1048576,
          exchanged / 1048576, exchange / exchanged, exchange < exchanged ? "MEETS" : "MISSES");
      ok = ok && exchange < exchanged;
    }
    std::fflush(stdout);
  }
  vyro.Stop();
  return ok;
}

}  // namespace plugin_callback_bench

int main(int argc, char** argv) {
  using namespace plugin_callback_bench;
  const std::optional<std::string> databases = bench::DatabasesArgument(argc, argv);
  if (!databases) return 2;
  const std::string& dbs = *databases;
  const fs::path dir =
      fs::temp_directory_path() / ("vyro_bench_plugin_callback_" + std::to_string(getpid()));
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  const int missed = bench::EachDatabase("vyro_bench_plugin_callback", dbs, dir, RunDatabase);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
