// bench/docs: GET of a Markdown page of the documentation site, whose tree
// is rebuilt on every request, for trees of 10, 100 and 500 Markdown pages
// (two of them showing a diagram, the diagram cache warm), from 1 and from
// 8 clients over HTTP on loopback: p50 and p95.
//
// Baseline, in the same run and alternating with ours: the same page
// sources rendered by the same Markdown renderer alone, in-process, once
// per request as the tree rebuild does, plus the answer's HTTP cost (a
// prepared answer of the same size from the same server). Target: our p50
// at most 2 × the renderer's p50 plus the HTTP cost's p50. The first
// request of the 10-page tree, with a cold diagram cache, is printed too.
//
// Settings: VYRO_BENCH_SERVER_CORES, VYRO_BENCH_CLIENT_CORES (bench/wrk.h),
// VYRO_BENCH_REQUESTS (requests per client and round, 40), VYRO_BENCH_ROUNDS
// (3).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "helper_run.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "markdown/markdown.h"
#include "paired.h"
#include "server/answer/context.h"
#include "server/docs/docs.h"
#include "wrk.h"

namespace fs = std::filesystem;
using vyro::bench::Env;
using vyro::bench::Percentile;

namespace docs_bench {

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A page of realistic size: headings, paragraphs, a list and a table.
std::string PageSource(int i) {
  std::string s = "# Page " + std::to_string(i) + "\n\n";
  for (int p = 0; p < 4; ++p) {
    s += "## Part " + std::to_string(p) +
         "\n\nThe server keeps objects in versions with typed "
         "values, files, links and tags.\nEach request is checked against the rights of the "
         "caller, per object and per field.\n\n- one item\n- two *items*\n- `code` item\n\n";
  }
  s += "| Column | Kind | Type |\n|---|---|---|\n";
  for (int r = 0; r < 8; ++r) s += "| c" + std::to_string(r) + " | column | text |\n";
  return s;
}

// The site with n Markdown pages, two of them showing a diagram.
std::vector<std::string> MakeSite(const fs::path& dir, int n) {
  fs::remove_all(dir / "docs");
  const fs::path d = dir / "docs";
  Write(d / "config.yml", "static: static\n");
  Write(d / "_templates/a.txt", "{{define \"x\"}}x{{end}}");
  Write(d / "_templates/menu.html",
        "{{define \"menu\"}}<ul>{{range .Pages}}<li><a href=\"{{.URL}}\">{{.Label}}</a>"
        "</li>{{end}}</ul>{{end}}");
  Write(d / "_layouts/main.html",
        "<!DOCTYPE html><html><head><title>{{.Page.Label}}</title></head><body>"
        "{{template \"menu\" .Root}}<main>{{.Article}}</main></body></html>");
  std::string list = "label: Bench\nlayout: main.html\npages:\n";
  std::vector<std::string> sources;
  for (int i = 0; i < n; ++i) {
    std::string src = PageSource(i);
    if (i < 2) src += "\n![diagram](d" + std::to_string(i) + ".d2)\n";
    Write(d / "_content" / ("p" + std::to_string(i) + ".md"), src);
    list += "  - file: p" + std::to_string(i) + ".md\n";
    sources.push_back(src);
  }
  Write(d / "_content/d0.d2", "a -> b: bench\nb -> c\n");
  Write(d / "_content/d1.d2", "x -> y -> z\n");
  Write(d / "_content/docs.yml", list);
  return sources;
}

std::vector<double> Clients(int clients, int requests, const std::string& url) {
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      http::client::Client client;
      http::client::Request req;
      req.Url = url;
      for (int i = 0; i < requests; ++i) {
        const double s = vyro::bench::SecondsOfCall([&] {
          auto r = client.Do(req);
          if (r.Status != 200) std::abort();
        });
        per[c].push_back(s * 1000);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

std::vector<double> Renderer(int clients, int requests, const std::vector<std::string>& sources) {
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> threads;
  const markdown::MarkdownRenderer r = markdown::MarkdownDefault();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < requests; ++i) {
        const double s = vyro::bench::SecondsOfCall([&] {
          size_t total = 0;
          for (const auto& src : sources) total += markdown::RenderMarkdown(src, r).size();
          // The answered page once more.
          total += markdown::RenderMarkdown(sources[sources.size() / 2], r).size();
          if (total == 0) std::abort();
        });
        per[c].push_back(s * 1000);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace docs_bench

int main() {
  using namespace docs_bench;
  const fs::path dir = fs::temp_directory_path() / ("vyro-docs-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_directory_symlink(fs::path(VYRO_SOURCE_DIR) / "resources/d2", dir / "d2");
  vyro::global::G().Config.Vyro.Resources = dir.string();
  const vyro::global::Context ctx = vyro::global::Context().WithValue(
      vyro::baseconfig::kBaseConfigKey, vyro::baseconfig::BaseConfig{});
  std::string prepared;
  vyro::bench::Cores::Bind(vyro::bench::kCores.server);
  http::engine::Server server({}, [&](http::Request& req, http::ResponseWriter& w) {
    if (req.Path == "/prepared") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(prepared);
      return;
    }
    vyro::answer::SetContext(req, ctx);
    try {
      vyro::docs::Serve(w, req, "/docs");
    } catch (const std::exception& e) {
      w.WriteHeader(400);
      w.Write(e.what());
    }
  });
  server.Listen("127.0.0.1:0");
  server.Start();
  vyro::bench::Cores::Bind(vyro::bench::kCores.client);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const int requests = Env("VYRO_BENCH_REQUESTS", 40);
  const int rounds = Env("VYRO_BENCH_ROUNDS", 3);
  std::printf(
      "server on cores %s, clients on cores %s, %d requests a client and round, %d "
      "rounds alternating; load before: %s\n",
      vyro::bench::kCores.server.c_str(), vyro::bench::kCores.client.c_str(), requests, rounds,
      vyro::bench::LoadAverage().c_str());
  bool allMet = true;
  for (int n : {10, 100, 500}) {
    const std::vector<std::string> sources = MakeSite(dir, n);
    const std::string page = base + "/docs/p" + std::to_string(n / 2) + ".html";
    http::client::Client client;
    http::client::Request req;
    for (const char* d : {"d0.d2", "d1.d2"}) {
      req.Url = base + "/docs/" + d;
      const double s = vyro::bench::SecondsOfCall([&] { client.Do(req); });
      if (n == 10)
        std::printf("first request of %s with a cold diagram cache: %.0f ms\n", d, s * 1000);
    }
    req.Url = page;
    prepared = client.Do(req).Body;
    for (int clients : {1, 8}) {
      std::vector<double> ours, bare, http;
      for (int r = 0; r < rounds; ++r) {
        auto o = Clients(clients, requests, page);
        auto b = Renderer(clients, requests, sources);
        auto h = Clients(clients, requests, base + "/prepared");
        ours.insert(ours.end(), o.begin(), o.end());
        bare.insert(bare.end(), b.begin(), b.end());
        http.insert(http.end(), h.begin(), h.end());
      }
      const double o50 = Percentile(ours, 0.5), o95 = Percentile(ours, 0.95);
      const double b50 = Percentile(bare, 0.5), b95 = Percentile(bare, 0.95);
      const double h50 = Percentile(http, 0.5);
      const double limit = 2 * b50 + h50;
      const bool met = o50 <= limit;
      allMet = allMet && met;
      std::printf(
          "%3d pages, %d client%s: ours p50 %8.2f ms p95 %8.2f ms; renderer p50 %8.2f "
          "ms p95 %8.2f ms; HTTP p50 %6.2f ms; ratio %.2f of the limit %.2f ms (%s)\n",
          n, clients, clients == 1 ? " " : "s", o50, o95, b50, b95, h50, o50 / limit, limit,
          met ? "met" : "MISSED");
    }
  }
  server.Shutdown(std::chrono::seconds(5));
  fs::remove_all(dir);
  std::printf("target %s\n", allMet ? "met" : "MISSED");
  return 0;
}
