// Bulk indexing into the embedded engine: 1,000,000 documents shaped like
// the system's object index (object_docs.h: its settings and analyzers,
// `_fulltext`, a nested table, a 20,000-word Zipf vocabulary) sent as _bulk
// bodies of about 5 MB by 8 client threads, in-process. It prints documents
// per second, the peak resident memory of the process and the bytes the
// index holds on disk after the last refresh, and a ratio against the limit
// that matters for durable indexing: writing the same NDJSON bodies to one
// file with one fdatasync per bulk, from the same 8 threads (the raw log
// write, nothing parsed or indexed). The ratio reads as "times the time of
// the raw log write"; lower is better.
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
#include "searchdb/object_docs.h"

namespace searchdb_bulk_bench {

namespace fs = std::filesystem;

constexpr int kDocs = 1'000'000;
constexpr int kThreads = 8;
constexpr size_t kBulkBytes = 5 << 20;

const searchdb_bench::ObjectDocs& Docs() {
  static const searchdb_bench::ObjectDocs docs;
  return docs;
}

// Documents per body: as many as make about kBulkBytes, from the size of
// the first thousand, so that both runs send the same bodies.
int PerBulk() {
  static const int per = [] {
    uint64_t count = 0;
    std::string sample = searchdb_bench::BulkBody(Docs(), 0, SIZE_MAX, count, 1000);
    return static_cast<int>(kBulkBytes * 1000 / sample.size());
  }();
  return per;
}

// One bulk body of documents first..first+PerBulk(), the same for both runs.
std::string Bulk(int first) {
  uint64_t count = 0;
  return searchdb_bench::BulkBody(Docs(), static_cast<uint64_t>(first), SIZE_MAX, count,
                                  static_cast<uint64_t>(std::min(first + PerBulk(), kDocs)));
}

void RunThreads(const std::function<void(int first)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int b; (b = next.fetch_add(1)) * PerBulk() < kDocs;) fn(b * PerBulk());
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
    auto r = engine->Handle("PUT", "/objects", searchdb_bench::CreateIndexBody());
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

}  // namespace searchdb_bulk_bench

int main(int argc, char** argv) {
  using namespace searchdb_bulk_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\n%d documents, %d per bulk, %d client threads; NDJSON %.0f MB\n", kDocs, PerBulk(),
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
  return 0;
}
