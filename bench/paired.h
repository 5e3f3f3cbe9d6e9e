// Benchmark support: ours against its baseline in alternating runs on a
// shared machine. Each comparison runs ours, then the baseline, three times
// over; each run repeats its function for at least a second; the medians
// count. The figures print as time per unit of each and as "of bare": the
// baseline's time over ours, i.e. our throughput as a share of the
// baseline's (1 is the limit, below 1 is slower), beside the target.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vyro::bench {

// Seconds per call of fn, repeated until minSeconds of it passed (at least
// once); `before` runs ahead of each call, untimed.
inline double SecondsPerCall(const std::function<void()>& fn, double minSeconds,
                             const std::function<void()>& before = {}) {
  using Clock = std::chrono::steady_clock;
  int64_t calls = 0;
  double took = 0;
  do {
    if (before) before();
    const Clock::time_point start = Clock::now();
    fn();
    took += std::chrono::duration<double>(Clock::now() - start).count();
    ++calls;
  } while (took < minSeconds);
  return took / static_cast<double>(calls);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The load of the machine, as /proc/loadavg gives it.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

class Paired {
 public:
  struct Figure {
    std::string label, unit;
    double units = 1, target = 0;
    double ours = 0, base = 0;  // seconds per call, medians
  };

  // Registers a comparison: `units` of work per call, `target` the share of
  // the baseline's throughput to reach (0: none), `before` run untimed
  // ahead of every call of either.
  void Add(std::string label, double units, std::string unit, double target,
           std::function<void()> ours, std::function<void()> base,
           std::function<void()> before = {}) {
    auto* f = &figures_.emplace_back(Figure{std::move(label), std::move(unit), units, target});
    benchmark::RegisterBenchmark(f->label.c_str(),
                                 [f, ours = std::move(ours), base = std::move(base),
                                  before = std::move(before)](benchmark::State& state) {
                                   for (auto _ : state) {
                                     std::vector<double> o, b;
                                     for (int round = 0; round < 3; ++round) {
                                       o.push_back(SecondsPerCall(ours, 1.0, before));
                                       b.push_back(SecondsPerCall(base, 1.0, before));
                                     }
                                     f->ours = Median(o);
                                     f->base = Median(b);
                                   }
                                   state.counters["of_bare"] = f->base / f->ours;
                                   state.counters["target"] = f->target;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }

  // Runs what the command line selects and prints the figures.
  void Run() {
    std::printf("load before: %s\n", LoadAverage().c_str());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load after:  %s\n", LoadAverage().c_str());
    std::printf("%-40s %16s %16s %8s  %s\n", "medians of 3 alternating runs", "ours", "bare",
                "of bare", "target");
    for (const Figure& f : figures_) {
      if (f.ours == 0) continue;
      const double ratio = f.base / f.ours;
      char target[32] = "";
      if (f.target > 0) {
        std::snprintf(target, sizeof target, ">= %.2f %s", f.target,
                      ratio >= f.target ? "met" : "MISSED");
      }
      std::printf("%-40s %10.2f us/%-2s %10.2f us/%-2s %8.2f  %s\n", f.label.c_str(),
                  f.ours * 1e6 / f.units, f.unit.c_str(), f.base * 1e6 / f.units, f.unit.c_str(),
                  ratio, target);
    }
  }

 private:
  std::deque<Figure> figures_;  // the benchmarks keep pointers: appending keeps them valid
};

}  // namespace vyro::bench
