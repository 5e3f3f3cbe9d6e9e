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
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "book_fixture.h"
#include "each_database.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace plugin_callback_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using vyro::bench::books::Api;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kValues = 10;
const std::string kServerCores = Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
const std::string kClientCores = Env("VYRO_BENCH_CLIENT_CORES", std::string("14"));
const std::string kBinary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));

const char* kManifest = R"(plugin:
  name: bench
  version: "1"
callbacks:
  db_pre_save:
    steps:
      - name: items
        callback: check
        filter:
          type: objecttype
          objecttypes: [item]
    callbacks:
      check:
        exec:
          service: plugin
          timeoutSec: 60
          commands:
            - prog: python3
              stdin:
                type: body
              stdout:
                type: body
              args:
                - type: value
                  value: "%_exec.pluginDir%/check.py"
                - type: value
                  value: "%info.json%"
)";

// @KEEP@: the path prefix of the kept inputs.
const char* kScript = R"py(import json
import os
import sys

raw = sys.stdin.buffer.read()
data = json.loads(raw)
info = json.loads(sys.argv[1])
objects = data["objects"]
keep = "@KEEP@" + str(len(objects))
if not os.path.exists(keep + ".stdin"):
    with open(keep + ".info", "w") as f:
        f.write(sys.argv[1])
    with open(keep + ".stdin", "wb") as f:
        f.write(raw)
for o in objects:
    o.pop("_current", None)
    o["item"]["t0"] += " (checked)"
json.dump({"objects": objects}, sys.stdout)
)py";

std::string Model() {
  std::string tables, masks;
  for (int t = 0; t < 2; ++t) {
    const std::string name = t == 0 ? "item" : "plain";
    std::string cols, fields;
    for (int c = 0; c < kValues; ++c) {
      const std::string id = std::to_string(10 * (t + 1) + c);
      cols += std::string(c ? "," : "") + R"({"kind": "column", "name": "t)" + std::to_string(c) +
              R"(", "type": "text", "column_id": )" + id + "}";
      fields += std::string(c ? "," : "") + R"({"kind": "field", "column_id": )" + id +
                R"(, "edit": {"mode": "edit"}, "output": {"detail": true}})";
    }
    tables += std::string(t ? "," : "") + R"({"name": ")" + name + R"(", "table_id": )" +
              std::to_string(t + 1) + R"(, "columns": [)" + cols + "]}";
    masks += std::string(t ? "," : "") + R"({"name": ")" + name + R"(_all", "table_id": )" +
             std::to_string(t + 1) + R"(, "is_preferred": true, "fields": [)" + fields + "]}";
  }
  return tables + "\n" + masks;
}

// n new objects of the type, ten values of a few words each.
std::string Objects(const std::string& type, int n, int64_t serial) {
  static const char* words[] = {"river",  "stone",   "garden", "winter",  "silver",
                                "harbor", "lantern", "meadow", "thunder", "orchard"};
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    std::string values;
    for (int c = 0; c < kValues; ++c) {
      values += std::string(c ? "," : "") + "\"t" + std::to_string(c) + "\": \"" +
                words[(i + c) % 10] + " " + words[(i * 7 + c) % 10] + " " + std::to_string(serial) +
                "-" + std::to_string(i) + "\"";
    }
    body += std::string(i ? "," : "") + R"({"_objecttype": ")" + type + R"(", "_mask": ")" + type +
            R"(_all", ")" + type + R"(": {"_version": 1, )" + values + "}}";
  }
  return body + "]";
}

// The kept script run directly on the server's cores, its input from the
// kept files, its answer to /dev/null.
void RunScript(const fs::path& script, const fs::path& keep) {
  const std::string info = bench::ReadFile(keep.string() + ".info");
  const std::string input = keep.string() + ".stdin";
  std::vector<const char*> argv = {
      "taskset", "-c", kServerCores.c_str(), "python3", script.c_str(), info.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, "taskset", &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the script failed when run directly");
  }
}

double P50(std::vector<double> v) { return bench::Median(std::move(v)); }

bool RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir) {
  const fs::path plugin = dir / "plugins" / "bench";
  fs::create_directories(plugin);
  std::ofstream(plugin / "manifest.yml") << kManifest;
  const fs::path keep = dir / "kept";
  {
    std::string script = kScript;
    bench::ReplaceAll(script, "@KEEP@", keep.string());
    std::ofstream(plugin / "check.py") << script;
  }
  bench::VyroProcess vyro(
      {.dir = dir / "server",
       .pgDsn = dsn,
       .cores = kServerCores,
       .binary = kBinary,
       .edit =
           [&](std::string& text) {
             bench::ReplaceAll(text, "vyro:\n",
                               "vyro:\n  plugin:\n    paths: ['" + plugin.string() + "']\n");
             // Nothing is indexed: the index workers stay out of the figures.
             bench::ReplaceAll(text,
                               "    parallel: 2\n  execserver:", "    parallel: 0\n  execserver:");
             bench::ReplaceAll(text, "      waitgroups:\n",
                               "      waitgroups:\n        plugin: {processes: 4}\n");
             bench::ReplaceAll(text, "      services:\n        imagemagick:",
                               "      services:\n        plugin:\n          waitgroup: plugin\n"
                               "          commands:\n            python3: {prog: python3}\n"
                               "        imagemagick:");
           },
       .env = {}});
  if (!vyro.Init()) throw std::runtime_error("vyro init failed");
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) throw std::runtime_error("the server did not start");
  Api root(vyro.Url(""), token);
  const std::string model = Model();
  const size_t cut = model.find('\n');
  root.Must("POST", "/api/v1/schema/user/HEAD",
            R"({"version": 1, "based_on_version": 0, "max_table_id": 2, "max_column_id": 30, )"
            R"("tables": [)" +
                model.substr(0, cut) + "]}");
  root.Must("POST", "/api/v1/mask/HEAD",
            R"({"max_mask_id": 0, "masks": [)" + model.substr(cut + 1) + "]}");
  root.Must("POST", "/api/v1/schema/commit?confirm=yes&reindex=skip");

  const int rounds = std::max(3, Env("VYRO_BENCH_ROUNDS", 21));
  int64_t serial = 0;
  bool ok = true;
  for (const int n : {1, 1000}) {
    auto save = [&](const std::string& type, const std::string& query = "") {
      const bj::value v =
          root.Must("POST", "/api/v1/db/" + type + query, Objects(type, n, ++serial));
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
    const fs::path kept = keep.string() + std::to_string(n);
    RunScript(plugin / "check.py", kept);
    const double exchanged =
        static_cast<double>(fs::file_size(kept.string() + ".stdin")) * 2;  // out and back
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
        script.push_back(bench::SecondsOfCall([&] { RunScript(plugin / "check.py", kept); }));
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
        driver.c_str(), n, kValues, P50(ours) * 1e3, P50(plainSave) * 1e3, P50(script) * 1e3,
        P50(base) * 1e3, ratio, limit, ratio / limit, meets ? "MEETS" : "MISSES");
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
  std::string dbs = "sqlite3,postgres";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--db=", 0) == 0) {
      dbs = arg.substr(5);
    } else {
      std::fprintf(stderr, "%s: unknown argument %s (--db=sqlite3,postgres)\n", argv[0],
                   arg.c_str());
      return 2;
    }
  }
  const fs::path dir =
      fs::temp_directory_path() / ("vyro_bench_plugin_callback_" + std::to_string(getpid()));
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  const int missed = bench::EachDatabase("vyro_bench_plugin_callback", dbs, dir, RunDatabase);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
