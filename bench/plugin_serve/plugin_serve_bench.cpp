// bench/plugin_serve: a plugin's 200 KB main.js fetched by 8 clients (wrk,
// 8 connections) through GET "/api/v1/plugin/static/base/<plugin>/main.js"
// of the real `vyro server` on SQLite, from a disk plugin and from a zip
// plugin (its archive stored in the local directory).
//
// Baseline, in the same run on the same cores: nginx (Debian package
// nginx) serving the same main.js from the same folder. Requests/s of the
// disk plugin over nginx's (target >= 0.5), of the zip plugin over the
// disk plugin's (target >= 0.2: every member is read whole per request),
// runs alternating, medians of 3.
//
// The checksum of a disk plugin of 2,000 files and 50 MB (CalcChksum, one
// thread) against sha256sum over the same files: MB/s as "of bare"
// (target >= 0.7), calls alternating (bench/paired.h).
//
// Settings (environment): VYRO_BENCH_SECONDS (wrk runs, 10),
// VYRO_BENCH_BINARY, VYRO_BENCH_SERVER_CORES, VYRO_BENCH_CLIENT_CORES.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/plugin.h"
#include "api/plugin/source.h"
#include "core/global/context.h"
#include "crypto/digest.h"
#include "done_file.h"
#include "nginx.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "vyro_process.h"
#include "wrk.h"

namespace plugin_serve_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using bench::Nginx;

constexpr double kDiskTarget = 0.5;
constexpr double kZipTarget = 0.2;
constexpr double kChksumTarget = 0.7;

// Script-like text, as a bundled front end looks.
std::string Script(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* kWords[] = {"function", "return", "const", "this", "value", "=>",
                                 "{",        "}",      "(",     ")",    ";",     "\n",
                                 "plugin",   "render", "if",    "else"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % 16];
    s += ' ';
  }
  s.resize(bytes);
  return s;
}

void MakePlugin(const fs::path& dir, const std::string& name, const std::string& js) {
  fs::create_directories(dir / "build/webfrontend");
  std::ofstream(dir / "manifest.yml") << "plugin:\n  name: " << name << "\n";
  std::ofstream(dir / "build/webfrontend/main.js", std::ios::binary) << js;
}

bool Answers(const std::string& url, size_t bytes) {
  return bench::CommandOutput("curl -s -o /dev/null -w '%{http_code} %{size_download}' " +
                              bench::ShellQuoted(url)) == "200 " + std::to_string(bytes);
}

}  // namespace plugin_serve_bench

int main(int argc, char** argv) {
  using namespace plugin_serve_bench;
  benchmark::Initialize(&argc, argv);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-plugin-serve-" + std::to_string(getpid()));
  fs::remove_all(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = "",
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = nullptr,
                           .env = {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  if (vyro.Login().empty()) return 1;

  const std::string js = Script(200 << 10, 141);
  const fs::path plugins = dir / "plugins";
  MakePlugin(plugins / "demo", "demo", js);
  MakePlugin(dir / "zipped/demoz", "demoz", js);
  const fs::path storage = dir / "server" / "storage";
  fs::create_directories(storage / "originals");
  bench::CommandOutput("cd " + bench::ShellQuoted((dir / "zipped").string()) + " && zip -q -r " +
                       bench::ShellQuoted((storage / "originals/demoz.zip").string()) + " demoz");
  std::ifstream zin(storage / "originals/demoz.zip", std::ios::binary);
  const std::string zip((std::istreambuf_iterator<char>(zin)), std::istreambuf_iterator<char>());
  {
    auto db = rowsmith::Open("sqlite3", bench::ServerSqlite(dir / "server").string());
    bench::InsertDoneFile(*db, {.id = 9002, .filename = "demoz.zip",
                                .size = static_cast<int64_t>(zip.size()), .extension = "zip",
                                .mimetype = "application/zip", .hash = crypto::Sha256Hex(zip),
                                .key = "originals/demoz.zip", .location = std::nullopt});
    const std::string cols =
        "INSERT INTO plugin (name, enabled, type, file_id, path, update_policy, created_at, "
        "updated_at, manifest, build_info, chksum) VALUES ";
    db->Exec(rowsmith::Context{},
             cols +
                 "('demo', TRUE, 'disk', NULL, ?, 'never', CURRENT_TIMESTAMP, "
                 "CURRENT_TIMESTAMP, '{\"Plugin\":{\"name\":\"demo\"}}', '{}', 'c1'), "
                 "('demoz', TRUE, 'zip', 9002, NULL, 'never', CURRENT_TIMESTAMP, "
                 "CURRENT_TIMESTAMP, '{\"Plugin\":{\"name\":\"demoz\"}}', '{}', 'c2')",
             {(plugins / "demo/manifest.yml").string()});
    db->Exec(rowsmith::Context{},
             "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
             "WHERE key = 'DB_CACHE_ID'");
  }
  const std::string disk = vyro.Url("/api/v1/plugin/static/base/demo/main.js");
  const std::string zipped = vyro.Url("/api/v1/plugin/static/base/demoz/main.js");
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = Answers(disk, js.size()) && Answers(zipped, js.size());
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Nginx nginx(dir, plugins);
  const std::string bare = nginx.Url("demo/build/webfrontend/main.js");
  if (!ready || !nginx.Running() || !Answers(bare, js.size())) {
    std::fprintf(stderr, "the plugin files or nginx did not answer (Debian package nginx)\n");
    return 1;
  }

  std::vector<double> d, z, n;
  for (int i = 0; i < 3; ++i) {
    d.push_back(bench::Wrk(disk, 8).rps);
    n.push_back(bench::Wrk(bare, 8).rps);
    z.push_back(bench::Wrk(zipped, 8).rps);
  }
  const double dr = bench::MedianOr0(d), zr = bench::MedianOr0(z), nr = bench::MedianOr0(n);
  std::printf(
      "200 KB main.js, 8 connections: disk plugin %.0f req/s, nginx %.0f req/s, "
      "ratio %.2f  >= %.1f %s\n",
      dr, nr, nr > 0 ? dr / nr : 0, kDiskTarget,
      nr > 0 && dr / nr >= kDiskTarget ? "met" : "MISSED");
  std::printf(
      "200 KB main.js, 8 connections: zip plugin %.0f req/s, ratio to the disk plugin "
      "%.2f  >= %.1f %s\n",
      zr, dr > 0 ? zr / dr : 0, kZipTarget, dr > 0 && zr / dr >= kZipTarget ? "met" : "MISSED");
  vyro.Stop();

  // 2,000 files of 25 KB in 40 folders, one of them hidden.
  const fs::path tree = dir / "tree";
  std::mt19937_64 rng(2000);
  std::string block(25 << 10, '\0');
  for (int i = 0; i < 2000; ++i) {
    const fs::path sub = tree / ("dir" + std::to_string(i % 40));
    fs::create_directories(sub);
    for (char& c : block) c = static_cast<char>(rng());
    std::ofstream(sub / ((i == 7 ? ".f" : "f") + std::to_string(i)), std::ios::binary) << block;
  }
  std::ofstream(tree / "manifest.yml") << "plugin:\n  name: tree\n";
  vyro::baseconfig::Plugin p;
  p.Type = "disk";
  p.Path = (tree / "manifest.yml").string();
  const double mb = 2000.0 * 25 / 1024;
  const std::string sha = "cd " + bench::ShellQuoted(tree.string()) +
                          " && find . -type f -print0 | xargs -0 sha256sum >/dev/null";
  bench::Paired paired;
  paired.Add(
      "CalcChksum of 2,000 files", mb, "MB", kChksumTarget,
      [&] { benchmark::DoNotOptimize(vyro::plugin::CalcChksum(vyro::global::Context(), p)); },
      [&] { bench::CommandOutput(sha); });
  paired.Run();
  fs::remove_all(dir);
  return 0;
}
