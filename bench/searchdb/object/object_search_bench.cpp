// The embedded engine alone for the object search of the end-to-end
// benchmark, at its size: the body that the server sends to the engine for
// a non-root user in 20 groups that read 40 of the 100 pools through the
// groups, with the best-mask filter, a text element on the title, a range
// on the number, a term facet on the number, a linked-object facet on
// "_pool", sorted on the title then "_system_object_id", 100 hits.
//
// captured.json holds what one run of bench/endtoend sent: the object
// index's creation body (the system's settings and object mapping), one
// book document with the pool-dependent parts of each of the 100 pools and
// the 5 tags, and that reader's search body (its text element's word
// replaced by @WORD@). The documents are the books of bench/endtoend: the
// same 50,000-word vocabulary, the same Zipf draws per object number (three
// title words, two subtitle words, six summary words, the tags, the date,
// the number) and pool i % 100.
//
// Timed, from 1 client (and from --clients=N more when given): page 1 for
// the 20 most frequent words, and page 10 for the 3 most frequent, reached
// through a point in time and "search_after" (pages 1 to 9 untimed). It
// prints p50 and p95 in ms, each as a ratio to the end-to-end limits (p50
// 100 ms, p95 250 ms), the load, and a digest of the answers (without
// "took" and "pit_id"), so that two builds can be shown to answer alike.
//
// Flags: --docs=N (1,000,000), --queries=N per page and client count (100),
// --dir=PATH keeps the index there and uses it again when it holds N
// documents, --only=page1|page10, --clients=N (0: 1 client only).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "searchdb/engine.h"

#include "book_words.h"

namespace searchdb_object_bench {

namespace fs = std::filesystem;
using vyro::bench::Words;
using vyro::bench::Zipf;

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}
namespace json = boost::json;

constexpr const char* kIndex = "vyro-bench-object-1";
constexpr int kPools = 100;
constexpr double kP50 = 100, kP95 = 250;  // ms, the end-to-end limits at 1 client

json::array Strings(std::initializer_list<std::string> list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Days since 1970-01-01 of a civil date.
int64_t Days(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

class Books {
 public:
  explicit Books(const json::object& captured)
      : doc_(captured.at("document").as_object()),
        pools_(captured.at("pools").as_array()),
        tags_(captured.at("tags").as_array()) {}

  // The index document of book i (0-based), as the system writes it.
  std::string Source(int64_t i) const {
    json::object d = doc_;
    const int64_t n = i + 1001;  // the system object id
    Zipf z(static_cast<uint64_t>(i) * 7919 + 1);
    const uint64_t r = z.Next();
    const json::object& pool = pools_[static_cast<size_t>(i % kPools)].as_object();
    for (const auto& [k, v] : pool) d[k] = v;
    json::array tags;
    const size_t t1 = r % tags_.size(), t2 = (r / 7) % tags_.size();
    tags.push_back(tags_[t1]);
    if (r % 2 == 0 && t2 != t1) tags.push_back(tags_[t2]);
    d["_tags"] = tags;
    const int year = 1900 + static_cast<int>(r % 120), month = 1 + static_cast<int>((r >> 8) % 12),
              day = 1 + static_cast<int>((r >> 16) % 28);
    // bench/endtoend draws the summary first, then the subtitle, then the
    // title (the order its compiler evaluates the sum of their texts in).
    const auto summary = z.Draw(6), subtitle = z.Draw(2), title = z.Draw(3);
    const std::string code = "c" + std::to_string(i);
    const std::string t = Join(title), st = Join(subtitle), su = Join(summary);
    d["__object_id_maskfilter"] = n;
    d["_system_object_id"] = n;
    d["_global_object_id"] =
        Strings({std::to_string(n) + "@INSTANCE", std::to_string(n) + "@local"});
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08llx-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(r >> 32), static_cast<unsigned long long>(n));
    d["_uuid"] = uuid;
    d["_fulltext"] = {{"l10ntext", {{"de-DE", Strings({t})}, {"en-US", Strings({su, t})}}},
                      {"string", json::array()},
                      {"text", Strings({t, st})}};
    d["_standard"] = {{"1", {{"text", {{"de-DE", Strings({t})}, {"en-US", Strings({t})}}}}}};
    json::array tokens;
    auto add = [&](const std::vector<std::string>& words, const char* column, const char* lang) {
      for (const auto& w : words) {
        tokens.emplace_back(std::string("0:") + lang + ":" + w);
        tokens.emplace_back(std::string(column) + ":" + lang + ":" + w);
      }
    };
    add(title, "1", "");
    add(subtitle, "2", "");
    add({code}, "3", "");
    add(summary, "4", "en-US");
    d["_token"] = tokens;
    json::object& book = d["book"].as_object();
    book["_id"] = n - 1000;
    book["_pool"] = pool.at("_pool");
    book["code"] = Strings({code});
    book["number"] = static_cast<int64_t>((r >> 24) % 10000);
    const int64_t from = Days(year, month, day) * 86400;
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
    book["published"] = {
        {"date",
         {{"from", from}, {"from_to", from + 43200}, {"range", nullptr}, {"to", from + 86399}}},
        {"date_from", date},
        {"date_range", {{"gte", from}, {"lte", from + 86399}}},
        {"date_to", date}};
    book["subtitle"] = Strings({st});
    book["summary"] = {{"en-US", Strings({su})}};
    book["title"] = Strings({t});
    return json::serialize(d);
  }

 private:
  json::object doc_;
  json::array pools_, tags_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  return {};
}

std::string Load() {
  std::string l = ReadFile("/proc/loadavg");
  l = l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
  return "load " + l + ", " + std::to_string(std::thread::hardware_concurrency()) + " cpus";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int64_t Total(const json::value& answer) {
  return answer.at("hits").at("total").at("value").to_number<int64_t>();
}

// FNV-1a over the answer without what differs from run to run.
uint64_t Digest(json::value answer, uint64_t h) {
  answer.as_object().erase("took");
  answer.as_object().erase("pit_id");
  for (char c : json::serialize(answer)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return h;
}

class Searcher {
 public:
  Searcher(searchdb::Engine& e, const json::object& search) : e_(e), search_(search) {}

  json::object Body(const std::string& word) const {
    json::object b = search_;
    b["query"]
        .at("bool")
        .at("must")
        .at("bool")
        .at("must")
        .as_array()[0]
        .at("bool")
        .at("should")
        .at("match")
        .at("book.title.text")
        .as_object()["query"] = word;
    return b;
  }

  json::value Must(const char* path, const json::object& body) {
    auto r = e_.Handle("POST", path, json::serialize(body));
    if (r.status != 200) {
      std::fprintf(stderr, "search: %d %s\n", r.status, r.body.substr(0, 600).c_str());
      std::exit(1);
    }
    return json::parse(r.body);
  }

  // The body of page `page` for the word: page 1 on the index; later pages
  // through a new point in time, pages before it run untimed.
  std::pair<std::string, std::string> Prepare(const std::string& word, int page) {
    json::object body = Body(word);
    if (page == 1) return {std::string("/") + kIndex + "/_search", json::serialize(body)};
    auto pit = e_.Handle("POST", std::string("/") + kIndex + "/_pit?keep_alive=1h", "");
    std::string id(json::parse(pit.body).at("id").as_string());
    body["pit"] = {{"id", id}, {"keep_alive", "1h"}};
    json::value a = Must("/_search", body);
    for (int p = 2; p < page; ++p) {
      const auto& hits = a.at("hits").at("hits").as_array();
      if (hits.empty()) break;
      body["pit"] = {{"id", id}, {"keep_alive", "1m"}};
      body["search_after"] = hits.back().at("sort");
      a = Must("/_search", body);
    }
    const auto& hits = a.at("hits").at("hits").as_array();
    body["pit"] = {{"id", id}, {"keep_alive", "1m"}};
    if (!hits.empty()) body["search_after"] = hits.back().at("sort");
    return {"/_search", json::serialize(body)};
  }

  searchdb::Engine& e_;
  json::object search_;
};

struct Run {
  std::vector<double> ms;
  uint64_t digest = 14695981039346656037u;
  int64_t hits = 0;
};

Run Searches(searchdb::Engine& e, const json::object& search, int page, int clients, int queries) {
  Run run;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<uint64_t> digests(static_cast<size_t>(queries));
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        Searcher s(e, search);
        for (int i; (i = next++) < queries;) {
          const std::string& word = Words()[page == 1 ? i % 20 : i % 3];
          auto [path, body] = s.Prepare(word, page);
          const auto t0 = std::chrono::steady_clock::now();
          auto r = e.Handle("POST", path, body);
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count();
          if (r.status != 200) {
            std::fprintf(stderr, "search: %d %s\n", r.status, r.body.substr(0, 600).c_str());
            std::exit(1);
          }
          json::value a = json::parse(r.body);
          std::lock_guard lock(mu);
          run.ms.push_back(ms);
          run.hits = Total(a);
          digests[static_cast<size_t>(i)] = Digest(std::move(a), 14695981039346656037u);
        }
      });
  }
  for (uint64_t d : digests) run.digest = (run.digest ^ d) * 1099511628211u;
  return run;
}

int64_t Count(searchdb::Engine& e) {
  auto r = e.Handle("GET", std::string("/") + kIndex + "/_search",
                    R"({"size":0,"track_total_hits":true})");
  return r.status == 200 ? Total(json::parse(r.body)) : -1;
}

}  // namespace searchdb_object_bench

int main(int argc, char** argv) {
  using namespace searchdb_object_bench;
  namespace json = boost::json;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t docs = Flag(argc, argv, "docs", 1'000'000);
  const int queries = static_cast<int>(Flag(argc, argv, "queries", 100));
  const int clients = static_cast<int>(Flag(argc, argv, "clients", 0));
  const std::string keep = TextFlag(argc, argv, "dir"), only = TextFlag(argc, argv, "only");
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const char* flag : {"--docs=", "--queries=", "--clients=", "--dir=", "--only="})
      known |= std::strncmp(argv[i], flag, std::strlen(flag)) == 0;
    if (!known) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  const json::object captured =
      json::parse(ReadFile(std::string(VYRO_SOURCE_DIR) + "/bench/searchdb/object/captured.json"))
          .as_object();
  const fs::path dir = keep.empty() ? fs::temp_directory_path() /
                                          ("searchdb-object-bench-" + std::to_string(getpid()))
                                    : fs::path(keep);
  if (keep.empty()) fs::remove_all(dir);
  auto engine = searchdb::Engine::Open(dir, {});
  if (Count(*engine) != docs) {
    engine->Handle("DELETE", std::string("/") + kIndex, "");
    auto r =
        engine->Handle("PUT", std::string("/") + kIndex, json::serialize(captured.at("index")));
    if (r.status != 200) {
      std::fprintf(stderr, "create: %s\n", r.body.substr(0, 600).c_str());
      return 1;
    }
    const Books books(captured);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          for (;;) {
            const int64_t first = next.fetch_add(1000);
            if (first >= docs) return;
            std::string body;
            for (int64_t i = first; i < std::min<int64_t>(first + 1000, docs); ++i)
              body += R"({"index":{"_id":"object:book:book:)" + std::to_string(i + 1001) +
                      "\"}}\n" + books.Source(i) + "\n";
            auto a = engine->Handle("POST", std::string("/") + kIndex + "/_bulk", body);
            if ((a.status != 200 || a.body.find("\"errors\":false") == std::string::npos) &&
                !failed.exchange(true))
              std::fprintf(stderr, "bulk: %s\n", a.body.substr(0, 600).c_str());
          }
        });
    }
    engine->Handle("POST", std::string("/") + kIndex + "/_refresh", "");
    if (failed) return 1;
    std::printf("indexed %lld books in %.0f s (%s)\n", static_cast<long long>(docs),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                Load().c_str());
  } else {
    std::printf("using the %lld books indexed in %s\n", static_cast<long long>(docs), dir.c_str());
  }
  const json::object& search = captured.at("search").as_object();
  std::printf("\n%-7s %7s %9s %9s %9s %9s %9s  %s\n", "page", "clients", "p50 ms", "p95 ms",
              "p50/100", "p95/250", "hits", "digest");
  for (int page : {1, 10}) {
    if (!only.empty() && only != "page" + std::to_string(page)) continue;
    std::vector<int> counts = {1};
    if (clients > 1) counts.push_back(clients);
    // A few rounds first, so that the filter cache holds what repeats.
    Searches(*engine, search, page, 1, 3);
    for (int c : counts) {
      Run r = Searches(*engine, search, page, c, queries);
      const double p50 = Percentile(r.ms, 0.5), p95 = Percentile(r.ms, 0.95);
      std::printf("%-7d %7d %9.2f %9.2f %8.2fx %8.2fx %9lld  %016llx\n", page, c, p50, p95,
                  p50 / kP50, p95 / kP95, static_cast<long long>(r.hits),
                  static_cast<unsigned long long>(r.digest));
    }
  }
  std::printf("(%s; ratios over the limits, above 1 misses; hits: the last answer's total)\n",
              Load().c_str());
  engine.reset();
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
