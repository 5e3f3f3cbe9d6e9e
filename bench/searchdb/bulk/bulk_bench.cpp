// Bulk indexing into the embedded engine: 1,000,000 object-like documents
// (about 30 fields, 0.7 KB of _source, a nested table of rows) sent as
// _bulk requests of 1,000 documents by 8 client threads, in-process. It
// prints documents per second, the peak resident memory of the process and
// the bytes the index holds on disk after the last refresh, and a ratio
// against the limit that matters for durable indexing: writing the same
// NDJSON bodies to one file with one fdatasync per bulk, from the same 8
// threads (the raw log write, nothing parsed or indexed). The ratio reads
// as "times the time of the raw log write"; lower is better.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ratio_report.h"
#include "searchdb/engine.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDocs = 1'000'000;
constexpr int kPerBulk = 1000;
constexpr int kThreads = 8;

const char* const kWords[] = {"archive",    "photo",  "Köln",   "negative", "print", "scan",
                              "Ölbild",     "museum", "object", "licence",  "east",  "river",
                              "collection", "東京",   "série",  "frame"};

// One bulk body of documents first..first+kPerBulk, the same for both runs.
std::string Bulk(int first) {
  std::mt19937 rng(static_cast<unsigned>(first));
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  std::string body;
  body.reserve(kPerBulk * 900);
  for (int d = first; d < first + kPerBulk; ++d) {
    body += R"({"index":{"_id":")" + std::to_string(d) + "\"}}\n";
    body += R"({"_id_num":)" + std::to_string(d) + R"(,"title":")" + word() + " " + word() + " " +
            word() + R"(","pool":)" + std::to_string(rng() % 20) + R"(,"created":"2023-0)" +
            std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) +
            R"(T10:11:12Z","public":)" + (rng() % 2 ? "true" : "false");
    for (int f = 0; f < 18; ++f)
      body += ",\"f" + std::to_string(f) + "\":" +
              (f % 3 == 0 ? std::to_string(rng() % 100000) : "\"" + word() + " " + word() + "\"");
    body += R"(,"meta":{"width":)" + std::to_string(rng() % 8000) + R"(,"height":)" +
            std::to_string(rng() % 8000) + R"(,"mime":"image/jpeg","tags":[")" + word() + "\",\"" +
            word() + R"("]},"rows":[)";
    for (int r = 0; r < 3; ++r)
      body += std::string(r ? "," : "") + R"({"key":")" + word() + R"(","value":")" + word() + " " +
              word() + R"(","n":)" + std::to_string(rng() % 1000) + "}";
    body += "]}\n";
  }
  return body;
}

void RunThreads(const std::function<void(int first)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int b; (b = next.fetch_add(1)) < kDocs / kPerBulk;) fn(b * kPerBulk);
    });
  for (auto& t : threads) t.join();
}

fs::path Dir(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
}

uint64_t diskBytes = 0;
uint64_t sourceBytes = 0;

void BM_BulkIndex(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = Dir("searchdb-bulk-bench-");
    fs::remove_all(dir);
    auto engine = searchdb::Engine::Open(dir);
    auto r = engine->Handle("PUT", "/objects", R"({"settings":{"index.number_of_replicas":0},
        "mappings":{"properties":{"title":{"type":"text","fields":{"sort":{"type":"keyword"}}},
        "rows":{"type":"nested","properties":{"key":{"type":"keyword"}}}}}})");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    state.ResumeTiming();
    std::atomic<bool> failed{false};
    RunThreads([&](int first) {
      auto a = engine->Handle("POST", "/objects/_bulk", Bulk(first));
      if (a.status != 200 || a.body.find("\"errors\":false") == std::string::npos) failed = true;
    });
    engine->Handle("POST", "/objects/_refresh", "");
    state.PauseTiming();
    if (failed) state.SkipWithError("a bulk failed");
    std::error_code ec;
    diskBytes = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir / "indices", ec))
      if (f.is_regular_file()) diskBytes += f.file_size();
    engine.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(kDocs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BulkIndex)->Iterations(1)->UseRealTime();

void BM_RawLogWrite(benchmark::State& state) {
  for (auto _ : state) {
    fs::path file = Dir("searchdb-bulk-raw-");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    std::mutex mu;
    std::atomic<uint64_t> bytes{0};
    RunThreads([&](int first) {
      std::string body = Bulk(first);
      bytes += body.size();
      std::lock_guard lock(mu);
      if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
          ::fdatasync(fd) != 0)
        std::abort();
    });
    ::close(fd);
    sourceBytes = bytes;
    fs::remove(file);
  }
}
BENCHMARK(BM_RawLogWrite)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\n%d documents, %d per bulk, %d client threads; NDJSON %.0f MB\n", kDocs, kPerBulk,
              kThreads, static_cast<double>(sourceBytes) / 1e6);
  std::printf(
      "peak resident memory %.0f MB; index on disk %.0f MB; load average %.1f %.1f %.1f on %u "
      "cores\n",
      static_cast<double>(ru.ru_maxrss) / 1024, static_cast<double>(diskBytes) / 1e6, load[0],
      load[1], load[2], std::thread::hardware_concurrency());
  reporter.Ratio("bulk indexing", "BM_BulkIndex/iterations:1/real_time",
                 "BM_RawLogWrite/iterations:1/real_time", kDocs, "doc");
  std::printf(
      "(ratio: indexing time over writing the same bodies to a synced log; lower is better)\n");
  benchmark::Shutdown();
}
