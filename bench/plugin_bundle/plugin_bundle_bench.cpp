// bench/plugin_bundle: the JavaScript bundle of 20 enabled disk plugins with
// a 100 KB main.js each, through GET "/api/v1/plugin/bundle.js" of the real
// `vyro server` on SQLite.
//
// The first build after a change of the plugins (a plugin saved, the cache
// rebuilt by an untimed request first) against fetching the same 20 files
// one after the other through the static route
// "/api/v1/plugin/static/base/<plugin>/main.js" with the project's HTTP
// client, calls alternating (bench/paired.h). The limit is a build time of
// at most 1.5 times the baseline's, "of bare" at least 1 / 1.5.
//
// The kept bundle answered to 8 clients (wrk, 8 connections) against nginx
// (Debian package nginx) serving a file of the same 2 MB in the same run on
// the same cores: requests/s over nginx's (target >= 0.5), runs
// alternating, medians of 3.
//
// Settings (environment): VYRO_BENCH_SECONDS (wrk runs, 10),
// VYRO_BENCH_BINARY, VYRO_BENCH_SERVER_CORES, VYRO_BENCH_CLIENT_CORES.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/client/httpclient.h"
#include "nginx.h"
#include "paired.h"
#include "vyro_process.h"
#include "wrk.h"

namespace plugin_bundle_bench {

namespace fs = std::filesystem;
namespace bench = vyro::bench;
using bench::Env;
using bench::Nginx;

constexpr int kPlugins = 20;
constexpr size_t kScript = 100 << 10;
constexpr double kBuildTarget = 1 / 1.5;
constexpr double kCachedTarget = 0.5;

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

std::string Name(int i) { return "p" + std::to_string(100 + i); }

// GET of the URL with the client; the body's size, 0 unless 200.
size_t Fetch(const http::client::Client& client, const std::string& url) {
  http::client::Request r;
  r.Url = url;
  const http::client::Response a = client.Do(r);
  return a.Status == 200 ? a.Body.size() : 0;
}

}  // namespace plugin_bundle_bench

int main(int argc, char** argv) {
  using namespace plugin_bundle_bench;
  benchmark::Initialize(&argc, argv);
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-plugin-bundle-" + std::to_string(getpid()));
  fs::remove_all(dir);
  bench::VyroProcess vyro({.dir = dir / "server",
                           .pgDsn = "",
                           .cores = bench::kCores.server,
                           .binary = Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY)),
                           .edit = nullptr,
                           .env = {}});
  if (!vyro.Init()) return 1;
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) return 1;

  const http::client::Client client;
  std::string bundle;
  std::vector<int64_t> ids;
  for (int i = 0; i < kPlugins; ++i) {
    const fs::path p = dir / "plugins" / Name(i);
    fs::create_directories(p / "build/webfrontend");
    std::ofstream(p / "manifest.yml")
        << "plugin:\n  name: " << Name(i) << "\n  webfrontend:\n    url: main.js\n";
    const std::string js = Script(kScript, 100 + i);
    std::ofstream(p / "build/webfrontend/main.js", std::ios::binary) << js;
    bundle += js;
    http::client::Request put;
    put.Method = "PUT";
    put.Url = vyro.Url("/api/v1/plugin/manage");
    put.Headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    put.Body = R"({"type": "disk", "enabled": true, "path": ")" + (p / "manifest.yml").string() +
               R"("})";
    const http::client::Response a = client.Do(put);
    if (a.Status != 200) {
      std::fprintf(stderr, "installing %s: %d %s\n", Name(i).c_str(), a.Status, a.Body.c_str());
      return 1;
    }
    ids.push_back(json::ParseStrict(a.Body).as_object().at("id").as_int64());
  }
  const std::string bundleUrl = vyro.Url("/api/v1/plugin/bundle.js");
  if (Fetch(client, bundleUrl) != bundle.size()) {
    std::fprintf(stderr, "the bundle is not the %d scripts\n", kPlugins);
    return 1;
  }
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www/bundle.js", std::ios::binary) << bundle;
  Nginx nginx(dir, dir / "www");
  const std::string bare = nginx.Url("bundle.js");
  if (!nginx.Running() || Fetch(client, bare) != bundle.size()) {
    std::fprintf(stderr, "nginx did not answer (Debian package nginx)\n");
    return 1;
  }

  // Each call starts after a save: the plugins' cache id rises, and an
  // untimed request rebuilds the request cache, so the timed call builds
  // the bundle alone.
  http::client::Request save;
  save.Method = "POST";
  save.Url = vyro.Url("/api/v1/plugin/manage/" + std::to_string(ids[0]));
  save.Headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  save.Body = R"({"id": )" + std::to_string(ids[0]) + R"(, "enabled": true})";
  const std::string list = vyro.Url("/api/v1/plugin");
  size_t failures = 0;
  bench::Paired paired;
  paired.SetRounds(15, 6.0);
  paired.Add(
      "bundle.js build, 20 x 100 KB", 1, "ca", kBuildTarget,
      [&] { failures += Fetch(client, bundleUrl) == bundle.size() ? 0 : 1; },
      [&] {
        for (int i = 0; i < kPlugins; ++i) {
          failures += Fetch(client, vyro.Url("/api/v1/plugin/static/base/" + Name(i) +
                                             "/main.js")) == kScript
                          ? 0
                          : 1;
        }
      },
      [&] {
        failures += client.Do(save).Status == 200 ? 0 : 1;
        failures += Fetch(client, list) > 0 ? 0 : 1;
      });
  paired.Run();
  if (failures > 0) std::printf("%zu requests failed\n", failures);
  for (const auto& f : paired.Figures()) {
    if (f.ours > 0) {
      std::printf("bundle.js build %.1f ms, 20 files one after the other %.1f ms: %.2fx  <= 1.5 %s\n",
                  f.ours * 1e3, f.base * 1e3, f.ours / f.base,
                  f.ours / f.base <= 1.5 ? "met" : "MISSED");
    }
  }

  std::vector<double> ours, base;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(bench::Wrk(bundleUrl, 8).rps);
    base.push_back(bench::Wrk(bare, 8).rps);
  }
  const double o = bench::MedianOr0(ours), b = bench::MedianOr0(base);
  std::printf(
      "2 MB bundle.js kept, 8 connections: %.0f req/s, nginx %.0f req/s, ratio %.2f  >= %.1f %s\n",
      o, b, b > 0 ? o / b : 0, kCachedTarget, b > 0 && o / b >= kCachedTarget ? "met" : "MISSED");
  vyro.Stop();
  fs::remove_all(dir);
  return 0;
}
