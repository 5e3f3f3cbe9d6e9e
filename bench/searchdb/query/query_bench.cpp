// Searches over the embedded engine with object-like documents (about 30
// fields, 0.8 KB of _source, read principals, a nested table of rows):
// five typical object searches, each with the read filter of 20 principals
// and the best-mask filter the system adds to every object search:
//   list     track_total_hits, a terms facet on 3 fields, a sort on a
//            keyword, page 50 (from 490, size 10)
//   match    a full-text match on the title
//   nested   a filter on a nested field
//   range    a date range
//   prefix   a prefix on a keyword
// Each runs from 1 and from 8 concurrent client threads, in-process; the
// program prints p50 and p95 of each, the resident memory and the machine
// load, and each percentile as a ratio against its target (p50 20 ms, p95
// 50 ms at 1 client; resident memory 2 GB): the ratio reads as "times the
// target", so above 1 misses it.
//
// Flags: --docs=N (1,000,000), --queries=N per search and client count
// (200), --dir=PATH to keep the index there and use it again when it holds
// N documents, --only=NAME to time one of the searches.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "searchdb/engine.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPerBulk = 1000;
constexpr int kIndexThreads = 8;
constexpr int kPrincipals = 2000;

const char* const kWords[] = {"archive",    "photo",   "Köln",   "negative", "print",  "scan",
                              "Ölbild",     "museum",  "object", "licence",  "east",   "river",
                              "collection", "東京",    "série",  "frame",    "glass",  "plate",
                              "portrait",   "harbour", "bridge", "tower",    "market", "street"};

std::string Bulk(int first, int count) {
  std::mt19937 rng(static_cast<unsigned>(first) * 2654435761u);
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  std::string body;
  body.reserve(static_cast<size_t>(count) * 1000);
  for (int d = first; d < first + count; ++d) {
    body += R"({"index":{"_id":")" + std::to_string(d) + "\"}}\n";
    body += R"({"id":)" + std::to_string(d) + R"(,"title":")" + word() + " " + word() + " " +
            word() + R"(","objecttype":"ot)" + std::to_string(rng() % 12) + R"(","pool":"pool)" +
            std::to_string(rng() % 40) + R"(","created":"20)" + std::to_string(10 + rng() % 14) +
            "-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) +
            R"(T10:11:12Z","public":)" + (rng() % 2 ? "true" : "false");
    // Read rights: a few groups shared by many objects and an owner.
    body += R"(,"acl_read":["g)" + std::to_string(rng() % 50) + R"(","g)" +
            std::to_string(rng() % 50) + R"(","u)" + std::to_string(rng() % kPrincipals) +
            R"("],"best_mask":"m)" + std::to_string(rng() % 8) + "\"";
    body += R"(,"tags":[")" + word() + "\",\"" + word() + "\"]";
    for (int f = 0; f < 16; ++f)
      body += ",\"f" + std::to_string(f) + "\":" +
              (f % 3 == 0 ? std::to_string(rng() % 100000) : "\"" + word() + " " + word() + "\"");
    body += R"(,"rows":[)";
    for (int r = 0; r < 3; ++r)
      body += std::string(r ? "," : "") + R"({"key":")" + word() + R"(","value":")" + word() + " " +
              word() + R"(","n":)" + std::to_string(rng() % 1000) + "}";
    body += "]}\n";
  }
  return body;
}

const char kMapping[] =
    R"({"settings":{"index.number_of_replicas":0,"index.max_result_window":100000},
  "mappings":{"properties":{
    "id":{"type":"long"},
    "title":{"type":"text","fields":{"sort":{"type":"keyword"}}},
    "objecttype":{"type":"keyword"},"pool":{"type":"keyword"},
    "created":{"type":"date"},"public":{"type":"boolean"},
    "acl_read":{"type":"keyword"},"best_mask":{"type":"keyword"},
    "tags":{"type":"keyword"},
    "rows":{"type":"nested","properties":{"key":{"type":"keyword"},"value":{"type":"text"},
            "n":{"type":"integer"}}}}}})";

// The filters the system puts in front of every object search: the read
// principals of the user (groups and the user) and the best mask.
std::string ReadFilter(std::mt19937& rng) {
  std::string p;
  for (int i = 0; i < 19; ++i) p += "\"g" + std::to_string(i * 2 + 1) + "\",";
  p += "\"u" + std::to_string(rng() % kPrincipals) + "\"";
  return R"({"terms":{"acl_read":[)" + p + R"(]}},{"terms":{"best_mask":["m1","m2","m3","m5"]}})";
}

struct Search {
  const char* name;
  std::function<std::string(std::mt19937&)> body;
};

const char* const kPrefixes[] = {"ar", "ph", "mu", "se", "to", "br", "st", "pl"};

std::string Word(std::mt19937& rng) { return kWords[rng() % std::size(kWords)]; }

std::vector<Search> Searches() {
  return {
      {"list",
       [](std::mt19937& rng) {
         return R"({"track_total_hits":true,"from":490,"size":10,"query":{"bool":{"filter":[)" +
                ReadFilter(rng) +
                R"(]}},"sort":[{"title.sort":"asc"}],"aggs":{"ot":{"terms":{"field":"objecttype"}},
                "pool":{"terms":{"field":"pool","size":20}},"tags":{"terms":{"field":"tags"}}}})";
       }},
      {"match",
       [](std::mt19937& rng) {
         return R"({"track_total_hits":true,"query":{"bool":{"must":{"match":{"title":{"query":")" +
                Word(rng) + " " + Word(rng) + R"(","operator":"and"}}},"filter":[)" +
                ReadFilter(rng) + "]}}}";
       }},
      {"nested",
       [](std::mt19937& rng) {
         return R"({"track_total_hits":true,"query":{"bool":{"filter":[)" + ReadFilter(rng) +
                R"(,{"nested":{"path":"rows","query":{"bool":{"filter":[{"term":{"rows.key":")" +
                Word(rng) + R"("}},{"range":{"rows.n":{"gte":100,"lt":200}}}]}}}}]}}})";
       }},
      {"range",
       [](std::mt19937& rng) {
         int y = 2010 + static_cast<int>(rng() % 13);
         return R"({"track_total_hits":true,"query":{"bool":{"filter":[)" + ReadFilter(rng) +
                R"(,{"range":{"created":{"gte":")" + std::to_string(y) + R"(-03-01","lt":")" +
                std::to_string(y + 1) + R"(-01-01"}}}]}}})";
       }},
      {"prefix",
       [](std::mt19937& rng) {
         return R"({"track_total_hits":true,"query":{"bool":{"filter":[)" + ReadFilter(rng) +
                R"(,{"prefix":{"title.sort":")" + kPrefixes[rng() % std::size(kPrefixes)] +
                R"("}}]}}})";
       }},
  };
}

long RssKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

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

int64_t Count(searchdb::Engine& e) {
  auto r = e.Handle("GET", "/objects/_search", R"({"size":0,"track_total_hits":true})");
  auto at = r.body.find("\"value\":");
  return r.status == 200 && at != std::string::npos ? std::atoll(r.body.c_str() + at + 8) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int docs = static_cast<int>(Flag(argc, argv, "docs", 1'000'000));
  const int queries = static_cast<int>(Flag(argc, argv, "queries", 200));
  std::string keep = TextFlag(argc, argv, "dir");
  std::string only = TextFlag(argc, argv, "only");
  fs::path dir = keep.empty() ? fs::temp_directory_path() /
                                    ("searchdb-query-bench-" + std::to_string(::getpid()))
                              : fs::path(keep);
  if (keep.empty()) fs::remove_all(dir);
  auto engine = searchdb::Engine::Open(dir);
  if (Count(*engine) != docs) {
    engine->Handle("DELETE", "/objects", "");
    auto r = engine->Handle("PUT", "/objects", kMapping);
    if (r.status != 200) {
      std::fprintf(stderr, "create: %s\n", r.body.c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kIndexThreads; ++t)
      threads.emplace_back([&] {
        for (int b; (b = next.fetch_add(kPerBulk)) < docs;) {
          auto a = engine->Handle("POST", "/objects/_bulk", Bulk(b, std::min(kPerBulk, docs - b)));
          if (a.status != 200 || a.body.find("\"errors\":false") == std::string::npos)
            failed = true;
        }
      });
    for (auto& t : threads) t.join();
    engine->Handle("POST", "/objects/_refresh", "");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      std::fprintf(stderr, "a bulk failed\n");
      return 1;
    }
    std::printf("indexed %d documents in %.1f s (%.0f docs/s)\n", docs, secs, docs / secs);
    // Measure once the background merges are done: the segment files
    // stay the same for 15 s (at most 15 minutes).
    auto settled = std::chrono::steady_clock::now();
    int segments = SettleMerges(dir);
    std::printf("merges settled in %.0f s: %d segments\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - settled).count(),
                segments);
  } else {
    std::printf("using the %d documents indexed in %s\n", docs, dir.c_str());
  }
  long peak = RssKb("VmHWM:");
  std::printf("resident memory before the searches %.0f MB, peak so far %.0f MB (%.2fx of 2 GB)\n",
              RssKb("VmRSS:") / 1024.0, peak / 1024.0, peak / (2048.0 * 1024));
  // From here the peak is that of the searches.
  std::ofstream("/proc/self/clear_refs") << "5";

  auto searches = Searches();
  std::printf("\n%-8s %7s %9s %9s %8s %8s %10s\n", "search", "clients", "p50 ms", "p95 ms",
              "p50/20", "p95/50", "hits");
  for (const auto& s : searches) {
    if (!only.empty() && only != s.name) continue;
    for (int clients : {1, 8}) {
      std::vector<std::vector<double>> ms(clients);
      std::vector<std::thread> threads;
      std::atomic<int64_t> hits{0};
      std::atomic<bool> failed{false};
      // A few rounds first, so that the filter cache holds what repeats.
      std::mt19937 warm(7);
      for (int i = 0; i < 3; ++i) engine->Handle("POST", "/objects/_search", s.body(warm));
      for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
          std::mt19937 rng(static_cast<unsigned>(c + 1));
          int mine = queries / clients + (c < queries % clients ? 1 : 0);
          for (int q = 0; q < mine; ++q) {
            std::string body = s.body(rng);
            auto t0 = std::chrono::steady_clock::now();
            auto r = engine->Handle("POST", "/objects/_search", body);
            ms[c].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            if (r.status != 200) {
              if (!failed.exchange(true))
                std::fprintf(stderr, "%s: %s\n", s.name, r.body.substr(0, 400).c_str());
            }
            auto at = r.body.find("\"value\":");
            if (at != std::string::npos) hits += std::atoll(r.body.c_str() + at + 8);
          }
        });
      for (auto& t : threads) t.join();
      std::vector<double> all;
      for (const auto& v : ms) all.insert(all.end(), v.begin(), v.end());
      double p50 = Percentile(all, 0.5), p95 = Percentile(all, 0.95);
      std::printf("%-8s %7d %9.2f %9.2f %7.2fx %7.2fx %10lld%s\n", s.name, clients, p50, p95,
                  p50 / 20, p95 / 50,
                  static_cast<long long>(hits / std::max<size_t>(all.size(), 1)),
                  failed ? "  FAILED" : "");
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  long rss = RssKb("VmRSS:"), hwm = RssKb("VmHWM:");
  std::printf(
      "\nresident memory now %.0f MB (%.2fx of 2 GB), peak while searching %.0f MB (%.2fx); load "
      "average %.1f "
      "%.1f %.1f on %u cores\n",
      rss / 1024.0, rss / (2048.0 * 1024), hwm / 1024.0, hwm / (2048.0 * 1024), load[0], load[1],
      load[2], std::thread::hardware_concurrency());
  std::printf("(ratios: time over the target; above 1 misses it; hits: mean total per search)\n");
  engine.reset();
  if (keep.empty()) fs::remove_all(dir);
}
