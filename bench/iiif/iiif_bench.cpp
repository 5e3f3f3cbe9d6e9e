// bench/iiif: 256 by 256 tiles of a 6000 by 4000 JPEG in the local
// directory of the real `vyro server` on SQLite, rendered on demand through
// GET "/api/v1/uxo/iiif/.../<x>,<y>,256,256/256,/0/default.jpg" by the exec
// server's IIIF recipe, fetched by curl.
//
// Baseline, in the same run: the same ImageMagick command the helper runs
// ("magick convert -auto-orient <file> -crop 256x256+x+y -resize 256x
// jpg:-"), run directly on the server cores at the same concurrency.
//   - 1 and 8 clients, each asking for VYRO_BENCH_TILES tiles (12) one
//     after the other: p50 and p95 of ours over the baseline's (target
//     p50 <= 1.5);
//   - a 304 answer to the entity tag, one connection (wrk): p50 (target
//     < 5 ms).
//
// Settings (environment): VYRO_BENCH_TILES, VYRO_BENCH_SECONDS (wrk, 10),
// VYRO_BENCH_BINARY.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rowsmith/rowsmith.h"
#include "done_file.h"
#include "vyro_process.h"
#include "wrk.h"

namespace iiif_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;

constexpr double kP50Limit = 1.5;
constexpr double k304Limit = 5.0;

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// clients threads, each running its tiles' commands one after the other;
// the milliseconds of every command.
std::vector<double> Timed(int clients, int tiles,
                          const std::function<std::string(int client, int tile)>& command) {
  std::vector<std::vector<double>> each(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int t = 0; t < tiles; ++t) {
        const auto start = std::chrono::steady_clock::now();
        bench::CommandOutput(command(c, t));
        each[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& e : each) all.insert(all.end(), e.begin(), e.end());
  return all;
}

}  // namespace iiif_bench

int main(int argc, char** argv) {
  using namespace iiif_bench;
  benchmark::Initialize(&argc, argv);
  const int tiles = static_cast<int>(std::stoll(Env("VYRO_BENCH_TILES", std::string("12"))));
  const fs::path dir = fs::temp_directory_path() / ("vyro-bench-iiif-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const std::string binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = "",
                           .cores = bench::kCores.server,
                           .binary = binary,
                           .edit = nullptr,
                           .env = {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;
  const std::string auth = "Authorization: Bearer " + token;

  // The image and its record, as an upload leaves them.
  const fs::path storage = dir / "server" / "storage";
  fs::create_directories(storage / "originals");
  const fs::path image = storage / "originals" / "bench.jpg";
  bench::CommandOutput("convert -size 6000x4000 plasma:fractal -seed 122 " +
                       bench::ShellQuoted(image.string()));
  if (!fs::exists(image)) {
    std::fprintf(stderr, "convert did not make the image\n");
    return 1;
  }
  const std::string list =
      bench::CommandOutput("curl -s -H " + bench::ShellQuoted(auth) + " " +
                           bench::ShellQuoted(vyro.Url("/api/v1/system/location/list")));
  const int64_t local = json::ParseStrict(list).as_array().at(0).as_object().at("id").as_int64();
  bench::InsertDoneFile(
      *rowsmith::Open("sqlite3", bench::ServerSqlite(dir / "server").string()),
      {.id = 9001, .filename = "bench.jpg", .size = static_cast<int64_t>(fs::file_size(image)),
       .extension = "jpg", .mimetype = "image/jpeg", .hash = "hbench",
       .key = "originals/bench.jpg",
       .metadata = R"({"_technical_metadata":{"width":6000,"height":4000}})", .location = local});
  const std::string base = vyro.Url("/api/v1/uxo/iiif/9001/hbench/original/");
  // Tile t of client c: distinct places over the image.
  const auto xy = [](int c, int t) {
    const int i = c * 97 + t * 13;
    return std::make_pair((i % 23) * 256, (i % 15) * 256);
  };
  const auto ours = [&](int c, int t) {
    const auto [x, y] = xy(c, t);
    return "taskset -c " + bench::kCores.client + " curl -s -o /dev/null -H " +
           bench::ShellQuoted(auth) + " " +
           bench::ShellQuoted(base + std::to_string(x) + "," + std::to_string(y) +
                              ",256,256/256,/0/default.jpg");
  };
  const std::string magick = (fs::path(binary).parent_path() / "magick").string();
  const std::string policy =
      "XDG_CONFIG_HOME=" + (fs::path(binary).parent_path() / "imagemagick" / "iiif").string();
  const auto bare = [&](int c, int t) {
    const auto [x, y] = xy(c, t);
    return policy + " taskset -c " + bench::kCores.server + " " + bench::ShellQuoted(magick) +
           " convert -auto-orient " + bench::ShellQuoted(image.string()) + " -crop 256x256+" +
           std::to_string(x) + "+" + std::to_string(y) + " -resize 256x jpg:- > /dev/null";
  };
  // Both roads work, and the first source read is not timed.
  const std::string probe =
      bench::CommandOutput("curl -s -o /dev/null -w '%{http_code}' -H " + bench::ShellQuoted(auth) +
                           " " + bench::ShellQuoted(base + "0,0,256,256/256,/0/default.jpg"));
  if (probe != "200") {
    std::fprintf(stderr, "the tile answered %s\n", probe.c_str());
    return 1;
  }
  bench::CommandOutput(bare(0, 0));

  for (const int clients : {1, 8}) {
    std::vector<double> o, b;
    // Alternating rounds.
    for (int round = 0; round < 2; ++round) {
      const auto a = Timed(clients, tiles, ours);
      o.insert(o.end(), a.begin(), a.end());
      const auto m = Timed(clients, tiles, bare);
      b.insert(b.end(), m.begin(), m.end());
    }
    const double o50 = Percentile(o, 0.5), o95 = Percentile(o, 0.95);
    const double b50 = Percentile(b, 0.5), b95 = Percentile(b, 0.95);
    std::printf(
        "%d client%s, 256x256 tiles: p50 ours %.1f ms, ImageMagick %.1f ms, ratio %.2f <= %.1f %s; "
        "p95 ours %.1f ms, ImageMagick %.1f ms, ratio %.2f (reported)\n",
        clients, clients == 1 ? "" : "s", o50, b50, b50 > 0 ? o50 / b50 : 0, kP50Limit,
        b50 > 0 && o50 / b50 <= kP50Limit ? "met" : "MISSED", o95, b95, b95 > 0 ? o95 / b95 : 0);
  }

  // The entity tag answered 304 without a job.
  const std::string tag = "hbench/0/0/256/256/256//0/default/jpg";
  setenv("VYRO_BENCH_WRK_THREADS", "1", 1);
  const std::string notModified =
      bench::CommandOutput("curl -s -o /dev/null -w '%{http_code}' -H " + bench::ShellQuoted(auth) +
                           " -H " + bench::ShellQuoted("If-None-Match: " + tag) + " " +
                           bench::ShellQuoted(base + "0,0,256,256/256,/0/default.jpg"));
  if (notModified != "304")
    std::fprintf(stderr, "the entity tag answered %s\n", notModified.c_str());
  std::vector<double> p50s;
  for (int i = 0; i < 3; ++i) {
    p50s.push_back(bench::Wrk(base + "0,0,256,256/256,/0/default.jpg", 1,
                              "-H " + bench::ShellQuoted(auth) + " -H " +
                                  bench::ShellQuoted("If-None-Match: " + tag))
                       .p50);
  }
  const double p = bench::MedianOr0(p50s);
  std::printf("304 answer, 1 connection: p50 %.3f ms < %.1f %s\n", p, k304Limit,
              p > 0 && p < k304Limit ? "met" : "MISSED");

  vyro.Stop();
  fs::remove_all(dir);
  return 0;
}
