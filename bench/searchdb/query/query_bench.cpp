// The embedded engine at the size of a large object repository, in-process,
// with documents shaped like the system's object index (object_docs.h):
//
//   bulk     N documents (1,000,000) sent as _bulk bodies of 5 MB by 8
//            client threads, then a refresh; documents per second, and the
//            peak resident memory while indexing and merging;
//   searches the system's object searches, each behind the read filter
//            (ten groups and the user) and the best-mask filter, with exact
//            totals, from 1 and from 8 client threads: p50 and p95, and the
//            peak resident memory while searching:
//              list    three facets (12, 200 and 500 values) and a sort on a
//                      keyword, page 3 of 20
//              place   a facet of 5,000 values, stats of a double and ranges
//                      of an integer
//              match   a full-text match of two words in _fulltext.text
//              nested  a filter on the nested authors table
//              page    a page behind a point in time (search_after on a
//                      keyword sort)
//   pit      a point in time paged through with search_after while other
//            threads update, delete and add documents and refresh: every
//            page must report the same total and the pages must visit each
//            document exactly once.
//
// Each figure is printed with its ratio against its target (bulk 20,000
// docs/s; p50 20 ms and p95 50 ms at 1 client; resident memory 3 GB while
// indexing and 2 GB while searching): the ratio reads as "times the
// target", so above 1 misses it. The machine load is printed with them.
//
// Flags: --docs=N (1,000,000), --queries=N per search and client count
// (200), --dir=PATH to keep the index there and use it again when it holds
// N documents, --only=NAME to time one search, --bulk-mb=N (5), --buffer-mb=N
// (the engine's index buffer, 32), --flushes=N (buffers written at once, 3).
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "searchdb/engine.h"
#include "searchdb/object_docs.h"

namespace searchdb_query_bench {

namespace fs = std::filesystem;
namespace json = boost::json;
using searchdb_bench::ObjectDocs;

constexpr int kClients = 8;

long RssKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// Samples the resident memory every 100 ms while it lives; Peak() is the
// largest seen since the last Reset().
class RssSampler {
 public:
  RssSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            long now = RssKb("VmRSS:");
            long was = peak_.load();
            while (now > was && !peak_.compare_exchange_weak(was, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  long Peak() const { return std::max(peak_.load(), RssKb("VmRSS:")); }
  void Reset() { peak_ = RssKb("VmRSS:"); }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long Flag(int argc, char** argv, const char* name, long deflt) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return std::atol(argv[i] + prefix.size());
  return deflt;
}

std::string TextFlag(int argc, char** argv, const char* name) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return "";
}

std::string Load() {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  char buf[96];
  std::snprintf(buf, sizeof buf, "load %.1f %.1f %.1f on %u cores", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  return buf;
}

// The names and sizes of the segment files under dir.
std::vector<std::pair<std::string, uintmax_t>> SegmentFiles(const fs::path& dir) {
  std::vector<std::pair<std::string, uintmax_t>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().extension() == ".sdb") out.push_back({it->path().string(), it->file_size(ec)});
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the segment files stay the same for 15 s; their number.
int SettleMerges(const fs::path& dir) {
  auto last = SegmentFiles(dir);
  auto since = std::chrono::steady_clock::now(), start = since;
  while (std::chrono::steady_clock::now() - since < std::chrono::seconds(15) &&
         std::chrono::steady_clock::now() - start < std::chrono::minutes(15)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto now = SegmentFiles(dir);
    if (now != last) {
      last = std::move(now);
      since = std::chrono::steady_clock::now();
    }
  }
  return static_cast<int>(last.size());
}

int64_t Total(const std::string& body) {
  auto at = body.find("\"total\":{\"value\":");
  return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 17);
}

int64_t Count(searchdb::Engine& e) {
  auto r = e.Handle("GET", "/objects/_search", R"({"size":0,"track_total_hits":true})");
  return r.status == 200 ? Total(r.body) : -1;
}

std::string OpenPit(searchdb::Engine& e) {
  auto r = e.Handle("POST", "/objects/_pit?keep_alive=10m", "");
  if (r.status != 200) {
    std::fprintf(stderr, "pit: %s\n", r.body.c_str());
    std::exit(1);
  }
  return std::string(json::parse(r.body).at("id").as_string());
}

struct Search {
  const char* name;
  std::function<std::string(std::mt19937_64&)> body;
};

std::vector<Search> Searches(const ObjectDocs& g, const std::string& pit) {
  auto filter = [&g](std::mt19937_64& rng) { return g.ReadFilter(rng); };
  return {
      {"list",
       [=](std::mt19937_64& rng) {
         return R"({"track_total_hits":true,"from":40,"size":20,"query":{"bool":{"filter":[)" +
                filter(rng) +
                R"(]}},"sort":[{"object.title.keyword":"asc"}],"aggs":{
                "type":{"terms":{"field":"_objecttype","size":12}},
                "pool":{"terms":{"field":"_pool","size":20}},
                "tags":{"terms":{"field":"object.tags","size":20}}}})";
       }},
      {"place",
       [=](std::mt19937_64& rng) {
         return R"({"track_total_hits":true,"size":20,"query":{"bool":{"filter":[)" + filter(rng) +
                R"(]}},"aggs":{"place":{"terms":{"field":"object.place","size":20}},
                "price":{"stats":{"field":"object.price"}},
                "pages":{"range":{"field":"object.pages","ranges":[{"to":100},{"from":100,"to":500},
                {"from":500}]}}}})";
       }},
      {"match",
       [=, &g](std::mt19937_64& rng) {
         std::string words = g.Word(rng) + " " + g.Word(rng);
         std::string q;
         searchdb_bench::AppendJsonString(q, words);
         return R"({"track_total_hits":true,"size":20,"query":{"bool":{"must":{"match":{"_fulltext.text":{"query":)" +
                q + R"(,"operator":"and"}}},"filter":[)" + filter(rng) + "]}}}";
       }},
      {"nested",
       [=](std::mt19937_64& rng) {
         return R"({"track_total_hits":true,"size":20,"query":{"bool":{"filter":[)" + filter(rng) +
                R"(,{"nested":{"path":"object._nested:object__authors","query":{"bool":{"filter":[
                {"term":{"object._nested:object__authors.role":"role_)" +
                std::to_string(rng() % 12) +
                R"("}},{"range":{"object._nested:object__authors.year":{"gte":1950,"lt":1980}}}]}}}}]}},
                "sort":[{"object.title.keyword":"asc"}]})";
       }},
      {"page",
       [=, &g](std::mt19937_64& rng) {
         std::string after;
         searchdb_bench::AppendJsonString(after, g.Word(rng));
         return R"({"track_total_hits":true,"size":20,"pit":{"id":")" + pit +
                R"(","keep_alive":"10m"},"query":{"bool":{"filter":[)" + filter(rng) +
                R"(]}},"sort":[{"object.title.keyword":"asc"}],"search_after":[)" + after + ",0]}";
       }},
  };
}

// Pages through a point in time over one pool while writers change the
// index; true when every page reports the total of the first and the pages
// visit that many distinct documents.
bool PitUnderWrites(searchdb::Engine& e, const ObjectDocs& g, int docs) {
  std::string pool;
  searchdb_bench::AppendJsonString(pool, g.Pool(40));
  std::string pit = OpenPit(e);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0};
  // What the writers delete and add is put back afterwards, so that a
  // kept index holds its documents for the next run.
  std::vector<std::vector<uint64_t>> deleted(4), added(4);
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      uint64_t fresh = static_cast<uint64_t>(docs) + 1'000'000 * (w + 1);
      while (!stop) {
        std::string body;
        for (int i = 0; i < 200; ++i) {
          uint64_t n = rng() % static_cast<uint64_t>(docs);
          switch (rng() % 3) {
            case 0:
              body += R"({"delete":{"_id":")" + std::to_string(n) + "\"}}\n";
              deleted[w].push_back(n);
              break;
            case 1:
              body += R"({"index":{"_id":")" + std::to_string(n) + "\"}}\n" +
                      g.Source(n, 1 + rng() % 5) + "\n";
              break;
            default:
              body += R"({"index":{"_id":")" + std::to_string(fresh) + "\"}}\n" +
                      g.Source(fresh, 0) + "\n";
              added[w].push_back(fresh++);
          }
        }
        e.Handle("POST", "/objects/_bulk", body);
        if (rng() % 4 == 0) e.Handle("POST", "/objects/_refresh", "");
        writes += 200;
      }
    });
  std::set<std::string> seen;
  int64_t total = -1;
  bool exact = true;
  std::string after;
  int pages = 0;
  for (;;) {
    std::string body = R"({"track_total_hits":true,"size":100,"_source":false,"pit":{"id":")" +
                       pit + R"(","keep_alive":"10m"},"query":{"term":{"_pool":)" + pool +
                       R"(}},"sort":[{"object.title.keyword":"asc"}])" +
                       (after.empty() ? "" : ",\"search_after\":" + after) + "}";
    auto r = e.Handle("POST", "/_search", body);
    if (r.status != 200) {
      std::fprintf(stderr, "pit page: %s\n", r.body.substr(0, 400).c_str());
      exact = false;
      break;
    }
    ++pages;
    int64_t t = Total(r.body);
    if (total < 0) total = t;
    if (t != total) exact = false;
    auto v = json::parse(r.body);
    const auto& hits = v.at("hits").at("hits").as_array();
    if (hits.empty()) break;
    for (const auto& h : hits)
      if (!seen.insert(std::string(h.at("_id").as_string())).second) exact = false;
    after = json::serialize(hits.back().at("sort"));
  }
  stop = true;
  writers.clear();
  std::string restore;
  for (const auto& d : deleted)
    for (uint64_t n : d)
      restore += R"({"index":{"_id":")" + std::to_string(n) + "\"}}\n" + g.Source(n) + "\n";
  for (const auto& a : added)
    for (uint64_t n : a) restore += R"({"delete":{"_id":")" + std::to_string(n) + "\"}}\n";
  e.Handle("POST", "/objects/_bulk?refresh=true", restore);
  if (static_cast<int64_t>(seen.size()) != total) exact = false;
  std::printf("pit      %lld documents in %d pages under %lld concurrent writes: %s (%s)\n",
              static_cast<long long>(total), pages, static_cast<long long>(writes.load()),
              exact ? "exact" : "NOT EXACT", Load().c_str());
  return exact;
}

}  // namespace searchdb_query_bench

int main(int argc, char** argv) {
  using namespace searchdb_query_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int docs = static_cast<int>(Flag(argc, argv, "docs", 1'000'000));
  const int queries = static_cast<int>(Flag(argc, argv, "queries", 200));
  const size_t bulkBytes = static_cast<size_t>(Flag(argc, argv, "bulk-mb", 5)) << 20;
  std::string keep = TextFlag(argc, argv, "dir");
  std::string only = TextFlag(argc, argv, "only");
  fs::path dir = keep.empty() ? fs::temp_directory_path() /
                                    ("searchdb-query-bench-" + std::to_string(::getpid()))
                              : fs::path(keep);
  if (keep.empty()) fs::remove_all(dir);
  ObjectDocs gen;
  RssSampler rss;
  searchdb::EngineOptions options;
  options.indexBufferBytes = static_cast<size_t>(Flag(argc, argv, "buffer-mb", 32)) << 20;
  options.indexFlushes = static_cast<size_t>(Flag(argc, argv, "flushes", 3));
  auto engine = searchdb::Engine::Open(dir, options);
  if (Count(*engine) != docs) {
    engine->Handle("DELETE", "/objects", "");
    auto r = engine->Handle("PUT", "/objects", searchdb_bench::CreateIndexBody());
    if (r.status != 200) {
      std::fprintf(stderr, "create: %s\n", r.body.c_str());
      return 1;
    }
    rss.Reset();
    auto start = std::chrono::steady_clock::now();
    // Documents per body: as many as make about bulkBytes, from the size
    // of the first thousand.
    uint64_t sampled = 0;
    size_t sample = searchdb_bench::BulkBody(gen, 0, SIZE_MAX, sampled, 1000).size();
    uint64_t per = std::max<uint64_t>(1, bulkBytes * sampled / sample);
    std::atomic<uint64_t> next{0}, sent{0};
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&] {
          for (;;) {
            uint64_t first = next.fetch_add(per), count = 0;
            if (first >= static_cast<uint64_t>(docs)) return;
            std::string body = searchdb_bench::BulkBody(gen, first, SIZE_MAX, count,
                                                        std::min<uint64_t>(first + per, docs));
            sent += body.size();
            auto a = engine->Handle("POST", "/objects/_bulk", body);
            if (a.status != 200 || a.body.find("\"errors\":false") == std::string::npos) {
              if (!failed.exchange(true))
                std::fprintf(stderr, "bulk: %s\n", a.body.substr(0, 400).c_str());
            }
          }
        });
    }
    engine->Handle("POST", "/objects/_refresh", "");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) return 1;
    double rate = docs / secs;
    std::printf(
        "bulk     %d documents (%.0f MB of NDJSON, %zu MB bodies, %d clients) in %.1f s: %.0f "
        "docs/s (%.2fx of the 20,000 docs/s target's time) (%s)\n",
        docs, static_cast<double>(sent) / 1e6, bulkBytes >> 20, kClients, secs, rate,
        20000.0 / rate, Load().c_str());
    std::printf("bulk     peak resident memory while indexing %.0f MB (%.2fx of 3 GB)\n",
                static_cast<double>(rss.Peak()) / 1024,
                static_cast<double>(rss.Peak()) / (3 << 20));
    // Measure once the background merges are done: the segment files
    // stay the same for 15 s (at most 15 minutes).
    auto settled = std::chrono::steady_clock::now();
    int segments = SettleMerges(dir);
    std::printf(
        "merges   settled in %.0f s: %d segments; peak resident memory with merges %.0f MB "
        "(%.2fx of 3 GB)\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - settled).count(), segments,
        static_cast<double>(rss.Peak()) / 1024, static_cast<double>(rss.Peak()) / (3 << 20));
  } else {
    std::printf("using the %d documents indexed in %s\n", docs, dir.c_str());
  }
  std::printf(
      "memory   resident before searching %.0f MB (anonymous %.0f MB, file pages %.0f MB)\n",
      static_cast<double>(RssKb("VmRSS:")) / 1024, static_cast<double>(RssKb("RssAnon:")) / 1024,
      static_cast<double>(RssKb("RssFile:")) / 1024);
  rss.Reset();
  std::string pit = OpenPit(*engine);
  auto searches = Searches(gen, pit);
  std::printf("\n%-8s %7s %9s %9s %8s %8s %10s\n", "search", "clients", "p50 ms", "p95 ms",
              "p50/20", "p95/50", "hits");
  for (const auto& s : searches) {
    if (!only.empty() && only != s.name) continue;
    for (int clients : {1, kClients}) {
      std::vector<std::vector<double>> ms(clients);
      std::atomic<int64_t> hits{0};
      std::atomic<bool> failed{false};
      // A few rounds first, so that the filter cache holds what repeats.
      std::mt19937_64 warm(7);
      for (int i = 0; i < 3; ++i) engine->Handle("POST", "/objects/_search", s.body(warm));
      {
        std::vector<std::jthread> threads;
        for (int c = 0; c < clients; ++c)
          threads.emplace_back([&, c] {
            std::mt19937_64 rng(static_cast<unsigned>(c + 1));
            int mine = queries / clients + (c < queries % clients ? 1 : 0);
            for (int q = 0; q < mine; ++q) {
              std::string body = s.body(rng);
              const char* path = std::strcmp(s.name, "page") == 0 ? "/_search" : "/objects/_search";
              auto t0 = std::chrono::steady_clock::now();
              auto r = engine->Handle("POST", path, body);
              ms[c].push_back(
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
              if (r.status != 200) {
                if (!failed.exchange(true))
                  std::fprintf(stderr, "%s: %s\n", s.name, r.body.substr(0, 400).c_str());
              }
              hits += std::max<int64_t>(Total(r.body), 0);
            }
          });
      }
      std::vector<double> all;
      for (const auto& v : ms) all.insert(all.end(), v.begin(), v.end());
      double p50 = Percentile(all, 0.5), p95 = Percentile(all, 0.95);
      std::printf(
          "%-8s %7d %9.2f %9.2f %7.2fx %7.2fx %10lld%s\n", s.name, clients, p50, p95, p50 / 20,
          p95 / 50,
          static_cast<long long>(hits / static_cast<int64_t>(std::max<size_t>(all.size(), 1))),
          failed ? "  FAILED" : "");
    }
  }
  long peak = rss.Peak();
  std::printf(
      "\nsearch   peak resident memory while searching %.0f MB (%.2fx of 2 GB) (%s)\n"
      "(ratios: over the target; above 1 misses it; hits: mean total per search)\n\n",
      static_cast<double>(peak) / 1024, static_cast<double>(peak) / (2 << 20), Load().c_str());
  std::printf(
      "memory   resident after searching %.0f MB (anonymous %.0f MB, file pages %.0f MB)\n\n",
      static_cast<double>(RssKb("VmRSS:")) / 1024, static_cast<double>(RssKb("RssAnon:")) / 1024,
      static_cast<double>(RssKb("RssFile:")) / 1024);
  bool exact = only.empty() ? PitUnderWrites(*engine, gen, docs) : true;
  engine.reset();
  if (keep.empty()) fs::remove_all(dir);
  return exact ? 0 : 1;
}
