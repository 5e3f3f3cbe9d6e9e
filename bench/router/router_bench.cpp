// The router on a tree shaped like the API listener's (27 mounted modules
// with their own routes, variables with expressions, a catch-all), against
// the least a dispatcher does: one hash lookup of the exact path and the
// call. The ratio reads as time of ours over time of the lookup (above 1
// is slower); the lookup matches no variables, so it is a floor.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "http/recorder.h"
#include "http/router.h"
#include "ratio_report.h"

namespace router_bench {

const char* const kModules[] = {
    "/collection", "/config", "/db",          "/db_info", "/uxo",    "/event",     "/export",
    "/group",      "/l10n",   "/mask",        "/message", "/oai",    "/objects",   "/objecttype",
    "/plugin",     "/pool",   "/publish",     "/right",   "/schema", "/search",    "/suggest",
    "/settings",   "/tags",   "/transitions", "/user",    "/WebDAV", "/xmlmapping"};

using Writer = http::Recorder;

int hits = 0;
void Handler(http::Request&, http::ResponseWriter&) { ++hits; }

struct Tree {
  http::Router root;
  Tree() {
    root.Use([](http::Handler next) { return next; });
    http::Router& v1 = root.Mount("/api/v1");
    v1.Use([](http::Handler next) { return next; });
    for (const char* m : kModules) {
      http::Router& sub = v1.Mount(m);
      sub.Get("/list", Handler);
      sub.Get("/{id:[1-9][0-9]*}", Handler);
      sub.Handle("POST,PUT", "/{id:[1-9][0-9]*}", Handler);
      sub.Get("/{id:[1-9][0-9]*}/versions/{version}", Handler);
      sub.Delete("/{id}", Handler);
    }
    v1.HandlePrefix("", "/", Handler);
    root.HandlePrefix("GET", "/", Handler);
  }
};

const std::vector<std::pair<std::string, std::string>> kRequests = {
    {"GET", "/api/v1/collection/list"}, {"GET", "/api/v1/pool/12"},
    {"PUT", "/api/v1/user/7"},          {"GET", "/api/v1/xmlmapping/3/versions/2"},
    {"GET", "/api/v1/nothing/here"},    {"GET", "/"}};

void BM_Router(benchmark::State& state) {
  static Tree tree;
  std::vector<http::Request> reqs(kRequests.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].Method = kRequests[i].first;
    reqs[i].Path = kRequests[i].second;
  }
  Writer w;
  for (auto _ : state) {
    for (auto& r : reqs) tree.root.Serve(r, w);
  }
  benchmark::DoNotOptimize(hits);
}

void BM_BaselineHashLookup(benchmark::State& state) {
  std::unordered_map<std::string, http::Handler> table;
  for (const auto& [m, p] : kRequests) table[m + " " + p] = Handler;
  std::vector<http::Request> reqs(kRequests.size());
  std::vector<std::string> keys;
  for (size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].Method = kRequests[i].first;
    reqs[i].Path = kRequests[i].second;
    keys.push_back(kRequests[i].first + " " + kRequests[i].second);
  }
  Writer w;
  for (auto _ : state) {
    for (size_t i = 0; i < reqs.size(); ++i) table.find(keys[i])->second(reqs[i], w);
  }
  benchmark::DoNotOptimize(hits);
}

BENCHMARK(BM_Router);
BENCHMARK(BM_BaselineHashLookup);

}  // namespace router_bench

int main(int argc, char** argv) {
  using namespace router_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("Router match", "BM_Router", "BM_BaselineHashLookup",
                 static_cast<double>(kRequests.size()), "request");
  benchmark::Shutdown();
  return 0;
}
